/*
 * Covers the Regex wrapper: searching and anchored matching, then find_all, replace and split, and
 * finally escaping. Patterns and subjects are UTF-8, and several cases fail if bytes rather than
 * characters are matched.
 */
#include "util/regex.hpp"

#include <gtest/gtest.h>

using namespace loquanta::util;

TEST(Regex, UnicodeClassesAndCaseFolding) {
    // \w has to take the two bytes of U+00C9 as one letter, and the closing \b has to see it as a
    // word character.
    const Regex word(R"(\bcaf\w\b)", Regex::IgnoreCase);
    auto m = word.search("Un CAF\xC3\x89 noir");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->str(), "CAF\xC3\x89");
    EXPECT_TRUE(Regex(R"(\d+)").full_match("\xD9\xA3\xD9\xA4"));  // Arabic-Indic digits
    EXPECT_FALSE(Regex("abc").full_match("abcd"));
    EXPECT_TRUE(Regex("b").match_at("abc", 1));
    EXPECT_FALSE(Regex("b").match_at("abc", 0));
}

TEST(Regex, FindAllReplaceAndSplitHandleEmptyMatches) {
    const Regex star("x*");
    // Empty matches at a, b, d and the end each give a dash, and x gives one of its own. The empty
    // match right after x also counts, hence the double dash.
    EXPECT_EQ(star.replace_literal("abxd", "-"), "-a-b--d-");  // the reference engine gives the same
    const Regex sep(R"(\s*,\s*)");
    EXPECT_EQ(sep.split("a , b,c"), (std::vector<std::string>{"a", "b", "c"}));
    // Text caught by a group in the separator is kept among the pieces.
    EXPECT_EQ(Regex("(-)").split("a-b"), (std::vector<std::string>{"a", "-", "b"}));
    // The last argument caps the replacements, so "boo" is untouched after two.
    EXPECT_EQ(Regex("o").replace_literal("foo boo", "0", 2), "f00 boo");
    EXPECT_EQ(Regex("\xC3\xA9").find_all("\xC3\xA9t\xC3\xA9").size(), 2u);
}

TEST(Regex, ReplacementIsNeverATemplate) {
    EXPECT_EQ(Regex("name").replace_literal("my name", "$1 \\1 ${x}"), "my $1 \\1 ${x}");
    const Regex r(R"((\w+)@(\w+))");
    EXPECT_EQ(r.replace("a@b c@d", [](const RegexMatch& m) { return m.str(2) + "@" + m.str(1); }), "b@a d@c");
}

TEST(Regex, EscapeMatchesLiteralText) {
    const std::string tricky = "a.b*c (d) [e] {f} ^$ | \\ + ? \xC3\xA9\n#&~-";
    const Regex r(regex_escape(tricky));
    EXPECT_TRUE(r.full_match(tricky));
    // The unescaped start of the text is not enough, as full_match must reach the end.
    EXPECT_FALSE(r.full_match("a.b*c"));
    EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
}
