#pragma once
// Tap and hold on one key combo or on the left+right mouse chord of the
// evdev listener: a quick tap fires on_tap at its release; holding the combo
// or chord for the hold time fires on_hold_start then, and on_hold_end at the
// release (push-to-talk for command mode). The chord is released when either
// button goes up; a keyboard hold ends after 30 s at the latest. The hold
// time runs on a "kbd-taphold" timer thread.
//
// Nothing is withheld from applications on Linux, so there is no chord
// window: the chord counts whenever both buttons are down, as for the
// listener's plain chord.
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
inline constexpr double MIN_KEYBOARD_HOLD_SECONDS = 0.2;
// A keyboard gesture still held after this long ends as if released, so a
// release that never arrives (a key stuck in the kernel's state, a lost
// event) cannot hold a command capture open.
inline constexpr double KEYBOARD_HOLD_CAP_SECONDS = 30.0;

// Registers the keyboard combo with tap/hold callbacks; hold_seconds empty,
// zero, negative or not a number means 0.7, and a shorter one than 0.2 is
// raised to 0.2; a hold ends after 30 s at the latest. Null (logged) for a trigger that is not a keyboard combo or
// that the listener cannot take. Stopping the handle removes the combo and
// joins the timer thread.
TriggerHandlePtr register_tap_hold_keyboard(const std::shared_ptr<EvdevListener>& listener, const std::string& combo,
                                            TriggerCallback on_tap, TriggerCallback on_hold_start,
                                            TriggerCallback on_hold_end, std::optional<double> hold_seconds,
                                            double cap_seconds = KEYBOARD_HOLD_CAP_SECONDS);

// The same for the mouse chord "mouse:left+right" (the only chord Linux
// watches); hold_seconds empty, zero, negative or not a number means 0.7.
// The handle's kind is "chord".
TriggerHandlePtr register_tap_hold_chord(const std::shared_ptr<EvdevListener>& listener, const std::string& chord,
                                         TriggerCallback on_tap, TriggerCallback on_hold_start,
                                         TriggerCallback on_hold_end, std::optional<double> hold_seconds);

}  // namespace loquanta::platform::linux_common
