#include "platform/input_logic/keyboard_tap_hold.hpp"

#include "platform/input_logic/chord_machine.hpp"

#include <algorithm>
#include <cmath>

namespace loquanta::platform {

KeyboardTapHoldLogic::KeyboardTapHoldLogic(TriggerCallback on_tap, TriggerCallback on_hold_start,
                                           TriggerCallback on_hold_end, std::optional<double> hold_seconds,
                                           ErrorSink on_error)
    : on_tap_(std::move(on_tap)),
      on_hold_start_(std::move(on_hold_start)),
      on_hold_end_(std::move(on_hold_end)),
      hold_s_(effective_hold_seconds(hold_seconds)),
      on_error_(std::move(on_error)) {}

double KeyboardTapHoldLogic::effective_hold_seconds(std::optional<double> hold_seconds) {
    if (!hold_seconds || std::isnan(*hold_seconds) || *hold_seconds == 0) return DEFAULT_HOLD_S;
    return std::max(*hold_seconds, KEYBOARD_HOLD_MIN_S);
}

bool KeyboardTapHoldLogic::press() {
    std::lock_guard lock(mutex_);
    if (active_) return false;
    active_ = true;
    hold_fired_ = false;
    return true;
}

bool KeyboardTapHoldLogic::poll(double elapsed, bool combo_held) {
    if (combo_held && elapsed <= KEYBOARD_WATCH_CAP_S) {
        if (!hold_fired_ && elapsed >= hold_s_) {
            hold_fired_ = true;
            fire(on_hold_start_);
        }
        return true;
    }
    fire(hold_fired_ ? on_hold_end_ : on_tap_);
    std::lock_guard lock(mutex_);
    active_ = false;
    return false;
}

void KeyboardTapHoldLogic::watch(const std::function<double()>& now, const std::function<bool()>& combo_held,
                                 const std::function<void(double)>& sleep) {
    const double start = now();
    while (true) {
        bool held = false;
        try {
            held = combo_held();
        } catch (...) {
            held = false;  // a key state that cannot be read counts as released
        }
        if (!poll(now() - start, held)) return;
        sleep(KEYBOARD_WATCH_POLL_S);
    }
}

void KeyboardTapHoldLogic::fire(const TriggerCallback& callback) {
    if (!callback) return;
    try {
        callback();
    } catch (...) {
        if (on_error_) on_error_("keyboard tap/hold callback error:", std::current_exception());
    }
}

}  // namespace loquanta::platform
