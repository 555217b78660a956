#include "platform/macos/key_codes.hpp"

#include "platform/macos/mac_bridge.hpp"
#include "util/text.hpp"

#include <array>
#include <utility>

namespace loquanta::platform::macos {

namespace {

// Character keys of the ANSI layout, by virtual key code.
constexpr std::array<std::pair<std::uint16_t, char>, 47> CHARACTER_KEYS = {{
    {0x00, 'a'}, {0x01, 's'}, {0x02, 'd'}, {0x03, 'f'}, {0x04, 'h'}, {0x05, 'g'}, {0x06, 'z'}, {0x07, 'x'},
    {0x08, 'c'}, {0x09, 'v'}, {0x0B, 'b'}, {0x0C, 'q'}, {0x0D, 'w'}, {0x0E, 'e'}, {0x0F, 'r'}, {0x10, 'y'},
    {0x11, 't'}, {0x12, '1'}, {0x13, '2'}, {0x14, '3'}, {0x15, '4'}, {0x16, '6'}, {0x17, '5'}, {0x18, '='},
    {0x19, '9'}, {0x1A, '7'}, {0x1B, '-'}, {0x1C, '8'}, {0x1D, '0'}, {0x1E, ']'}, {0x1F, 'o'}, {0x20, 'u'},
    {0x21, '['}, {0x22, 'i'}, {0x23, 'p'}, {0x25, 'l'}, {0x26, 'j'}, {0x27, '\''}, {0x28, 'k'}, {0x29, ';'},
    {0x2A, '\\'}, {0x2B, ','}, {0x2C, '/'}, {0x2D, 'n'}, {0x2E, 'm'}, {0x2F, '.'}, {0x32, '`'},
}};

// Keys without a character of their own, by virtual key code.
constexpr std::array<std::pair<std::uint16_t, std::string_view>, 38> SPECIAL_KEYS = {{
    {0x24, "enter"},  {0x30, "tab"},     {0x31, "space"},    {0x33, "backspace"}, {0x35, "esc"},
    {0x39, "caps_lock"}, {0x75, "delete"}, {0x72, "insert"}, {0x73, "home"},      {0x77, "end"},
    {0x74, "page_up"}, {0x79, "page_down"}, {0x7B, "left"},  {0x7C, "right"},     {0x7D, "down"},
    {0x7E, "up"},     {0x7A, "f1"},      {0x78, "f2"},       {0x63, "f3"},        {0x76, "f4"},
    {0x60, "f5"},     {0x61, "f6"},      {0x62, "f7"},       {0x64, "f8"},        {0x65, "f9"},
    {0x6D, "f10"},    {0x67, "f11"},     {0x6F, "f12"},      {0x69, "f13"},       {0x6B, "f14"},
    {0x71, "f15"},    {0x6A, "f16"},     {0x40, "f17"},      {0x4F, "f18"},       {0x50, "f19"},
    {0x5A, "f20"},    {0x4C, "enter"},   {0x47, "clear"},
}};

// Names the trigger grammar also accepts for the keys above.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> ALIASES = {{
    {"return", "enter"}, {"escape", "esc"}, {"ins", "insert"}, {"del", "delete"}, {"pageup", "page_up"},
}};

}  // namespace

std::optional<Modifier> modifier_for_key_code(std::uint16_t key_code) {
    switch (key_code) {
        case 0x37: case 0x36: return Modifier::Command;
        case 0x3B: case 0x3E: return Modifier::Control;
        case 0x3A: case 0x3D: return Modifier::Option;
        case 0x38: case 0x3C: return Modifier::Shift;
        default: return std::nullopt;
    }
}

std::uint64_t modifier_flag(Modifier modifier) {
    switch (modifier) {
        case Modifier::Command: return quartz::FLAG_COMMAND;
        case Modifier::Control: return quartz::FLAG_CONTROL;
        case Modifier::Option: return quartz::FLAG_ALTERNATE;
        case Modifier::Shift: return quartz::FLAG_SHIFT;
    }
    return 0;
}

std::uint16_t modifier_key_code(Modifier modifier) {
    switch (modifier) {
        case Modifier::Command: return 0x37;
        case Modifier::Control: return 0x3B;
        case Modifier::Option: return 0x3A;
        case Modifier::Shift: return 0x38;
    }
    return 0x37;
}

std::string_view modifier_recorder_name(Modifier modifier) {
    switch (modifier) {
        case Modifier::Command: return "cmd";
        case Modifier::Control: return "ctrl";
        case Modifier::Option: return "option";
        case Modifier::Shift: return "shift";
    }
    return "cmd";
}

std::optional<std::string> special_key_name(std::uint16_t key_code) {
    for (const auto& [code, name] : SPECIAL_KEYS) {
        if (code == key_code) return std::string(name);
    }
    return std::nullopt;
}

std::optional<char> ansi_character(std::uint16_t key_code) {
    for (const auto& [code, character] : CHARACTER_KEYS) {
        if (code == key_code) return character;
    }
    return std::nullopt;
}

std::vector<std::string> chord_tokens(std::string_view chord) {
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start <= chord.size()) {
        const auto plus = chord.find('+', start);
        const auto piece = chord.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
        std::string token = util::to_lower(util::strip(piece));
        if (!token.empty()) tokens.push_back(std::move(token));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    return tokens;
}

std::optional<std::uint16_t> key_code_for(std::string_view name) {
    for (const auto& [alias, canonical] : ALIASES) {
        if (name == alias) name = canonical;
    }
    if (name.size() == 1) {
        for (const auto& [code, character] : CHARACTER_KEYS) {
            if (character == name[0]) return code;
        }
    }
    for (const auto& [code, special] : SPECIAL_KEYS) {
        if (special == name) return code;
    }
    return std::nullopt;
}

}  // namespace loquanta::platform::macos
