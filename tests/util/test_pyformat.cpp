/*
 * Checks the helpers that print values as Python would: float repr, string repr, repr of JSON
 * values and %-style formatting. Each expectation is a literal text, so quoting, exponent form and
 * rounding must agree to the character.
 */
#include "util/pyformat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace loquanta::util;

TEST(PyFormat, FloatRepr) {
    struct Case { double v; const char* text; };
    // Plain notation is used from 0.0001 up to below 1e16 and an exponent of at least two digits
    // outside that. The digits are the fewest that read back as the same double, which is why 0.1
    // + 0.2 needs seventeen.
    const Case cases[] = {
        {0.4, "0.4"}, {120.0, "120.0"}, {1e-05, "1e-05"}, {0.0001, "0.0001"}, {1e16, "1e+16"},
        {123456789012345.0, "123456789012345.0"}, {-0.0, "-0.0"}, {0.1 + 0.2, "0.30000000000000004"},
        {1.5e300, "1.5e+300"}, {2500.0, "2500.0"},
        {std::numeric_limits<double>::infinity(), "inf"}, {std::nan(""), "nan"},
    };
    for (const auto& c : cases) EXPECT_EQ(py_float_repr(c.v), c.text);
}

TEST(PyFormat, TextRepr) {
    struct Case { std::string in, out; };
    // Single quotes are the default; double quotes are chosen only when the text holds ' but no ".
    // With both present, single quotes stay and the inner ' is escaped.
    const Case cases[] = {
        {"live", "'live'"},
        {"it's", "\"it's\""},
        {"both ' and \"", "'both \\' and \"'"},
        {"a\\b\n\t\r", "'a\\\\b\\n\\t\\r'"},
        {std::string("nul\0x", 5), "'nul\\x00x'"},
        {"\x7f", "'\\x7f'"},
        {"caf\xC3\xA9 \xE2\x9C\x93", "'caf\xC3\xA9 \xE2\x9C\x93'"},  // printable non-ASCII as is
        {"\xC2\xA0", "'\\xa0'"},                                   // no-break space is escaped
        {"\xE2\x80\x8B", "'\\u200b'"},
    };
    for (const auto& c : cases) EXPECT_EQ(py_repr(c.in), c.out);
}

TEST(PyFormat, JsonValueRepr) {
    const Json v = Json::parse(R"({"a": [1, true, null, 2.5, "x"], "b": {}})");
    EXPECT_EQ(py_repr(v), "{'a': [1, True, None, 2.5, 'x'], 'b': {}}");
    // At the top level py_str leaves a string bare, while py_repr above quotes those inside
    // containers.
    EXPECT_EQ(py_str(Json("plain")), "plain");
}

TEST(PyFormat, Directives) {
    EXPECT_EQ(pyformat("%s=%r invalid -> %r", "mode", "live", "batch"), "mode='live' invalid -> 'batch'");
    EXPECT_EQ(pyformat("%s %s %s", true, nullptr, 3), "True None 3");
    // %d cuts 12.9 towards zero and counts true as 1; %% takes no argument.
    EXPECT_EQ(pyformat("%d%% of %d", 12.9, true), "12% of 1");
    EXPECT_EQ(pyformat("%r", Json(0.4)), "0.4");
    // A directive without an argument left is kept as text.
    EXPECT_EQ(pyformat("missing %s and %s", "one"), "missing one and %s");
}

TEST(PyFormat, FixedPointDirectives) {
    // The double nearest 1.005 lies just below it, so the sum is just under 1.505 and gives 1.50.
    EXPECT_EQ(pyformat("Recording stopped (%.2fs). Queued.", 1.005 + 0.5), "Recording stopped (1.50s). Queued.");
    EXPECT_EQ(pyformat("(%.2fs < %.2fs)", 0.3, 0.4), "(0.30s < 0.40s)");
    // 2.25 is exact in binary, a true tie, and goes to the even digit: 2.2.
    EXPECT_EQ(pyformat("%.1f|%.0f|%f", 2.25, 7, 0.5), "2.2|7|0.500000");
    EXPECT_EQ(pyformat("%.2f", true), "1.00");
    EXPECT_EQ(pyformat("%.2f %s", "text", 1), "text 1");  // not a number: shown as it is
    // The malformed directive uses up no argument, so 1.0 goes to the next one.
    EXPECT_EQ(pyformat("%.xf and %.2f", 1.0), "%.xf and 1.00");  // malformed directive stays as written
}
