#include "platform/linux_common/key_synthesis.hpp"

#include <map>

namespace loquanta::platform::linux_common {

namespace {

struct KeyNames {
    const char* keysym;
    int code;
};

const std::map<std::string, KeyNames, std::less<>>& key_table() {
    static const std::map<std::string, KeyNames, std::less<>> table = [] {
        std::map<std::string, KeyNames, std::less<>> t = {
            {"ctrl", {"Control_L", 29}},  {"control", {"Control_L", 29}}, {"shift", {"Shift_L", 42}},
            {"alt", {"Alt_L", 56}},       {"super", {"Super_L", 125}},    {"win", {"Super_L", 125}},
            {"meta", {"Super_L", 125}},   {"backspace", {"BackSpace", 14}}, {"delete", {"Delete", 111}},
            {"del", {"Delete", 111}},     {"enter", {"Return", 28}},      {"return", {"Return", 28}},
            {"escape", {"Escape", 1}},    {"esc", {"Escape", 1}},         {"tab", {"Tab", 15}},
            {"space", {"space", 57}},     {"home", {"Home", 102}},        {"end", {"End", 107}},
            {"left", {"Left", 105}},      {"right", {"Right", 106}},      {"up", {"Up", 103}},
            {"down", {"Down", 108}},      {"insert", {"Insert", 110}},    {"ins", {"Insert", 110}},
            {"pageup", {"Prior", 104}},   {"pagedown", {"Next", 109}},
        };
        // Letters and digits in the kernel's keyboard order.
        static const char* letters[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m",
                                        "n", "o", "p", "q", "r", "s", "t", "u", "v", "w", "x", "y", "z"};
        static const int letter_codes[] = {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
                                           49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44};
        for (int i = 0; i < 26; ++i) t.emplace(letters[i], KeyNames{letters[i], letter_codes[i]});
        static const char* digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
        for (int i = 0; i < 10; ++i) t.emplace(digits[i], KeyNames{digits[i], i == 0 ? 11 : i + 1});
        static const char* functions[] = {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "f8", "f9", "f10", "f11", "f12"};
        static const char* function_syms[] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12"};
        static const int function_codes[] = {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88};
        for (int i = 0; i < 12; ++i) t.emplace(functions[i], KeyNames{function_syms[i], function_codes[i]});
        return t;
    }();
    return table;
}

}  // namespace

std::string x_keysym_name(std::string_view token) {
    if (auto it = key_table().find(token); it != key_table().end()) return it->second.keysym;
    return std::string(token);
}

std::optional<int> kernel_key_code(std::string_view token) {
    if (auto it = key_table().find(token); it != key_table().end()) return it->second.code;
    return std::nullopt;
}

}  // namespace loquanta::platform::linux_common
