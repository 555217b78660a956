#pragma once
// Synthesised input through SendInput: the INPUT records for keys, Unicode
// characters and mouse buttons, the virtual-key names of key specs, and the
// release of modifiers still held from a trigger.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::platform::windows {

// SendInput rejects every call whose record size is not the system's own.
static_assert(sizeof(void*) != 8 || sizeof(INPUT) == 40, "INPUT must be 40 bytes in a 64-bit process");

// The modifiers released before synthesised keys, in this order.
inline constexpr WORD RELEASED_MODIFIERS[] = {VK_CONTROL, VK_SHIFT, VK_MENU, VK_LWIN, VK_RWIN};

// Most events SendInput gets in one call when typing.
inline constexpr std::size_t TYPING_SLICE = 400;

INPUT key_input(WORD virtual_key, bool up);
INPUT mouse_input(DWORD flags);

// A key-down and a key-up Unicode event per UTF-16 unit of the text (a
// character above U+FFFF is its surrogate pair, each unit pressed and
// released in turn); carriage returns and line feeds are left out.
std::vector<INPUT> unicode_key_events(std::string_view utf8);

// The virtual key of a name of the key table ("backspace", "page_up", "a",
// "f12"), after trimming and lower-casing; none for an unknown name.
std::optional<WORD> virtual_key_for(std::string_view name);
// A combo's key names: spaces removed, lower-cased, split at "+", empty parts dropped.
std::vector<std::string> combo_key_names(std::string_view combo);
// "ctrl+shift+end" -> {VK_CONTROL, VK_SHIFT, VK_END} (spaces ignored, the last
// part is the key); none when a part is unknown; empty for an empty spec.
std::optional<std::vector<WORD>> parse_key_spec(std::string_view spec);
// Modifiers down in order, the key down and up, modifiers up in reverse.
std::vector<INPUT> chord_events(const std::vector<WORD>& keys);

// Key-ups for the modifiers that GetAsyncKeyState reports physically held.
std::vector<INPUT> held_modifier_releases();
// The held modifiers' names ("ctrl", "alt", "shift", "win"), or "none".
std::string held_modifier_names();

// One SendInput call; the number of events injected.
UINT send_inputs(const std::vector<INPUT>& events);

// The text of UTF-16 from a Win32 call as UTF-8, and back.
std::string to_utf8(std::wstring_view text);
std::wstring to_wide(std::string_view utf8);

}  // namespace loquanta::platform::windows
