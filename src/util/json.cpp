/*
 * Turns UTF-8 text into Json trees and back, and reads single members out of objects with a check
 * of their type. Reading first validates the whole text as UTF-8, then walks it by recursive
 * descent: parse_value picks a handler from the first character, and the object and array handlers
 * call it again for their contents. The handlers share the cursor pos_ and the message error_; a
 * false return means error_ is set, and it passes straight up to run(). Writing is one recursive
 * function that appends to a single string.
 */
#include "util/json.hpp"

#include "util/pyformat.hpp"
#include "util/text.hpp"

#include <charconv>
#include <cstdio>
#include <cmath>
#include <limits>

namespace loquanta::util {

namespace {

// Bounds the recursion, since every open bracket costs stack frames. 512 nested arrays are
// accepted; the 513th bracket meets depth 512 and is refused.
constexpr int kMaxDepth = 512;

// Reader over UTF-8 text; positions in messages are counted in characters.
class Parser {
public:
    // Keeps only a view, so the text must outlive the parser. It must already be valid UTF-8,
    // because parse_string copies bytes from 0x80 up without checking them.
    explicit Parser(std::string_view text) : text_(text) {}

    // Expects exactly one value with optional white space around it: "1 2" fails with "Extra data"
    // at char 2. Meant for one call per parser, as pos_ is not set back.
    JsonParseResult run() {
        JsonParseResult result;
        // The mark is itself valid UTF-8 and so gets past the check in parse_json. Without this
        // test it would be reported as "Expecting value".
        if (text_.size() >= 3 && text_.substr(0, 3) == "\xEF\xBB\xBF") {
            result.error = located("Unexpected UTF-8 BOM (decode using utf-8-sig)", 0);
            return result;
        }
        skip_ws();
        Json value;
        if (!parse_value(value, 0)) {
            result.error = error_;
            return result;
        }
        skip_ws();
        if (pos_ != text_.size()) {
            result.error = located("Extra data", pos_);
            return result;
        }
        result.value = std::move(value);
        return result;
    }

private:
    // Rescans the text from the start, which is affordable because it runs only once a parse has
    // failed. A byte_pos at the end of the text is allowed and names the place just after the last
    // character.
    std::string located(std::string_view what, std::size_t byte_pos) const {
        // Line and column as the reference reader counts them: characters, 1-based.
        std::size_t line = 1;
        std::size_t last_newline_char = 0;
        bool seen_newline = false;
        std::size_t chars = 0;
        for (std::size_t i = 0; i < byte_pos && i < text_.size(); ++i) {
            const auto b = static_cast<unsigned char>(text_[i]);
            // Continuation bytes (10xxxxxx) belong to a character already counted, so a two-byte
            // letter moves the column by one, not two.
            if ((b & 0xC0) == 0x80) continue;
            if (b == '\n') {
                ++line;
                last_newline_char = chars;
                seen_newline = true;
            }
            ++chars;
        }
        const std::size_t column = seen_newline ? chars - last_newline_char : chars + 1;
        return std::string(what) + ": line " + std::to_string(line) + " column " +
               std::to_string(column) + " (char " + std::to_string(chars) + ")";
    }

    // Returns false so that a handler can record the error and leave in one statement.
    bool fail(std::string_view what, std::size_t at) {
        error_ = located(what, at);
        return false;
    }

    void skip_ws() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
            ++pos_;
        }
    }

    // Moves the cursor only on a match. It compares a prefix and does not look at what follows: in
    // "nullx" the null is taken and the caller then fails at the x.
    bool literal(std::string_view word) {
        if (text_.substr(pos_, word.size()) == word) {
            pos_ += word.size();
            return true;
        }
        return false;
    }

    // Expects white space to be skipped already. On success pos_ stands just past the value; on
    // failure `out` may hold a half-filled container, which run() does not pass on.
    bool parse_value(Json& out, int depth) {
        if (pos_ >= text_.size()) return fail("Expecting value", pos_);
        const char c = text_[pos_];
        if (c == '"') {
            std::string s;
            if (!parse_string(s)) return false;
            out = std::move(s);
            return true;
        }
        if (c == '{' || c == '[') {
            // Depth grows only here; parse_object and parse_array hand it on unchanged to their
            // members, so it equals the number of containers open around this value.
            if (depth >= kMaxDepth) return fail("Maximum nesting depth exceeded", pos_);
            return c == '{' ? parse_object(out, depth + 1) : parse_array(out, depth + 1);
        }
        if (literal("null")) return out = nullptr, true;
        if (literal("true")) return out = true, true;
        if (literal("false")) return out = false, true;
        if (literal("NaN")) return out = std::numeric_limits<double>::quiet_NaN(), true;
        if (literal("Infinity")) return out = std::numeric_limits<double>::infinity(), true;
        // Has to come before the number test, because both begin with a minus and parse_number
        // would fail at the I.
        if (literal("-Infinity")) return out = -std::numeric_limits<double>::infinity(), true;
        if (c == '-' || (c >= '0' && c <= '9')) return parse_number(out);
        return fail("Expecting value", pos_);
    }

