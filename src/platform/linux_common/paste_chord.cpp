#include "platform/linux_common/paste_chord.hpp"

#include "util/text.hpp"

namespace loquanta::platform::linux_common {

std::string normalise_chord(std::string_view chord) {
    std::string normal = util::to_lower(util::strip(chord));
    if (normal.empty()) return std::string(DEFAULT_PASTE_CHORD);
    return normal;
}

std::vector<std::string> chord_tokens(std::string_view chord) {
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start <= chord.size()) {
        const std::size_t plus = chord.find('+', start);
        const std::size_t end = plus == std::string_view::npos ? chord.size() : plus;
        std::string token = util::strip(chord.substr(start, end - start));
        if (!token.empty()) tokens.push_back(std::move(token));
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    return tokens;
}

bool is_chord_modifier(std::string_view token) {
    return token == "ctrl" || token == "control" || token == "shift" || token == "alt" || token == "super" ||
           token == "win" || token == "meta";
}

std::string chord_main_key(const std::vector<std::string>& tokens) {
    for (const auto& token : tokens)
        if (!is_chord_modifier(token)) return token;
    return "v";
}

}  // namespace loquanta::platform::linux_common
