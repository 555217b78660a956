#pragma once
// What the tokens of a Linux trigger stand for, as kernel code names: the
// modifier tokens (either of two keys satisfies them), the key-name aliases,
// and the mouse buttons. Names are turned into numbers through the evdev
// library's table when a trigger is registered.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::platform::linux_common {

// The token, trimmed and lower-cased, is "ctrl", "control", "alt", "shift",
// "super", "win", "windows", "cmd" or "meta". Side-specific names such as
// "leftctrl" are ordinary keys.
bool is_modifier_token(std::string_view token);

// The code names of one token (trimmed and lower-cased first): the two codes
// of a modifier, the code of an alias ("space" -> KEY_SPACE), else "KEY_"
// followed by the token in upper case ("f9" -> KEY_F9).
std::vector<std::string> token_code_names(std::string_view token);

// "left", "right", "middle", "x1", "x2" -> BTN_LEFT, BTN_RIGHT, BTN_MIDDLE,
// BTN_SIDE, BTN_EXTRA; nothing for any other name.
std::optional<std::string> mouse_button_code_name(std::string_view button);

}  // namespace loquanta::platform::linux_common
