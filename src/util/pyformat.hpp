#pragma once
// Messages written as "%s", "%d" and "%r" templates, rendered the way users
// and log readers have always seen them: "%r" of text is its quoted form
// ('it', "it's"), booleans read True/False, an absent value None, and numbers
// print in their shortest round-trip form (0.4, 120.0, 1e-05).

#include "util/json.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace loquanta::util {

// One argument of a message template.
class FmtArg {
public:
    FmtArg(std::nullptr_t) : value_(nullptr) {}
    FmtArg(bool v) : value_(v) {}
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    FmtArg(T v) : value_(static_cast<std::int64_t>(v)) {}
    FmtArg(double v) : value_(v) {}
    FmtArg(float v) : value_(static_cast<double>(v)) {}
    FmtArg(const char* v) : value_(std::string(v ? v : "")) {}
    FmtArg(std::string_view v) : value_(std::string(v)) {}
    FmtArg(const std::string& v) : value_(v) {}
    FmtArg(std::string&& v) : value_(std::move(v)) {}
    FmtArg(const Json& v) : value_(v) {}

    std::string str() const;   // "%s"
    std::string repr() const;  // "%r"
    std::string integer() const;  // "%d"
    std::string fixed(int precision) const;  // "%.2f" (and "%f", six places)

private:
    std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, Json> value_;
};

// Renders a template; "%%" is a literal percent sign, "%.Nf"/"%f" print a
// number with N (or six) decimals. Missing arguments leave
// their directive as written, surplus arguments are ignored.
std::string format_args(std::string_view fmt, const std::vector<FmtArg>& args);

template <typename... Args>
std::string pyformat(std::string_view fmt, Args&&... args) {
    return format_args(fmt, std::vector<FmtArg>{FmtArg(std::forward<Args>(args))...});
}

std::string py_repr(std::string_view text);  // quoted form of text
inline std::string py_repr(const std::string& text) { return py_repr(std::string_view(text)); }
inline std::string py_repr(const char* text) { return py_repr(std::string_view(text)); }
std::string py_repr(const Json& value);      // nested values as {'a': [1, True, None]}
// Text with what the quoted form escapes (control characters such as NUL,
// direction overrides, other unprintable characters) escaped the same way,
// but without quotes and keeping line breaks and tabs: for log lines.
std::string escape_unprintable(std::string_view text);
std::string py_str(const Json& value);       // text unquoted, everything else as py_repr
std::string py_float_repr(double value);     // 0.4, 120.0, 1e-05, 1e+16, inf, nan

}  // namespace loquanta::util
