#pragma once
// macOS virtual key codes (the ANSI layout's kVK_* values of the HIToolbox
// event headers) and the names this backend gives keys: what hot keys match,
// what the trigger recorder reports and what the fall-back keyboard
// controller presses.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::platform::macos {

enum class Modifier { Command, Control, Option, Shift };

// The modifier a key code belongs to (either side), or nullopt.
std::optional<Modifier> modifier_for_key_code(std::uint16_t key_code);
// The Quartz flag of a modifier (kCGEventFlagMask*).
std::uint64_t modifier_flag(Modifier modifier);
// The left-hand key code of a modifier.
std::uint16_t modifier_key_code(Modifier modifier);
// The recorder's name of a modifier: "cmd", "ctrl", "option", "shift".
std::string_view modifier_recorder_name(Modifier modifier);

// The name of a key that types no character of its own: "space", "tab",
// "enter", "esc", "backspace", "delete", "f1".."f20", "up", "home", ...
// nullopt for character keys and unknown codes.
std::optional<std::string> special_key_name(std::uint16_t key_code);
// The US-layout character of a character key ("a", "1", "/"), or nullopt.
std::optional<char> ansi_character(std::uint16_t key_code);

// A chord or combo split at "+", each token trimmed and lower-cased, empty ones dropped.
std::vector<std::string> chord_tokens(std::string_view chord);

// The key code for a key name or a single character (either as above), or nullopt.
std::optional<std::uint16_t> key_code_for(std::string_view name);

}  // namespace loquanta::platform::macos
