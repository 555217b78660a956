#pragma once
// Tap and hold on one key combo of the evdev listener: a quick tap fires
// on_tap at its release; holding the combo for the hold time fires
// on_hold_start then, and on_hold_end at the release (push-to-talk for
// command mode). The hold time runs on a "kbd-taphold" timer thread.
//
// The three callbacks never overlap and arrive in gesture order: the timer's
// hold start and the listener's release decide and call under one lock, so a
// release that races the hold time is either a tap or the end of the hold,
// never both or neither.

#include "platform/linux_common/evdev_listener.hpp"
#include "platform/trigger_handle.hpp"

#include <memory>
#include <optional>
#include <string>

namespace loquanta::platform::linux_common {

inline constexpr double DEFAULT_HOLD_SECONDS = 0.7;

// Registers the keyboard combo with tap/hold callbacks; hold_seconds empty,
// zero or invalid means 0.7. Null (logged) for a trigger that is not a
// keyboard combo or that the listener cannot take. Stopping the handle
// removes the combo and joins the timer thread.
TriggerHandlePtr register_tap_hold_keyboard(const std::shared_ptr<EvdevListener>& listener, const std::string& combo,
                                            TriggerCallback on_tap, TriggerCallback on_hold_start,
                                            TriggerCallback on_hold_end, std::optional<double> hold_seconds);

}  // namespace loquanta::platform::linux_common
