#pragma once
// Keyboard tap/hold, free of any operating system: a press of the combo
// starts one watch; the watcher polls whether the combo is still held. A
// release before the hold time is a tap; holding reports the hold's start at
// the hold time and its end at the release, or after 30 s at the latest (a
// key whose release was lost must not keep a recording open for ever).

#include "platform/trigger_callback.hpp"

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace loquanta::platform {

inline constexpr double KEYBOARD_HOLD_MIN_S = 0.2;
inline constexpr double KEYBOARD_WATCH_POLL_S = 0.02;
inline constexpr double KEYBOARD_WATCH_CAP_S = 30.0;

class KeyboardTapHoldLogic {
public:
    using ErrorSink = std::function<void(std::string_view where, std::exception_ptr error)>;

    KeyboardTapHoldLogic(TriggerCallback on_tap, TriggerCallback on_hold_start, TriggerCallback on_hold_end,
                         std::optional<double> hold_seconds, ErrorSink on_error);

    // 0.7 s unless a non-zero value is given, never below 0.2 s; a value that
    // is not a number keeps 0.7 s.
    static double effective_hold_seconds(std::optional<double> hold_seconds);
    double hold_seconds() const { return hold_s_; }

    // The combo went down. True when this starts a watch (the caller runs
    // watch() on a thread of its own); false while a watch is already active.
    bool press();
    // One poll of the watch, `elapsed` seconds after it began. False once the
    // watch is over and its tap or hold end has been reported.
    bool poll(double elapsed, bool combo_held);

    // The watcher loop: polls every 0.02 s until the watch is over. The clock,
    // the key state and the pause are the caller's (tests script them).
    void watch(const std::function<double()>& now, const std::function<bool()>& combo_held,
               const std::function<void(double)>& sleep);

private:
    void fire(const TriggerCallback& callback);

    TriggerCallback on_tap_;
    TriggerCallback on_hold_start_;
    TriggerCallback on_hold_end_;
    double hold_s_;
    ErrorSink on_error_;
    std::mutex mutex_;
    bool active_ = false;
    bool hold_fired_ = false;
};

}  // namespace loquanta::platform
