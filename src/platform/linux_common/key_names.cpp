#include "platform/linux_common/key_names.hpp"

#include "util/text.hpp"

#include <map>

namespace loquanta::platform::linux_common {

namespace {

const std::map<std::string, std::vector<std::string>, std::less<>>& modifier_table() {
    static const std::map<std::string, std::vector<std::string>, std::less<>> table = {
        {"ctrl", {"KEY_LEFTCTRL", "KEY_RIGHTCTRL"}},    {"control", {"KEY_LEFTCTRL", "KEY_RIGHTCTRL"}},
        {"alt", {"KEY_LEFTALT", "KEY_RIGHTALT"}},       {"shift", {"KEY_LEFTSHIFT", "KEY_RIGHTSHIFT"}},
        {"super", {"KEY_LEFTMETA", "KEY_RIGHTMETA"}},   {"win", {"KEY_LEFTMETA", "KEY_RIGHTMETA"}},
        {"windows", {"KEY_LEFTMETA", "KEY_RIGHTMETA"}}, {"cmd", {"KEY_LEFTMETA", "KEY_RIGHTMETA"}},
        {"meta", {"KEY_LEFTMETA", "KEY_RIGHTMETA"}},
    };
    return table;
}

const std::map<std::string, std::string, std::less<>>& alias_table() {
    static const std::map<std::string, std::string, std::less<>> table = {
        {"space", "KEY_SPACE"},       {"spacebar", "KEY_SPACE"},   {"enter", "KEY_ENTER"},
        {"return", "KEY_ENTER"},      {"esc", "KEY_ESC"},          {"escape", "KEY_ESC"},
        {"tab", "KEY_TAB"},           {"backspace", "KEY_BACKSPACE"}, {"delete", "KEY_DELETE"},
        {"del", "KEY_DELETE"},        {"insert", "KEY_INSERT"},    {"ins", "KEY_INSERT"},
        {"home", "KEY_HOME"},         {"end", "KEY_END"},          {"pageup", "KEY_PAGEUP"},
        {"pagedown", "KEY_PAGEDOWN"}, {"up", "KEY_UP"},            {"down", "KEY_DOWN"},
        {"left", "KEY_LEFT"},         {"right", "KEY_RIGHT"},      {"capslock", "KEY_CAPSLOCK"},
        {"minus", "KEY_MINUS"},       {"equal", "KEY_EQUAL"},      {"comma", "KEY_COMMA"},
        {"dot", "KEY_DOT"},           {"period", "KEY_DOT"},       {"slash", "KEY_SLASH"},
        {"semicolon", "KEY_SEMICOLON"},
    };
    return table;
}

std::string normalised(std::string_view token) { return util::to_lower(util::strip(token)); }

}  // namespace

bool is_modifier_token(std::string_view token) { return modifier_table().count(normalised(token)) > 0; }

std::vector<std::string> token_code_names(std::string_view token) {
    const std::string name = normalised(token);
    if (auto it = modifier_table().find(name); it != modifier_table().end()) return it->second;
    if (auto it = alias_table().find(name); it != alias_table().end()) return {it->second};
    return {"KEY_" + util::to_upper(name)};
}

std::optional<std::string> mouse_button_code_name(std::string_view button) {
    static const std::map<std::string, std::string, std::less<>> table = {
        {"left", "BTN_LEFT"}, {"right", "BTN_RIGHT"}, {"middle", "BTN_MIDDLE"},
        {"x1", "BTN_SIDE"},   {"x2", "BTN_EXTRA"},
    };
    if (auto it = table.find(button); it != table.end()) return it->second;
    return std::nullopt;
}

}  // namespace loquanta::platform::linux_common
