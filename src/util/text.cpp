#include "util/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <utility>

namespace loquanta::util {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct SpecialUpper {
    char32_t cp;
    const char32_t* upper;
};

constexpr SpecialUpper kSpecialUpper[] = {
#include "util/special_casing.inc"
};

std::size_t decode_one(std::string_view s, std::size_t pos, char32_t& cp) {
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t min = 0;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (pos + len > s.size()) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(s[pos + i]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

utf8proc_category_t category(char32_t cp) {
    return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

bool is_cased(char32_t cp) {
    const auto c = category(cp);
    return c == UTF8PROC_CATEGORY_LU || c == UTF8PROC_CATEGORY_LL || c == UTF8PROC_CATEGORY_LT;
}

bool is_case_ignorable(char32_t cp) {
    switch (category(cp)) {
        case UTF8PROC_CATEGORY_MN:
        case UTF8PROC_CATEGORY_ME:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_SK:
            return true;
        default:
            return cp == U'\'' || cp == U'.' || cp == U':' || cp == 0x00B7 || cp == 0x2019;
    }
}

// Greek capital sigma lowers to the final form at the end of a word.
bool is_final_sigma(const std::u32string& text, std::size_t i) {
    std::size_t j = i;
    bool before = false;
    while (j > 0) {
        --j;
        if (is_case_ignorable(text[j])) continue;
        before = is_cased(text[j]);
        break;
    }
    if (!before) return false;
    for (std::size_t k = i + 1; k < text.size(); ++k) {
        if (is_case_ignorable(text[k])) continue;
        return !is_cased(text[k]);
    }
    return true;
}

}  // namespace

std::string utf16le_to_utf8(std::string_view bytes) {
    constexpr char32_t REPLACEMENT = 0xFFFD;
    std::string out;
    const std::size_t units = bytes.size() / 2;
    const auto unit = [&](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    };
    for (std::size_t i = 0; i < units; ++i) {
        const char32_t u = unit(i);
        if (u == 0) return out;
        if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00));
            ++i;
        } else {
            append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? REPLACEMENT : u);
        }
    }
    if (bytes.size() % 2 != 0) append_utf8(out, REPLACEMENT);
    return out;
}

std::size_t decode_utf8_at(std::string_view bytes, std::size_t pos, char32_t& cp) {
    return pos < bytes.size() ? decode_one(bytes, pos, cp) : 0;
}

void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::u32string to_u32(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t cp = 0;
        const std::size_t len = decode_one(utf8, pos, cp);
        if (len == 0) {
            out.push_back(kReplacement);
            ++pos;
        } else {
            out.push_back(cp);
            pos += len;
        }
    }
    return out;
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) append_utf8(out, cp);
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        char32_t cp = 0;
        const std::size_t len = decode_one(bytes, pos, cp);
        if (len == 0) return false;
        pos += len;
    }
    return true;
}

std::string sanitize_utf8(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    return to_utf8(to_u32(bytes));
}

std::size_t char_count(std::string_view utf8) {
    std::size_t n = 0;
    std::size_t pos = 0;
    while (pos < utf8.size()) {
        char32_t cp = 0;
        const std::size_t len = decode_one(utf8, pos, cp);
        pos += len == 0 ? 1 : len;
        ++n;
    }
    return n;
}

bool is_space(char32_t cp) {
    switch (cp) {
        case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
        case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
        case 0x85: case 0xA0: case 0x1680:
        case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
            return true;
        default:
            return cp >= 0x2000 && cp <= 0x200A;
    }
}

bool is_printable(char32_t cp) {
    if (cp == U' ') return true;
    switch (category(cp)) {
        case UTF8PROC_CATEGORY_CC:
        case UTF8PROC_CATEGORY_CF:
        case UTF8PROC_CATEGORY_CS:
        case UTF8PROC_CATEGORY_CO:
        case UTF8PROC_CATEGORY_CN:
        case UTF8PROC_CATEGORY_ZL:
        case UTF8PROC_CATEGORY_ZP:
        case UTF8PROC_CATEGORY_ZS:
            return false;
        default:
            return true;
    }
}

bool is_alpha(char32_t cp) {
    switch (category(cp)) {
        case UTF8PROC_CATEGORY_LU:
        case UTF8PROC_CATEGORY_LL:
        case UTF8PROC_CATEGORY_LT:
        case UTF8PROC_CATEGORY_LM:
        case UTF8PROC_CATEGORY_LO:
            return true;
        default:
            return false;
    }
}

bool is_digit(char32_t cp) { return category(cp) == UTF8PROC_CATEGORY_ND; }

bool is_alnum(char32_t cp) {
    const auto c = category(cp);
    return is_alpha(cp) || c == UTF8PROC_CATEGORY_ND || c == UTF8PROC_CATEGORY_NL ||
           c == UTF8PROC_CATEGORY_NO;
}

namespace {

// Byte offsets of the first and one-past-last non-space code point.
std::pair<std::size_t, std::size_t> content_bounds(std::string_view text) {
    std::size_t first = text.size();
    std::size_t last = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        std::size_t len = decode_one(text, pos, cp);
        if (len == 0) {
            len = 1;
            cp = kReplacement;
        }
        if (!is_space(cp)) {
            if (first == text.size()) first = pos;
            last = pos + len;
        }
        pos += len;
    }
    if (first == text.size()) return {text.size(), text.size()};
    return {first, last};
}

}  // namespace

std::string strip(std::string_view text) {
    const auto [first, last] = content_bounds(text);
    return std::string(text.substr(first, last - first));
}

std::string lstrip(std::string_view text) {
    const auto [first, last] = content_bounds(text);
    (void)last;
    return std::string(text.substr(first));
}

std::string rstrip(std::string_view text) {
    const auto [first, last] = content_bounds(text);
    if (first == text.size()) return {};
    return std::string(text.substr(0, last));
}

bool is_blank(std::string_view text) { return content_bounds(text).first == text.size(); }

std::vector<std::string> split_whitespace(std::string_view text) {
    std::vector<std::string> parts;
    std::string current;
    bool in_word = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        std::size_t len = decode_one(text, pos, cp);
        if (len == 0) {
            len = 1;
            cp = kReplacement;
        }
        if (is_space(cp)) {
            if (in_word) parts.push_back(std::move(current));
            current.clear();
            in_word = false;
        } else {
            current.append(text.substr(pos, len));
            in_word = true;
        }
        pos += len;
    }
    if (in_word) parts.push_back(std::move(current));
    return parts;
}

char32_t to_lower(char32_t cp) {
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

char32_t to_upper(char32_t cp) {
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

std::string to_lower(std::string_view text) {
    const std::u32string in = to_u32(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char32_t cp = in[i];
        if (cp == 0x0130) {  // capital I with dot above: "i" plus a combining dot
            append_utf8(out, U'i');
            append_utf8(out, 0x0307);
        } else if (cp == 0x03A3) {
            append_utf8(out, is_final_sigma(in, i) ? 0x03C2 : 0x03C3);
        } else {
            append_utf8(out, to_lower(cp));
        }
    }
    return out;
}

std::string to_upper(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : to_u32(text)) {
        const auto* it = std::lower_bound(
            std::begin(kSpecialUpper), std::end(kSpecialUpper), cp,
            [](const SpecialUpper& e, char32_t v) { return e.cp < v; });
        if (it != std::end(kSpecialUpper) && it->cp == cp) {
            for (const char32_t* p = it->upper; *p != 0; ++p) append_utf8(out, *p);
        } else {
            append_utf8(out, to_upper(cp));
        }
    }
    return out;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty()) return text;
    std::size_t pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

}  // namespace loquanta::util
