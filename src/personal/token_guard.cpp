#include "personal/token_guard.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace loquanta::personal {

// Every code point util::is_space accepts (the pattern engine's own \s leaves out U+001C..U+001F).
const char* const SPACE_CLASS =
    "[\\t\\n\\x{0B}\\f\\r\\x{1C}-\\x{1F} \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}]";

namespace {

constexpr std::size_t kMaxCachedPatterns = 2048;

const util::Regex& urlish_re() {
    static const util::Regex re("://|@|\\\\|\\.[A-Za-z]{2,}(?:/|$)");
    return re;
}

const util::Regex& codeish_re() {
    static const util::Regex re("[_<>(){}=]|[A-Za-z]\\d|\\d[A-Za-z]");
    return re;
}

// A Unix path: absolute, in the home folder or relative to the current one.
// The URL pattern above only catches paths with a backslash or a file
// extension, so "/tmp/sig/x" would otherwise be rewritten inside.
const util::Regex& unix_path_re() {
    static const util::Regex re("^(?:~|\\.{1,2})?/");
    return re;
}

const util::Regex& all_digits_re() {
    static const util::Regex re("\\d+");
    return re;
}

// Start of the code point that ends right before byte `pos` (an invalid byte counts alone).
std::size_t previous_char_start(std::string_view text, std::size_t pos) {
    std::size_t start = pos - 1;
    for (std::size_t back = 1; back < 4 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80;
         ++back) {
        --start;
    }
    char32_t cp = 0;
    if (util::decode_utf8_at(text, start, cp) == pos - start) return start;
    return pos - 1;
}

bool space_at(std::string_view text, std::size_t pos, std::size_t& len) {
    char32_t cp = 0;
    len = util::decode_utf8_at(text, pos, cp);
    if (len == 0) {
        len = 1;
        return false;
    }
    return util::is_space(cp);
}

}  // namespace

bool _token_is_guarded(std::string_view token) {
    if (token.empty()) return false;
    if (all_digits_re().full_match(token)) return true;
    return urlish_re().search(token).has_value() || codeish_re().search(token).has_value() ||
           unix_path_re().search(token).has_value();
}

std::string _enclosing_token(std::string_view text, std::size_t start, std::size_t end) {
    start = std::min(start, text.size());
    end = std::min(std::max(end, start), text.size());
    while (start > 0) {
        const std::size_t prev = previous_char_start(text, start);
        std::size_t len = 0;
        if (space_at(text, prev, len) && prev + len == start) break;
        start = prev;
    }
    while (end < text.size()) {
        std::size_t len = 0;
        if (space_at(text, end, len)) break;
        end += len;
    }
    return std::string(text.substr(start, end - start));
}

std::shared_ptr<const util::Regex> literal_phrase_regex(std::string_view phrase, bool whole_word, bool ignore_case) {
    std::string pattern = util::regex_escape(phrase);
    if (whole_word) pattern = "(?<![\\w'])" + pattern + "(?![\\w'])";
    const std::string key = std::string(ignore_case ? "i:" : "c:") + pattern;

    static std::mutex mutex;
    static std::unordered_map<std::string, std::shared_ptr<const util::Regex>> cache;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto it = cache.find(key); it != cache.end()) return it->second;
    }
    auto regex = std::make_shared<const util::Regex>(pattern, ignore_case ? util::Regex::IgnoreCase : util::Regex::None);
    std::lock_guard<std::mutex> lock(mutex);
    if (cache.size() >= kMaxCachedPatterns) cache.clear();  // rules change rarely; a full reset is enough
    cache.emplace(key, regex);
    return regex;
}

}  // namespace loquanta::personal
