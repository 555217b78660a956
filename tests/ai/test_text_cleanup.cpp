/*
 * Pins the exact text produced by the rule-based dictation clean-up, by the unwrapping of model
 * replies and by the prompt builders. The calls take and return plain strings, so no fixture or
 * server is involved. The service tests compare results and request bodies with the same
 * unwrapping and prompt shapes.
 */
#include "ai/prompts.hpp"
#include "ai/text_cleanup.hpp"

#include <gtest/gtest.h>

using namespace loquanta::ai;

TEST(LightCleanup, RemovesFillersFixesSpacingAndCapitalises) {
    // Trailing white space is taken from the input, not from what removal leaves behind: "umbrella
    // um. um" ends in a filler, so the space before it goes too and the result is "Umbrella.".
    const std::pair<std::string, std::string> cases[] = {
        {"so um I think, uh, we should go . yes", "So I think, we should go. Yes"},
        {"ummm the error was err bad", "The error was bad"},
        {"hello umbrella", "Hello umbrella"},  // fillers only as whole words
        {"hm ok", "Hm ok"},                    // "hm" is no filler
        {"hmm ok", "Ok"},
        {"mm yes", "Yes"},
        {"UHH Erm AHH uum", ""},               // any case, stretched forms
        {"hmm   ok.  great ", "Ok. Great "},   // trailing white space kept exactly
        {"uh\n", "\n"},
        {"done uh \n\t ", "Done \n\t "},
        {"", ""},
        {"well. so! ok? yes", "Well. So! Ok? Yes"},
        {"  leading um", "Leading"},
        {"a,,,b", "A,,b"},                     // one left-to-right pass
        {"one , , two", "One, two"},
        {"line one\nuh line two", "Line one\n line two"},
        {"first\n. second", "First. Second"},  // line feeds before punctuation go too
        {"umbrella um. um", "Umbrella."},
        {"\xC2\xBFqu\xC3\xA9 tal? bien", "\xC2\xBFQu\xC3\xA9 tal? Bien"},  // first letter of any script
        {"\xC3\xA9" "clair time", "\xC3\x89" "clair time"},
        {"\xC3\x9F is sharp", "SS is sharp"},  // full upper-case mapping
        {"3 apples. \xC3\xA9t\xC3\xA9", "3 Apples. \xC3\xA9t\xC3\xA9"},  // sentence starts: a-z only
    };
    // EXPECT rather than ASSERT, so one run reports every failing row.
    for (const auto& [in, out] : cases) EXPECT_EQ(cleanup_light_rulebased(in), out) << "input: " << in;
}

// The bytes FF and FE never occur in valid UTF-8. Only the absence of an exception is fixed here,
// not the resulting text.
TEST(LightCleanup, InvalidUtf8DoesNotThrow) {
    const std::string bad = "um \xFF\xFE hello";
    EXPECT_NO_THROW(cleanup_light_rulebased(bad));
}

TEST(CleanReply, UnwrapsFencesAndMatchingQuotes) {
    // The fence comes off before the quotes, so a fenced "x" loses both. Opening and closing
    // fences need six backticks together, which is why three or four stay as they are.
    const std::pair<std::string, std::string> cases[] = {
        {"  Hello there \n", "Hello there"},
        {"```text\nHello\n```", "Hello"},
        {"```python\nprint(1)\nprint(2)\n```", "print(1)\nprint(2)"},
        {"```x86\nmov ax, 1\n```", "x86\nmov ax, 1"},  // a tag must be letters only
        {"```\nplain\n```", "plain"},
        {"```json\n\"x\"\n```", "x"},
        {"``````", ""},
        {"```", "```"},
        {"````", "````"},
        {"\"quoted\"", "quoted"},
        {"' single '", "single"},
        {"\"mixed'", "\"mixed'"},
        {"\"", "\""},
        {"''", ""},
        {"\"outer\" and \"inner\"", "outer\" and \"inner"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clean_reply(in), out) << "input: " << in;
}

TEST(Prompts, UserPromptsAsSent) {
    EXPECT_EQ(edit_user_prompt("make it short", "  hi there \n"),
              "INSTRUCTION: make it short\n\nSELECTED TEXT:\n  hi there \n\n\nEDITED TEXT:");
    // The last two bytes are a no-break space, so the blank test has to know Unicode white space.
    // A blank selection switches to the form without SELECTED TEXT.
    EXPECT_EQ(edit_user_prompt("write a haiku", " \n\t\xC2\xA0"), "INSTRUCTION: write a haiku\n\nTEXT:");
    EXPECT_EQ(edit_user_prompt("x", ""), "INSTRUCTION: x\n\nTEXT:");
    EXPECT_EQ(cleanup_user_prompt("so um yes"), "DICTATION:\nso um yes\n\nCLEANED:");
    // An unknown level falls back to the light prompt.
    EXPECT_EQ(cleanup_prompt("weird"), cleanup_prompt("light"));
    EXPECT_NE(cleanup_prompt("medium"), cleanup_prompt("light"));
    EXPECT_NE(cleanup_prompt("high"), cleanup_prompt("medium"));
    EXPECT_TRUE(SYSTEM_PROMPT.starts_with("You are an inline text editor inside a dictation app."));
    EXPECT_TRUE(SYSTEM_PROMPT.ends_with("return just the requested text."));
}
