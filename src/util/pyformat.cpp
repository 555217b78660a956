#include "util/pyformat.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace loquanta::util {

std::string py_float_repr(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    (void)ec;
    const std::string sci(buf, end);  // e.g. "-1.2345e+17"
    const std::size_t e_pos = sci.find('e');
    std::string mantissa = sci.substr(0, e_pos);
    const int exponent = std::stoi(sci.substr(e_pos + 1));
    const bool negative = mantissa.front() == '-';
    if (negative) mantissa.erase(0, 1);
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);

    std::string out = negative ? "-" : "";
    if (exponent >= -4 && exponent < 16) {
        if (exponent >= 0) {
            const auto int_len = static_cast<std::size_t>(exponent) + 1;
            if (digits.size() <= int_len) {
                out += digits + std::string(int_len - digits.size(), '0') + ".0";
            } else {
                out += digits.substr(0, int_len) + "." + digits.substr(int_len);
            }
        } else {
            out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
        }
        return out;
    }
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    char exp_buf[16];
    std::snprintf(exp_buf, sizeof exp_buf, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
    return out + exp_buf;
}

namespace {

bool needs_escape(char32_t cp) { return cp < 0x20 || cp == 0x7F || !is_printable(cp); }

void append_escape(std::string& out, char32_t cp) {
    char buf[16];
    if (cp < 0x100) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(cp));
    else if (cp < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
    else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(cp));
    out += buf;
}

}  // namespace

std::string escape_unprintable(std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b >= 0x20 && b < 0x7F) || b == '\n' || b == '\t';
    });
    if (plain) return std::string(text);
    std::string out;
    for (char32_t cp : to_u32(text)) {
        if (cp == U'\r') out += "\\r";
        else if (cp != U'\n' && cp != U'\t' && needs_escape(cp)) append_escape(out, cp);
        else append_utf8(out, cp);
    }
    return out;
}

std::string py_repr(std::string_view text) {
    const std::u32string cps = to_u32(text);
    bool has_single = false;
    bool has_double = false;
    for (char32_t cp : cps) {
        has_single = has_single || cp == U'\'';
        has_double = has_double || cp == U'"';
    }
    const char32_t quote = (has_single && !has_double) ? U'"' : U'\'';
    std::string out;
    append_utf8(out, quote);
    for (char32_t cp : cps) {
        if (cp == quote || cp == U'\\') {
            out.push_back('\\');
            append_utf8(out, cp);
        } else if (cp == U'\n') {
            out += "\\n";
        } else if (cp == U'\r') {
            out += "\\r";
        } else if (cp == U'\t') {
            out += "\\t";
        } else if (needs_escape(cp)) {
            append_escape(out, cp);
        } else {
            append_utf8(out, cp);
        }
    }
    append_utf8(out, quote);
    return out;
}

std::string py_repr(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "None";
        case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float: return py_float_repr(value.get<double>());
        case Json::value_t::string: return py_repr(value.get_ref<const std::string&>());
        case Json::value_t::array: {
            std::string out = "[";
            bool first = true;
            for (const auto& item : value) {
                if (!first) out += ", ";
                first = false;
                out += py_repr(item);
            }
            return out + "]";
        }
        case Json::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (!first) out += ", ";
                first = false;
                out += py_repr(it.key()) + ": " + py_repr(it.value());
            }
            return out + "}";
        }
        default: return "None";
    }
}

std::string py_str(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return py_repr(value);
}

std::string FmtArg::str() const {
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) return "None";
            else if constexpr (std::is_same_v<T, bool>) return v ? "True" : "False";
            else if constexpr (std::is_same_v<T, std::int64_t>) return std::to_string(v);
            else if constexpr (std::is_same_v<T, double>) return py_float_repr(v);
            else if constexpr (std::is_same_v<T, std::string>) return v;
            else return py_str(v);
        },
        value_);
}

std::string FmtArg::repr() const {
    if (const auto* s = std::get_if<std::string>(&value_)) return py_repr(*s);
    if (const auto* j = std::get_if<Json>(&value_)) return py_repr(*j);
    return str();
}

std::string FmtArg::integer() const {
    if (const auto* b = std::get_if<bool>(&value_)) return *b ? "1" : "0";
    if (const auto* d = std::get_if<double>(&value_)) {
        if (std::isfinite(*d)) return std::to_string(static_cast<long long>(std::trunc(*d)));
    }
    return str();
}

std::string FmtArg::fixed(int precision) const {
    double v = 0;
    if (const auto* b = std::get_if<bool>(&value_)) v = *b ? 1 : 0;
    else if (const auto* i = std::get_if<std::int64_t>(&value_)) v = static_cast<double>(*i);
    else if (const auto* d = std::get_if<double>(&value_)) v = *d;
    else if (const auto* j = std::get_if<Json>(&value_); j && j->is_number()) v = j->get<double>();
    else return str();
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", std::clamp(precision, 0, 100), v);
    return buf;
}

std::string format_args(std::string_view fmt, const std::vector<FmtArg>& args) {
    std::string out;
    out.reserve(fmt.size() + 32);
    std::size_t next = 0;
    for (std::size_t i = 0; i < fmt.size(); ++i) {
        const char c = fmt[i];
        if (c != '%' || i + 1 >= fmt.size()) {
            out.push_back(c);
            continue;
        }
        const char d = fmt[i + 1];
        if (d == '%') {
            out.push_back('%');
            ++i;
        } else if ((d == '.' || d == 'f') && next < args.size()) {
            // "%f" or "%.<digits>f"
            std::size_t j = i + 1;
            int precision = 6;
            if (d == '.') {
                ++j;
                precision = 0;
                const std::size_t digits_start = j;
                while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9' && j - digits_start < 3) {
                    precision = precision * 10 + (fmt[j] - '0');
                    ++j;
                }
                if (j == digits_start || j >= fmt.size() || fmt[j] != 'f') {
                    out.push_back(c);
                    continue;
                }
            }
            out += args[next++].fixed(precision);
            i = j;
        } else if ((d == 's' || d == 'r' || d == 'd') && next < args.size()) {
            const FmtArg& a = args[next++];
            out += d == 's' ? a.str() : (d == 'r' ? a.repr() : a.integer());
            ++i;
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace loquanta::util
