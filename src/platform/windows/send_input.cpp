#include "platform/windows/send_input.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

namespace loquanta::platform::windows {

namespace {

std::string_view trim_ascii(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool key_held(int virtual_key) { return (::GetAsyncKeyState(virtual_key) & 0x8000) != 0; }

}  // namespace

INPUT key_input(WORD virtual_key, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = virtual_key;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return input;
}

INPUT mouse_input(DWORD flags) {
    INPUT input{};
    input.type = INPUT_MOUSE;
    input.mi.dwFlags = flags;
    return input;
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                        nullptr, nullptr);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    if (n > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                              nullptr);
    }
    return out;
}

std::wstring to_wide(std::string_view utf8) {
    if (utf8.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::vector<INPUT> unicode_key_events(std::string_view utf8) {
    // UTF-16 already holds characters above U+FFFF as their surrogate pairs.
    const std::wstring units = to_wide(utf8);
    std::vector<INPUT> events;
    events.reserve(units.size() * 2);
    for (const wchar_t unit : units) {
        if (unit == L'\r' || unit == L'\n') continue;
        for (const bool up : {false, true}) {
            INPUT input{};
            input.type = INPUT_KEYBOARD;
            input.ki.wScan = static_cast<WORD>(unit);
            input.ki.dwFlags = KEYEVENTF_UNICODE | (up ? KEYEVENTF_KEYUP : 0);
            events.push_back(input);
        }
    }
    return events;
}

std::optional<WORD> virtual_key_for(std::string_view name) {
    static const std::pair<std::string_view, WORD> NAMED[] = {
        {"backspace", 8},  {"tab", 9},        {"enter", 13},     {"return", 13}, {"escape", 27},
        {"esc", 27},       {"space", 32},     {"page_up", 33},   {"page_down", 34}, {"end", 35},
        {"home", 36},      {"left", 37},      {"up", 38},        {"right", 39},  {"down", 40},
        {"insert", 45},    {"delete", 46},    {"del", 46},       {"ctrl", 17},   {"control", 17},
        {"shift", 16},     {"alt", 18},       {"win", 91},       {"windows", 91},
    };
    const std::string key = lower_ascii(trim_ascii(name));
    for (const auto& [known, vk] : NAMED) {
        if (key == known) return vk;
    }
    if (key.size() == 1) {
        const char c = key[0];
        return static_cast<WORD>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : static_cast<unsigned char>(c));
    }
    if (key.size() >= 2 && key.size() <= 3 && key[0] == 'f') {
        int number = 0;
        const auto [end, ec] = std::from_chars(key.data() + 1, key.data() + key.size(), number);
        if (ec == std::errc() && end == key.data() + key.size() && key[1] != '0' && number >= 1 && number <= 24)
            return static_cast<WORD>(VK_F1 + number - 1);
    }
    return std::nullopt;
}

std::vector<std::string> combo_key_names(std::string_view combo) {
    std::vector<std::string> names;
    std::string current;
    for (char c : std::string(combo) + "+") {
        if (c == ' ') continue;
        if (c != '+') {
            current.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        } else if (!current.empty()) {
            names.push_back(std::move(current));
            current.clear();
        }
    }
    return names;
}

std::optional<std::vector<WORD>> parse_key_spec(std::string_view spec) {
    std::vector<WORD> keys;
    for (const auto& name : combo_key_names(spec)) {
        const auto vk = virtual_key_for(name);
        if (!vk) return std::nullopt;
        keys.push_back(*vk);
    }
    return keys;
}

std::vector<INPUT> chord_events(const std::vector<WORD>& keys) {
    std::vector<INPUT> events;
    if (keys.empty()) return events;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) events.push_back(key_input(keys[i], false));
    events.push_back(key_input(keys.back(), false));
    events.push_back(key_input(keys.back(), true));
    for (std::size_t i = keys.size() - 1; i-- > 0;) events.push_back(key_input(keys[i], true));
    return events;
}

std::vector<INPUT> held_modifier_releases() {
    std::vector<INPUT> events;
    for (const WORD vk : RELEASED_MODIFIERS) {
        if (key_held(vk)) events.push_back(key_input(vk, true));
    }
    return events;
}

std::string held_modifier_names() {
    static const std::pair<int, const char*> MODIFIERS[] = {
        {VK_CONTROL, "ctrl"}, {VK_MENU, "alt"}, {VK_SHIFT, "shift"}, {VK_LWIN, "win"}};
    std::string names;
    for (const auto& [vk, name] : MODIFIERS) {
        if (!key_held(vk)) continue;
        if (!names.empty()) names += ",";
        names += name;
    }
    return names.empty() ? "none" : names;
}

UINT send_inputs(const std::vector<INPUT>& events) {
    if (events.empty()) return 0;
    return ::SendInput(static_cast<UINT>(events.size()), const_cast<INPUT*>(events.data()), sizeof(INPUT));
}

}  // namespace loquanta::platform::windows
