/*
 * Checks the Unicode text helpers on UTF-8 strings written as byte escapes: trimming and splitting
 * on white space, case mapping, and validation with repair. The cases favour characters of several
 * bytes and mappings that change the length, where byte-wise code would go wrong.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

using namespace loquanta::util;

TEST(Text, StripUsesUnicodeWhiteSpace) {
    struct Case { std::string in, out; };
    const Case cases[] = {
        {"  hello \n", "hello"},
        {"\xC2\xA0nbsp\xE3\x80\x80", "nbsp"},      // U+00A0 ... U+3000
        {"\x1c\x1f x \xC2\x85", "x"},               // U+001C, U+001F, U+0085
        {"\xE2\x80\x8Bzw", "\xE2\x80\x8Bzw"},        // U+200B is not white space
        {"   ", ""},
        {"", ""},
        {"a b", "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip(c.in), c.out) << c.in;
    EXPECT_EQ(lstrip("  a "), "a ");
    EXPECT_EQ(rstrip("  a "), "  a");
    EXPECT_TRUE(is_blank("\t\xE2\x80\xA8"));  // U+2028
    EXPECT_FALSE(is_blank("."));
}

TEST(Text, SplitWhitespace) {
    // Runs of white space act as one separator, including U+2003 between the last words, and the
    // ends yield no empty strings.
    EXPECT_EQ(split_whitespace("  one\ttwo\xE2\x80\x83three  "), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(split_whitespace(" \n ").empty());
}

TEST(Text, FullCaseMappings) {
    // The literal is split after \x9F because a hex escape runs on through hex digits and would
    // swallow the "e".
    EXPECT_EQ(to_upper("stra\xC3\x9F" "e"), "STRASSE");        // ß -> SS
    EXPECT_EQ(to_upper("\xEF\xAC\x81"), "FI");                 // ligature fi
    EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");              // İ -> i + combining dot
    // The last letter must become U+03C2, the form of sigma used at the end of a word, and not
    // U+03C3.
    EXPECT_EQ(to_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");  // final sigma
    EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
}

TEST(Text, Utf8Validation) {
    EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
    // The first two are a byte that UTF-8 never uses and a lead byte with nothing after it.
    const char* invalid[] = {"\xFF", "\xC3", "\xED\xA0\x80" /* surrogate */, "\xC0\xAF" /* overlong */,
                             "\xF4\x90\x80\x80" /* > U+10FFFF */};
    for (const char* s : invalid) EXPECT_FALSE(is_valid_utf8(s)) << s;
    // One bad byte becomes one U+FFFD and its neighbours stay.
    EXPECT_EQ(sanitize_utf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
    // Seven bytes (1 + 2 + 4) make three characters.
    EXPECT_EQ(char_count("h\xC3\xA9\xF0\x9F\x98\x80"), 3u);
}
