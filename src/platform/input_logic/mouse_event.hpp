#pragma once
// Mouse events as the chord state machines see them: the backend's hook turns
// each system message into one of these and acts on the verdict.

#include <optional>
#include <string_view>
#include <utility>

namespace loquanta::platform {

// The buttons that can form a chord.
enum class MouseButton { Left, Right, Middle };

enum class MouseEventKind { Down, Up, Move, Other };

struct MouseEvent {
    MouseEventKind kind = MouseEventKind::Other;
    MouseButton button = MouseButton::Left;  // for Down and Up
    int x = 0;                               // cursor position
    int y = 0;
    bool injected = false;  // synthesised by a program (ours included), not by the hand on the mouse
};

// What the hook does with the event: let it reach the applications, or swallow it.
enum class HookVerdict { Pass, Suppress };

// The two buttons of a chord trigger in flat form ("mouse:scroll+right" ->
// middle, right; "wheel", "scroll" and "scrollwheel" mean middle); none
// unless it names exactly two different chordable buttons.
std::optional<std::pair<MouseButton, MouseButton>> parse_chord_buttons(std::string_view flat);

// "left", "right" or "middle".
std::string_view chord_button_name(MouseButton button);

}  // namespace loquanta::platform
