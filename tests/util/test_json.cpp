/*
 * Pins down parse_json, dump_json and the typed accessors through exact expected texts and values.
 * Parse failures come back as an empty value plus a message instead of an exception, so the tests
 * check both halves of the result. Parsing and dumping are compared literally, because key order,
 * spacing, escapes and number forms are all part of the contract. The accessors are tested on one
 * small object with a value of each scalar kind.
 */
#include "util/json.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace loquanta::util;

TEST(Json, ParseErrorsNameKindAndPlaceOnly) {
    struct Case { std::string text, error; };
    const Case cases[] = {
        {"", "Expecting value: line 1 column 1 (char 0)"},
        {"{\n  \"a\": 1,\n  \"b\": }", "Expecting value: line 3 column 8 (char 19)"},
        {"{\"secret-key\" 1}", "Expecting ':' delimiter: line 1 column 15 (char 14)"},
        {"{\"a\": 1 \"b\": 2}", "Expecting ',' delimiter: line 1 column 9 (char 8)"},
        {"{\"a\": 1,}", "Expecting property name enclosed in double quotes: line 1 column 9 (char 8)"},
        {"{\"a\": \"sk-12345", "Unterminated string starting at: line 1 column 7 (char 6)"},
        {"[1] x", "Extra data: line 1 column 5 (char 4)"},
        {std::string("{\"a\": \"x\0y\"}", 11), "Invalid control character at: line 1 column 9 (char 8)"},
        {"\"\\q\"", "Invalid \\escape: line 1 column 2 (char 1)"},
        {"\xEF\xBB\xBF{}", "Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
        {"{\"k\": \"\xFF\"}", "'utf-8' codec can't decode byte 0xff in position 7: invalid start byte"},
        {"\"\xC3\xA9\" x", "Extra data: line 1 column 5 (char 4)"},  // columns count characters
    };
    for (const auto& c : cases) {
        const auto r = parse_json(c.text);
        EXPECT_FALSE(r.value.has_value()) << c.text;
        // Exact equality also proves that no input leaks into the message: neither the key
        // "secret-key" nor the value "sk-12345" may be quoted back.
        EXPECT_EQ(r.error, c.error) << c.text;
    }
}

TEST(Json, ParsesValuesTheWayOurFilesNeed) {
    // The third number is beyond the range of a double and becomes infinity; the fourth does not
    // fit 64 bits and becomes a float.
    auto r = parse_json(R"({"b": 1, "a": [NaN, -Infinity, 1e400, 12345678901234567890123, 2.0], "b": 3})");
    ASSERT_TRUE(r.value) << r.error;
    const Json& v = *r.value;
    EXPECT_EQ(v.begin().key(), "b");  // first place, last value
    EXPECT_EQ(v["b"], 3);
    EXPECT_TRUE(std::isnan(v["a"][0].get<double>()));
    EXPECT_TRUE(std::isinf(v["a"][1].get<double>()));
    EXPECT_TRUE(std::isinf(v["a"][2].get<double>()));
    EXPECT_TRUE(v["a"][3].is_number_float());
    EXPECT_TRUE(v["a"][4].is_number_float());
    // The pair d83d/de00 joins into U+1F600, written as four UTF-8 bytes, while the lone d800 has
    // no partner and turns into U+FFFD.
    EXPECT_EQ(parse_json(R"("\ud83d\ude00 \ud800")").value->get<std::string>(), "\xF0\x9F\x98\x80 \xEF\xBF\xBD");
    // A parser that recursed once per bracket could run out of stack here; it has to return an
    // empty value.
    const std::string deep(100000, '[');
    EXPECT_FALSE(parse_json(deep).value.has_value());
}

TEST(Json, DumpMatchesFileConventions) {
    // The keys go in unsorted, and both dumps must list them in this insertion order.
    Json v = Json::object();
    v["t\xC3\xA9xt"] = "caf\xC3\xA9 \xF0\x9F\x98\x80\n";
    v["n"] = nullptr;
    v["f"] = 1.0;
    v["l"] = Json::array({1, false});
    v["e"] = Json::object();
    DumpOptions pretty;
    pretty.indent = 2;
    EXPECT_EQ(dump_json(v, pretty),
              "{\n  \"t\\u00e9xt\": \"caf\\u00e9 \\ud83d\\ude00\\n\",\n  \"n\": null,\n  \"f\": 1.0,\n"
              "  \"l\": [\n    1,\n    false\n  ],\n  \"e\": {}\n}");
    DumpOptions line;
    // With escaping off the same text stays UTF-8, but the newline is still escaped because JSON
    // strings cannot hold a raw one.
    line.ensure_ascii = false;
    EXPECT_EQ(dump_json(v, line),
              "{\"t\xC3\xA9xt\": \"caf\xC3\xA9 \xF0\x9F\x98\x80\\n\", \"n\": null, \"f\": 1.0, \"l\": [1, false], \"e\": {}}");
    // An invalid byte is replaced by U+FFFD, and the default options then escape that to ASCII.
    EXPECT_EQ(dump_json(Json("bad \xFF")), "\"bad \\ufffd\"");
}

TEST(Json, AccessorsNeverThrow) {
    const Json v = Json::parse(R"({"s": "x", "i": 3, "f": 2.5, "b": true, "n": null})");
    EXPECT_EQ(get_string(v, "s"), "x");
    EXPECT_EQ(get_string(v, "i"), std::nullopt);
    EXPECT_EQ(get_int(v, "i"), 3);
    // A fraction is refused and not cut to 2, whereas the next line shows an integer being widened
    // to a double.
    EXPECT_EQ(get_int(v, "f"), std::nullopt);
    EXPECT_EQ(get_number(v, "i"), 3.0);
    EXPECT_EQ(get_bool(v, "b"), true);
    EXPECT_EQ(get_bool(v, "missing"), std::nullopt);
    EXPECT_EQ(string_or(Json::array(), "s", "fallback"), "fallback");
}
