#include "platform/windows/keyboard_tap_hold_hook.hpp"

#include "platform/windows/backend_log.hpp"
#include "platform/windows/keyboard_hotkeys.hpp"

#include <chrono>

namespace loquanta::platform::windows {

namespace {

double seconds_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

KeyboardTapHold::KeyboardTapHold(KeyboardFacility& facility, std::string combo, TriggerCallback on_tap,
                                 TriggerCallback on_hold_start, TriggerCallback on_hold_end,
                                 std::optional<double> hold_seconds)
    : facility_(facility),
      combo_(std::move(combo)),
      key_names_(combo_key_names(combo_)),
      logic_(std::move(on_tap), std::move(on_hold_start), std::move(on_hold_end), hold_seconds,
             [](std::string_view where, std::exception_ptr error) { backend_log_exception(where, error); }) {}

KeyboardTapHold::~KeyboardTapHold() {
    stop();
    if (watcher_.joinable()) watcher_.join();
}

void KeyboardTapHold::start() {
    stopping_ = false;
    auto press = [this] { on_press(); };
    std::lock_guard lock(mutex_);
    try {
        hotkey_ = facility_.add_hotkey(combo_, press, true);
    } catch (const std::exception& e) {
        backend_log(BackendLogLevel::Warning, "Could not register '" + combo_ + "' with suppression (" + e.what() +
                                                  "); retrying without suppression.");
        hotkey_ = facility_.add_hotkey(combo_, press, false);
    }
}

void KeyboardTapHold::stop() {
    stopping_ = true;
    std::lock_guard lock(mutex_);
    if (hotkey_) {
        try {
            facility_.remove_hotkey(*hotkey_);
        } catch (...) {
        }
        hotkey_.reset();
    }
}

void KeyboardTapHold::on_press() {
    std::lock_guard lock(mutex_);
    if (stopping_ || !logic_.press()) return;
    if (watcher_.joinable()) watcher_.join();  // the previous watch is over: its thread is ending
    watcher_ = std::thread([this] {
        name_backend_thread("kbd-taphold");
        logic_.watch(seconds_now,
                     [this] {
                         if (stopping_) return false;
                         for (const auto& key : key_names_) {
                             if (!facility_.is_pressed(key)) return false;
                         }
                         return true;
                     },
                     [](double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); });
    });
}

}  // namespace loquanta::platform::windows
