/*
 * Rewrites text locally through ordered passes, each working on the result of the one before. The
 * rule-based clean-up runs its regular expressions from filler removal to capitals, because
 * removing a word leaves commas and blanks that later passes must repair. The reply tidying peels
 * layers from the outside in: white space, code fence, tag line, quotation marks. The expressions
 * are built once, on first use, and shared by later calls.
 */
#include "ai/text_cleanup.hpp"

#include "util/regex.hpp"
#include "util/text.hpp"

#include <exception>

namespace loquanta::ai {

namespace {

using util::Regex;

// White space as our text helpers count it: PCRE2's \s plus the separators
// U+001C..U+001F.
#define WS "[\\s\\x{1c}-\\x{1f}]"

// The word boundaries keep "umbrella" whole while "Ummm" goes. The m-only and h forms need at
// least two m's, so "hm" stays.
const Regex& filler_re() {
    static const Regex re(R"(\b(?:u+m+|u+h+|e+r+|e+rm|a+h+|h+mm+|mm+)\b)", Regex::IgnoreCase);
    return re;
}
const Regex& double_comma_re() {
    static const Regex re("," WS "*,");
    return re;
}
const Regex& blank_run_re() {
    static const Regex re("[ \\t]{2,}");
    return re;
}
const Regex& space_before_punct_re() {
    static const Regex re(WS "+([,.!?;:])");
    return re;
}
const Regex& sentence_start_re() {
    static const Regex re("([.!?]" WS "+)([a-z])");
    return re;
}

#undef WS

// Strips spaces and tabs only, so line breaks at either end survive.
std::string strip_blanks(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return std::string(s.substr(first, last - first + 1));
}

// Skips anything that is not a letter, so a leading quotation mark or digit does not stop the
// search. The text is rebuilt from three pieces because an upper-case form may take a different
// number of bytes.
std::string upper_first_letter(const std::string& text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        std::size_t len = util::decode_utf8_at(text, pos, cp);
        if (len == 0) {
            ++pos;  // an invalid byte is no letter
            continue;
        }
        if (util::is_alpha(cp)) {
            return text.substr(0, pos) + util::to_upper(std::string_view(text).substr(pos, len)) +
                   text.substr(pos + len);
        }
        pos += len;
    }
    return text;
}

}  // namespace

std::string cleanup_light_rulebased(std::string_view text) {
    if (text.empty()) return std::string(text);
    try {
        const std::string body = util::rstrip(text);
        const std::string trailing(text.substr(body.size()));

        std::string t = filler_re().replace_literal(body, "");
        // "so, um, i think" is now "so, , i think"; this pass makes it "so, i think".
        t = double_comma_re().replace_literal(t, ",");
        t = blank_run_re().replace_literal(t, " ");
        t = space_before_punct_re().replace(t, [](const util::RegexMatch& m) { return m.str(1); });
        t = strip_blanks(t);
        // The pattern captures only a to z, which keeps the arithmetic on the letter within ASCII.
        t = sentence_start_re().replace(t, [](const util::RegexMatch& m) {
            std::string letter = m.str(2);
            letter[0] = static_cast<char>(letter[0] - 'a' + 'A');
            return m.str(1) + letter;
        });
        t = upper_first_letter(t);
        return t + trailing;
    } catch (const std::exception&) {
        return std::string(text);
    }
}

std::string clean_reply(std::string_view reply) {
    std::string t = util::strip(reply);
    // Six characters are the least that hold two separate fences; with fewer, the opening and
    // closing marks would overlap and the length below would underflow.
    if (t.size() >= 6 && t.starts_with("```") && t.ends_with("```")) {
        t = util::strip(std::string_view(t).substr(3, t.size() - 6));
        if (const auto nl = t.find('\n'); nl != std::string::npos) {
            const std::string first = util::strip(std::string_view(t).substr(0, nl));
            bool letters_only = !first.empty();
            for (char32_t cp : util::to_u32(first)) letters_only = letters_only && util::is_alpha(cp);
            if (letters_only) t = util::strip(std::string_view(t).substr(nl + 1));
        }
    }
    // The size check stops a lone quotation mark from counting as its own partner.
    if (t.size() >= 2 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front())
        t = util::strip(std::string_view(t).substr(1, t.size() - 2));
    return t;
}

}  // namespace loquanta::ai
