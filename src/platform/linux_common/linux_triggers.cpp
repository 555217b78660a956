#include "platform/linux_common/linux_triggers.hpp"

#include "core/logging.hpp"
#include "platform/function_trigger_handle.hpp"
#include "platform/linux_common/parse_trigger.hpp"
#include "util/text.hpp"

namespace loquanta::platform::linux_common {

namespace {

core::Logger input_log() { return core::get_logger("parlino.platform.linux"); }

// The tables of every Linux session are the same; the identifier only picks them.
constexpr std::string_view LINUX_TABLES = "linux-x11";

TriggerHandlePtr make_handle(const std::shared_ptr<EvdevListener>& listener, const std::string& kind,
                             const std::optional<RegistrationRef>& ref) {
    if (!ref) return nullptr;
    return std::make_unique<FunctionTriggerHandle>(kind, [listener, ref] { listener->remove(ref); });
}

void stop_all(std::vector<TriggerHandlePtr>& handles) {
    for (auto& handle : handles) {
        if (handle) handle->stop();
    }
    handles.clear();
}

}  // namespace

TriggerHandlePtr register_trigger(const std::shared_ptr<EvdevListener>& listener, const std::string& trigger,
                                  TriggerCallback callback) {
    try {
        const ParsedTrigger parsed = parse_trigger(trigger);
        if (parsed.kind == "invalid") {
            input_log().error("Invalid trigger %r: %s", trigger, parsed.reason);
            return nullptr;
        }
        if (parsed.kind == "chord") return make_handle(listener, "chord", listener->add_chord(std::move(callback)));
        if (parsed.kind == "mouse") {
            return make_handle(listener, "mouse", listener->add_mouse(parsed.button, std::move(callback)));
        }
        return make_handle(listener, "keyboard", listener->add_keyboard(parsed.keys, std::move(callback)));
    } catch (...) {
        input_log().exception("Registering trigger %r failed:", trigger);
        return nullptr;
    }
}

TriggerClassification classify_trigger(std::string_view trigger) {
    return classify_trigger_for(LINUX_TABLES, trigger);
}

std::vector<TriggerPreset> PRESETS() { return presets_for(LINUX_TABLES); }

TriggerHandlePtr LinuxTriggers::register_trigger(const std::string& trigger, TriggerCallback callback) {
    return linux_common::register_trigger(listener_, trigger, std::move(callback));
}

TriggerClassification LinuxTriggers::classify(const std::string& trigger) const { return classify_trigger(trigger); }

std::vector<TriggerPreset> LinuxTriggers::presets() const { return PRESETS(); }

// --- LinuxHotkeys ----------------------------------------------------------------------

void LinuxHotkeys::register_combo(const std::string& combo, TriggerCallback on_press, TriggerCallback on_release) {
    std::lock_guard lock(lock_);
    recorded_.push_back({combo, std::move(on_press), std::move(on_release)});
}

void LinuxHotkeys::start() {
    std::lock_guard lock(lock_);
    stop_all(handles_);  // a second start replaces, never doubles, the installed combos
    for (const auto& entry : recorded_) {
        const ParsedTrigger parsed = parse_trigger(entry.combo);
        if (parsed.kind != "keyboard") {
            input_log().warning("LinuxHotkeys ignoring non-keyboard combo %r", entry.combo);
            continue;
        }
        auto handle = make_handle(listener_, "keyboard",
                                  listener_->add_keyboard(parsed.keys, entry.on_press, entry.on_release));
        if (!handle) {
            input_log().warning("LinuxHotkeys could not install %r", entry.combo);
            continue;
        }
        handles_.push_back(std::move(handle));
    }
}

void LinuxHotkeys::stop() {
    std::lock_guard lock(lock_);
    stop_all(handles_);
}

// --- LinuxMouse ---------------------------------------------------------------------------

void LinuxMouse::register_button(const std::string& button, TriggerCallback on_press, TriggerCallback on_release) {
    std::lock_guard lock(lock_);
    recorded_.push_back({button, std::move(on_press), std::move(on_release)});
}

void LinuxMouse::start() {
    std::lock_guard lock(lock_);
    stop_all(handles_);
    for (const auto& entry : recorded_) {
        const std::string trigger = is_mouse_trigger(entry.button) ? entry.button : "mouse:" + entry.button;
        const ParsedTrigger parsed = parse_trigger(trigger);
        TriggerHandlePtr handle;
        if (parsed.kind == "chord") {
            handle = make_handle(listener_, "chord", listener_->add_chord(entry.on_press));
        } else if (parsed.kind == "mouse") {
            handle = make_handle(listener_, "mouse", listener_->add_mouse(parsed.button, entry.on_press,
                                                                          entry.on_release));
        } else {
            input_log().warning("LinuxMouse ignoring %r (%s)", trigger, parsed.reason);
            continue;
        }
        if (!handle) {
            input_log().warning("LinuxMouse could not install %r", trigger);
            continue;
        }
        handles_.push_back(std::move(handle));
    }
}

void LinuxMouse::stop() {
    std::lock_guard lock(lock_);
    stop_all(handles_);
}

}  // namespace loquanta::platform::linux_common
