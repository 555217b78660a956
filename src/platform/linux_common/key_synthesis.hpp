#pragma once
// What a chord token ("ctrl", "backspace", "a", "f5") is called by the key
// synthesis tools: its X key symbol name (xdotool, XTest, wtype) and its
// kernel key code (ydotool).

#include <optional>
#include <string>
#include <string_view>

namespace loquanta::platform::linux_common {

// The token's X key symbol name ("backspace" -> "BackSpace", "enter" ->
// "Return", "ctrl" -> "Control_L"); any other token as it is.
std::string x_keysym_name(std::string_view token);
// The token's kernel key code (KEY_BACKSPACE = 14, KEY_A = 30, ...), or
// nothing for a key outside the table.
std::optional<int> kernel_key_code(std::string_view token);

}  // namespace loquanta::platform::linux_common