    // Finds the end of the number by hand and converts just that slice, trying signed 64-bit, then
    // unsigned 64-bit, then double. Characters that do not complete a valid number stay unread for
    // the caller to reject.
    bool parse_number(Json& out) {
        const std::size_t start = pos_;
        auto digit = [&](std::size_t i) { return i < text_.size() && text_[i] >= '0' && text_[i] <= '9'; };
        std::size_t i = pos_;
        if (text_[i] == '-') ++i;
        if (!digit(i)) return fail("Expecting value", start);
        // A leading zero ends the integer part: "01" is read as 0, and the 1 is left over as an
        // error for the caller.
        if (text_[i] == '0') {
            ++i;
        } else {
            while (digit(i)) ++i;
        }
        bool is_float = false;
        // The dot counts only with a digit behind it, so "1." yields the integer 1 and leaves the
        // dot unread.
        if (i < text_.size() && text_[i] == '.' && digit(i + 1)) {
            is_float = true;
            ++i;
            while (digit(i)) ++i;
        }
        if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
            // j looks ahead past the sign while i stays put, so "2e+" yields 2 and leaves "e+"
            // unread.
            std::size_t j = i + 1;
            if (j < text_.size() && (text_[j] == '+' || text_[j] == '-')) ++j;
            if (digit(j)) {
                is_float = true;
                i = j;
                while (digit(i)) ++i;
            }
        }
        const std::string_view number = text_.substr(start, i - start);
        pos_ = i;
        // Values up to 9223372036854775807 are stored as signed and those from there to
        // 18446744073709551615 as unsigned. A negative number below the signed range fails both
        // attempts, as from_chars takes no minus for an unsigned type.
        if (!is_float) {
            std::int64_t v = 0;
            auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), v);
            if (ec == std::errc() && p == number.data() + number.size()) {
                out = v;
                return true;
            }
            std::uint64_t u = 0;
            auto [pu, ecu] = std::from_chars(number.data(), number.data() + number.size(), u);
            if (ecu == std::errc() && pu == number.data() + number.size()) {
                out = u;
                return true;
            }
        }
        // Floating point; magnitudes beyond double become +-inf as the reference reader does.
        double d = 0.0;
        // Integers that fit neither 64-bit type also arrive here: 18446744073709551616 becomes the
        // double 1.8446744073709552e19.
        auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
        if (ec == std::errc::result_out_of_range) {
            const bool tiny = number.find_first_of("eE") != std::string_view::npos &&
                              number.find("e-") != std::string_view::npos;
            const bool neg = number.front() == '-';
            d = tiny ? (neg ? -0.0 : 0.0)
                     : (neg ? -std::numeric_limits<double>::infinity()
                            : std::numeric_limits<double>::infinity());
        } else if (ec != std::errc()) {
            return fail("Expecting value", start);
        }
        (void)p;
        out = d;
        return true;
    }

    static int hex_value(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads four hex digits without moving pos_, so the caller can look ahead at a second escape.
    // Each digit shifts the value by four bits: "20ac" goes 0x2, 0x20, 0x20A, 0x20AC. `value` may
    // be overwritten even when the result is false.
    bool read_hex4(std::size_t at, char32_t& value) const {
        if (at + 4 > text_.size()) return false;
        value = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            const int h = hex_value(text_[at + k]);
            if (h < 0) return false;
            value = (value << 4) | static_cast<char32_t>(h);
        }
        return true;
    }

    // Called with pos_ on the opening quote, and leaves it after the closing one. Decoded text is
    // appended to `out`. A missing end is reported at the opening quote, which `begin` remembers,
    // rather than at the end of the text.
    bool parse_string(std::string& out) {
        const std::size_t begin = pos_;
        ++pos_;  // opening quote
        while (true) {
            if (pos_ >= text_.size()) return fail("Unterminated string starting at", begin);
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"') {
                ++pos_;
                return true;
            }
            // Raw line breaks and tabs inside a string are refused too; they have to be written as
            // escapes.
            if (c < 0x20) return fail("Invalid control character at", pos_);
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                ++pos_;
                continue;
            }
            // The backslash is the last byte, so there is no escape letter to read at pos_ + 1.
            if (pos_ + 1 >= text_.size()) return fail("Unterminated string starting at", begin);
            const char e = text_[pos_ + 1];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    char32_t cp = 0;
                    if (!read_hex4(pos_ + 2, cp)) return fail("Invalid \\uXXXX escape", pos_ + 1);
                    // A backslash, the u and four digits; a surrogate pair takes twice that.
                    std::size_t consumed = 6;
                    // The four digits were just read, so pos_ + 6 is at most the text size and
                    // substr cannot throw.
                    if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_ + 6, 2) == "\\u") {
                        char32_t low = 0;
                        if (!read_hex4(pos_ + 8, low)) return fail("Invalid \\uXXXX escape", pos_ + 7);
                        // Joins a pair into one character: d83d and de00 give 0x10000 + (0x3D <<
                        // 10) + 0x200 = 0x1F600. If the second escape is no low surrogate, only
                        // the first is consumed and the second is read afresh in the next round.
                        if (low >= 0xDC00 && low <= 0xDFFF) {
                            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                            consumed = 12;
                        }
                    }
                    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // lone surrogate
                    append_utf8(out, cp);
                    pos_ += consumed;
                    continue;
                }
                default:
                    return fail("Invalid \\escape", pos_);
            }
            pos_ += 2;
        }
    }

    // Called with pos_ on the opening brace. The empty object is handled ahead of the loop,
    // because the loop insists on a key.
    bool parse_object(Json& out, int depth) {
        out = Json::object();
        ++pos_;  // '{'
        skip_ws();
        if (pos_ < text_.size() && text_[pos_] == '}') {
            ++pos_;
            return true;
        }
        while (true) {
            // This also rejects a trailing comma: in {"a":1,} the loop comes back here and finds
            // the closing brace instead of a quote.
            if (pos_ >= text_.size() || text_[pos_] != '"')
                return fail("Expecting property name enclosed in double quotes", pos_);
            std::string key;
            if (!parse_string(key)) return false;
            skip_ws();
            if (pos_ >= text_.size() || text_[pos_] != ':') return fail("Expecting ':' delimiter", pos_);
            ++pos_;
            skip_ws();
            Json value;
            if (!parse_value(value, depth)) return false;
            out[key] = std::move(value);  // a repeated key keeps its first place, last value
            skip_ws();
            if (pos_ < text_.size() && text_[pos_] == '}') {
                ++pos_;
                return true;
            }
            if (pos_ >= text_.size() || text_[pos_] != ',') return fail("Expecting ',' delimiter", pos_);
            ++pos_;
            skip_ws();
        }
    }

    // Same scheme as parse_object. After a comma a value is required, so [1,] fails inside
    // parse_value with "Expecting value" at the bracket.
    bool parse_array(Json& out, int depth) {
        out = Json::array();
        ++pos_;  // '['
        skip_ws();
        if (pos_ < text_.size() && text_[pos_] == ']') {
            ++pos_;
            return true;
        }
        while (true) {
            Json value;
            if (!parse_value(value, depth)) return false;
            out.push_back(std::move(value));
            skip_ws();
            if (pos_ < text_.size() && text_[pos_] == ']') {
                ++pos_;
                return true;
            }
            if (pos_ >= text_.size() || text_[pos_] != ',') return fail("Expecting ',' delimiter", pos_);
            ++pos_;
            skip_ws();
        }
    }

    std::string_view text_;
    // Byte offset of the next unread character; located() turns it into a character count for
    // messages.
    std::size_t pos_ = 0;
    std::string error_;
};

