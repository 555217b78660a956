#pragma once
// Trigger strings to global triggers on Windows: keyboard combos through the
// keyboard facility, single buttons and chords through low-level mouse hooks.
// Every function returns a null handle (with the reason logged) on failure.

#include "platform/backend_module.hpp"
#include "platform/input_logic/mouse_event.hpp"
#include "platform/windows/keyboard_facility.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace loquanta::platform::windows {

TriggerHandlePtr register_trigger(KeyboardFacility& keyboard, const std::string& trigger, TriggerCallback callback);
TriggerHandlePtr register_chords(const std::vector<ChordSpec>& specs);
TriggerHandlePtr register_tap_hold(const std::string& trigger, TriggerCallback on_tap, TriggerCallback on_hold_start,
                                   TriggerCallback on_hold_end, std::optional<double> hold_seconds);
TriggerHandlePtr register_tap_hold_keyboard(KeyboardFacility& keyboard, const std::string& trigger,
                                            TriggerCallback on_tap, TriggerCallback on_hold_start,
                                            TriggerCallback on_hold_end, std::optional<double> hold_seconds);

// The two chordable buttons of a chord trigger ("mouse:scroll+right" ->
// middle, right), or none when it is not a chord of two different ones.
std::optional<std::pair<MouseButton, MouseButton>> chord_buttons(const std::string& trigger);

}  // namespace loquanta::platform::windows
