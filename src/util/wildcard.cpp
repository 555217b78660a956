#include "util/wildcard.hpp"

namespace loquanta::util {

namespace {

// Matches the set that starts after '[' at pattern[i] against c; on return i
// is past the closing ']'. A '[' without its ']' is an ordinary character
// (`open` false).
bool match_set(std::string_view pattern, std::size_t& i, char c, bool& open) {
    std::size_t j = i;
    bool negate = false;
    if (j < pattern.size() && (pattern[j] == '!' || pattern[j] == '^')) {
        negate = true;
        ++j;
    }
    bool matched = false;
    bool first = true;
    while (j < pattern.size() && (first || pattern[j] != ']')) {
        first = false;
        char lo = pattern[j];
        if (lo == '\\' && j + 1 < pattern.size()) lo = pattern[++j];
        ++j;
        char hi = lo;
        if (j + 1 < pattern.size() && pattern[j] == '-' && pattern[j + 1] != ']') {
            hi = pattern[j + 1];
            if (hi == '\\' && j + 2 < pattern.size()) {
                hi = pattern[j + 2];
                ++j;
            }
            j += 2;
        }
        const auto u = static_cast<unsigned char>(c);
        if (static_cast<unsigned char>(lo) <= u && u <= static_cast<unsigned char>(hi)) matched = true;
    }
    if (j >= pattern.size()) {
        open = false;
        return false;
    }
    open = true;
    i = j + 1;
    return matched != negate;
}

}  // namespace

bool wildcard_match(std::string_view pattern, std::string_view name, bool path) {
    std::size_t p = 0, n = 0;
    // Where to resume after the last '*': the pattern just past it, and the
    // name position it has swallowed up to.
    std::size_t star_p = std::string_view::npos, star_n = 0;
    while (n < name.size()) {
        bool advanced = false;
        if (p < pattern.size()) {
            const char pc = pattern[p];
            if (pc == '*') {
                star_p = ++p;
                star_n = n;
                continue;
            }
            const bool slash = path && name[n] == '/';
            if (pc == '?' && !slash) {
                ++p;
                ++n;
                advanced = true;
            } else if (pc == '?') {
                // a '/' in path mode: only a literal '/' takes it
            } else if (pc == '[' && slash) {
                // nor does a set
            } else if (pc == '[') {
                std::size_t i = p + 1;
                bool open = false;
                const bool hit = match_set(pattern, i, name[n], open);
                if (!open) {
                    if (name[n] == '[') {
                        ++p;
                        ++n;
                        advanced = true;
                    }
                } else if (hit) {
                    p = i;
                    ++n;
                    advanced = true;
                }
            } else {
                char literal = pc;
                std::size_t width = 1;
                if (pc == '\\' && p + 1 < pattern.size()) {
                    literal = pattern[p + 1];
                    width = 2;
                }
                if (literal == name[n]) {
                    p += width;
                    ++n;
                    advanced = true;
                }
            }
        }
        if (advanced) continue;
        // Back to the last '*', which takes one more character (never a '/' in path mode).
        if (star_p == std::string_view::npos || (path && name[star_n] == '/')) return false;
        p = star_p;
        n = ++star_n;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace loquanta::util