// The strict decoder's complaint about the first invalid byte, in its words.
std::string utf8_error(std::string_view bytes) {
    // Unlike the parser's messages, the position given here counts bytes, since text that does not
    // decode has no character count.
    std::size_t pos = 0;
    char32_t cp = 0;
    while (pos < bytes.size()) {
        const std::size_t len = decode_utf8_at(bytes, pos, cp);
        if (len > 0) {
            pos += len;
            continue;
        }
        const auto b = static_cast<unsigned char>(bytes[pos]);
        std::string reason = "invalid start byte";
        // Only these bytes can begin a multi-byte sequence; any other byte that fails to decode is
        // a bad start byte.
        if (b >= 0xC2 && b <= 0xF4) {
            const std::size_t need = b < 0xE0 ? 2 : (b < 0xF0 ? 3 : 4);
            // For "a" followed by C3 alone, 1 + 2 exceeds the size 2, so the data ended early.
            // With one more byte behind it the sum fits, and that byte is to blame.
            reason = pos + need > bytes.size() ? "unexpected end of data" : "invalid continuation byte";
        }
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02x", b);
        return std::string("'utf-8' codec can't decode byte ") + hex + " in position " +
               std::to_string(pos) + ": " + reason;
    }
    return {};
}

// Works on code points rather than bytes, so that a character above U+FFFF can be split into its
// surrogate pair. The short escapes continue with the next character; the rest drop out of the
// switch to the range test.
void write_escaped(std::string& out, std::string_view s, bool ensure_ascii) {
    out.push_back('"');
    for (char32_t cp : to_u32(s)) {
        switch (cp) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\b': out += "\\b"; continue;
            case U'\f': out += "\\f"; continue;
            default: break;
        }
        char buf[16];
        // Control characters are escaped even when ensure_ascii is off, as JSON forbids them raw.
        // With it on, DEL (0x7F) is escaped as well.
        if (cp < 0x20 || (ensure_ascii && cp >= 0x7F)) {
            if (cp >= 0x10000) {
                // Reverse of the pairing in parse_string: U+1F600 gives v = 0xF600, whose top bits
                // 0x3D make d83d and whose low ten bits 0x200 make de00.
                const char32_t v = cp - 0x10000;
                std::snprintf(buf, sizeof buf, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                              static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
            } else {
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            }
            out += buf;
        } else {
            append_utf8(out, cp);
        }
    }
    out.push_back('"');
}

// Appends `v` to `out`; `level` is the nesting depth of `v` itself and matters only for
// indentation. Unlike the reader it sets no depth limit of its own.
void write_value(std::string& out, const Json& v, const DumpOptions& o, int level) {
    const bool pretty = o.indent >= 0;
    const char* item_sep = o.item_sep ? o.item_sep : (pretty ? "," : ", ");
    // Does nothing in one-line mode. With indent 2, items at level 1 start after two spaces and
    // the closing bracket returns to level 0. An indent of 0 still breaks the lines.
    auto newline = [&](int lvl) {
        if (!pretty) return;
        out.push_back('\n');
        out.append(static_cast<std::size_t>(o.indent * lvl), ' ');
    };
    switch (v.type()) {
        case Json::value_t::null: out += "null"; break;
        case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
        case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
        case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
        case Json::value_t::number_float: {
            const double d = v.get<double>();
            // Non-finite values are sorted out first, in the spellings that parse_value accepts,
            // so they survive a round trip.
            if (std::isnan(d)) out += "NaN";
            else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
            else out += py_float_repr(d);
            break;
        }
        case Json::value_t::string: write_escaped(out, v.get_ref<const std::string&>(), o.ensure_ascii); break;
        case Json::value_t::array: {
            // Empty containers stay on one line even when indenting; the code below would put a
            // line break between the brackets.
            if (v.empty()) { out += "[]"; break; }
            out.push_back('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out += item_sep;
                first = false;
                newline(level + 1);
                write_value(out, item, o, level + 1);
            }
            newline(level);
            out.push_back(']');
            break;
        }
        case Json::value_t::object: {
            if (v.empty()) { out += "{}"; break; }
            out.push_back('{');
            bool first = true;
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += item_sep;
                first = false;
                newline(level + 1);
                write_escaped(out, it.key(), o.ensure_ascii);
                out += o.key_sep;
                write_value(out, it.value(), o, level + 1);
            }
            newline(level);
            out.push_back('}');
            break;
        }
        default: out += "null"; break;  // binary and discarded values never occur in our files
    }
}

}  // namespace

// The UTF-8 check must come first, as Parser relies on it. Either `value` or `error` is filled,
// not both.
JsonParseResult parse_json(std::string_view text) {
    if (!is_valid_utf8(text)) return {std::nullopt, utf8_error(text)};
    return Parser(text).run();
}

// No line break is added at the end; a caller that wants one must append it.
std::string dump_json(const Json& value, const DumpOptions& options) {
    std::string out;
    write_value(out, value, options, 0);
    return out;
}

// The pointer refers into `object`, so it must not be kept beyond changes to it: adding a member
// can move the others. A member holding JSON null is found and gives a non-null pointer.
const Json* find_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> get_string(const Json& object, std::string_view key) {
    const Json* v = find_member(object, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

// No conversion takes place: the number 1 or the string "true" gives nullopt.
std::optional<bool> get_bool(const Json& object, std::string_view key) {
    const Json* v = find_member(object, key);
    if (v == nullptr || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
}

// A value such as 3.0 is stored as floating point and gives nullopt, even though it is whole.
std::optional<std::int64_t> get_int(const Json& object, std::string_view key) {
    const Json* v = find_member(object, key);
    if (v == nullptr) return std::nullopt;
    // is_number_integer() is true for unsigned values as well, so they are excluded here and
    // range-checked below, where 9223372036854775808 would no longer fit.
    if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(v->get<std::uint64_t>());
    return std::nullopt;
}

// Integers are converted, and beyond 2^53 they may be rounded.
std::optional<double> get_number(const Json& object, std::string_view key) {
    const Json* v = find_member(object, key);
    if (v == nullptr || !v->is_number()) return std::nullopt;
    return v->get<double>();
}

// The fallback also stands in for a member of the wrong type, but not for an empty string, which
// is returned as it is.
std::string string_or(const Json& object, std::string_view key, std::string_view fallback) {
    auto s = get_string(object, key);
    return s ? *s : std::string(fallback);
}

}  // namespace loquanta::util
