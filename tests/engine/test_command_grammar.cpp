/*
 * Pins down how an utterance turns into a key press and how that press reaches the keyboard.
 * Tables of utterances run through parse_command and are compared with hand-built actions, where
 * an empty optional means the text is no command. Smaller tests probe the steps beneath it on
 * their own: text normalisation, number extraction and the printable form of an action. The last
 * test hands parsed and hand-built actions to execute_command with a recording typer, so no real
 * key is pressed.
 */
#include "engine/command_grammar.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace loquanta::engine;

namespace {

// Returns an optional so that it compares directly with the result of parse_command. The type
// field keeps its default, which execute_command treats as a key press; changing that default
// would change the meaning of these expectations.
std::optional<KeyAction> keys(const std::string& spec, int count = 1) {
    KeyAction a;
    a.spec = spec;
    a.count = count;
    return a;
}

// One row of a table. require_word decides whether an utterance without the wake word may count:
// "select all" gives no action when it is true and ctrl+a when it is false.
struct Case {
    std::string text;
    bool require_word;
    std::optional<KeyAction> expected;
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
void check(const std::vector<Case>& cases, const std::string& command_word = "computer") {
    for (const auto& c : cases) {
        const auto got = parse_command(c.text, command_word, c.require_word);
        EXPECT_EQ(describe(got), describe(c.expected))
            << "utterance: '" << c.text << "' (wake word " << (c.require_word ? "required" : "optional") << ")";
        // The comparison of descriptions gives a readable failure but is not enough: describe
        // returns "?" both for no action and for an action of type "text". Comparing the values
        // tells those two apart.
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

// Records every press instead of reaching an OS.
class RecordingTyper : public loquanta::platform::Typer {
public:
    void type_text(const std::string& text) override { typed.push_back(text); }
    void press_keys(const std::string& spec, int count) override {
        // Throws before recording, so a failed press leaves no entry in presses.
        if (fail) throw std::runtime_error("no keyboard");
        presses.emplace_back(spec, count);
    }
    bool supports_incremental() const override { return false; }

    // One entry per call, in call order, with the repeat count kept as an argument: "backspace
    // five" is a single {"backspace", 5}, not five entries.
    std::vector<std::pair<std::string, int>> presses;
    // Kept so that a test can prove that a key command was never sent as text.
    std::vector<std::string> typed;
    bool fail = false;
};

}  // namespace

// Several rows hold results that are easy to break. The wake word must match as a whole word, so
// "computers delete" is refused. "move to the left" presses twice because "to" is heard as 2.
// "delete zero characters" becomes a single Delete, not a counted Backspace. A bare "left" does
// nothing, while "go left three" and "up arrow" do press.
TEST(CommandGrammar, ExamplesMapToTheirActions) {
    check({
        // The wake word.
        {"computer select all", true, keys("ctrl+a")},
        {"select all", true, std::nullopt},
        {"select all", false, keys("ctrl+a")},
        {"Computer, press Enter.", true, keys("enter")},
        {"computers delete", true, std::nullopt},
        {"computer", true, std::nullopt},
        {"computer copy", false, keys("ctrl+c")},
        {"computer please undo", true, keys("ctrl+z")},
        {"", false, std::nullopt},
        {"?!", false, std::nullopt},
        // Counted keys and spoken numbers.
        {"backspace five", false, keys("backspace", 5)},
        {"backspace 5", false, keys("backspace", 5)},
        {"delete twenty one characters", false, keys("backspace", 21)},
        {"delete a word", false, keys("ctrl+backspace", 1)},
        {"delete two words", false, keys("ctrl+backspace", 2)},
        {"delete zero characters", false, keys("delete")},
        {"hit the backspace button 8 times", false, keys("backspace", 8)},
        {"back space three", false, keys("backspace", 3)},
        // Modifier combinations and function keys.
        {"control shift t", false, keys("ctrl+shift+t")},
        {"ctrl ctrl a", false, keys("ctrl+a")},
        {"alt f4", false, keys("alt+f4")},
        {"control", false, std::nullopt},
        {"control shift", false, std::nullopt},
        {"option shift left", false, keys("alt+shift+left")},
        {"command a", false, keys("win+a")},
        {"super 5", false, keys("win+5")},
        {"control return", false, keys("ctrl+enter")},
        {"shift tab", false, keys("shift+tab")},
        {"control shift page", false, std::nullopt},
        {"f5", false, keys("f5")},
        {"F12.", false, keys("f12")},
        {"f25", false, std::nullopt},
        {"f0", false, std::nullopt},
        // Arrows.
        {"go left three", false, keys("left", 3)},
        {"left", false, std::nullopt},
        {"move to the left", false, keys("left", 2)},
        {"up arrow", false, keys("up")},
        // Exact phrases and the tolerant keyword stage.
        {"please please please copy", false, keys("ctrl+c")},
        {"I want to copy this", false, keys("ctrl+c")},
        {"page down", false, keys("page_down")},
        {"select line", false, keys("home")},
        {"Go to the end.", false, keys("end")},
        {"select to start", false, keys("shift+home")},
        {"new line", false, keys("enter")},
        {"stop the command", false, keys("ctrl+c")},
        {"remove the selected text", false, keys("delete")},
        {"clear the highlighted part", false, keys("delete")},
        {"forward", false, keys("delete")},
        {"escape", false, keys("escape")},
        {"hit the spacebar", false, keys("space")},
        {"go to the beginning of the document", false, keys("home")},
    });
}

// Expects a count of 1 throughout, so no word inside a phrase may be taken for a repeat count.
// Each phrase is tried bare and again behind the wake word, and both must give the same key.
TEST(CommandGrammar, AllExactPhrasesArePressedOnce) {
    const std::pair<const char*, const char*> table[] = {
        {"select everything", "ctrl+a"}, {"copy that", "ctrl+c"},        {"paste that", "ctrl+v"},
        {"cut that", "ctrl+x"},          {"undo that", "ctrl+z"},        {"redo", "ctrl+y"},
        {"delete selected text", "delete"}, {"forward delete", "delete"}, {"delete the last character", "backspace"},
        {"delete a character", "backspace"}, {"delete last word", "ctrl+backspace"}, {"run the command", "enter"},
        {"execute", "enter"},            {"submit", "enter"},            {"press tab", "tab"},
        {"press space", "space"},        {"cancel that", "escape"},      {"previous command", "up"},
        {"next command", "down"},        {"move right", "right"},        {"page up", "page_up"},
        {"beginning of line", "home"},   {"end of line", "end"},         {"select to end", "shift+end"},
    };
    for (const auto& [phrase, spec] : table) {
        EXPECT_EQ(parse_command(phrase, "computer", false), keys(spec)) << phrase;
        EXPECT_EQ(parse_command(std::string("computer ") + phrase), keys(spec)) << phrase;
    }
}

TEST(CommandGrammar, CustomCommandWords) {
    // The command word is matched without regard to case or surrounding spaces, and the comma
    // after it in the utterance does no harm.
    EXPECT_EQ(parse_command("Hey Loquanta, copy!", " Hey Loquanta "), keys("ctrl+c"));
    // A longer word that merely begins with the command word does not count as it.
    EXPECT_EQ(parse_command("hey loquantas copy", "hey loquanta"), std::nullopt);
    // A command word holding characters that normalisation removes never matches.
    EXPECT_EQ(parse_command("computer, copy", "computer,"), std::nullopt);
    EXPECT_EQ(parse_command("copy", "", true), std::nullopt);
    EXPECT_EQ(parse_command("copy", "", false), keys("ctrl+c"));
}

// The thirty-digit number fits no built-in integer type, so it must end at the limit instead of
// throwing during conversion. At the low end 0 becomes 1, and leading zeros are harmless: 007 is
// 7. The rows also bound MAX_KEY_REPEAT: 99 must pass unchanged and 500 must be cut, so a limit
// outside 99 to 500 fails here.
TEST(CommandGrammar, RepeatCountsAreClampedAndNeverThrow) {
    check({
        {"backspace 99999", false, keys("backspace", MAX_KEY_REPEAT)},
        {"backspace 123456789012345678901234567890", false, keys("backspace", MAX_KEY_REPEAT)},
        {"delete 500 words", false, keys("ctrl+backspace", MAX_KEY_REPEAT)},
        {"go right 1000", false, keys("right", MAX_KEY_REPEAT)},
        {"delete ninety nine characters", false, keys("backspace", 99)},
        {"backspace 0", false, keys("backspace", 1)},
        {"backspace 007", false, keys("backspace", 7)},
    });
}

// What follows the key word decides. "delete the word really" names a target and yields no action,
// whereas "please", "before" or a count such as "three times" after "word" still leaves
// ctrl+backspace. A wrong match here would press a key on the user's text instead of leaving the
// instruction alone.
TEST(CommandGrammar, InstructionsForTheAiAreNotTakenForKeys) {
    check({
        // Naming the word to delete asks for an edit, not Ctrl+Backspace or Delete.
        {"remove the word dog", false, std::nullopt},
        {"delete the word really", false, std::nullopt},
        {"computer remove the words very and really", true, std::nullopt},
        {"delete the last word", false, keys("ctrl+backspace")},
        {"delete the word", false, keys("ctrl+backspace")},
        {"delete two words please", false, keys("ctrl+backspace", 2)},
        {"delete word three times", false, keys("ctrl+backspace", 3)},
        {"delete the word before", false, keys("ctrl+backspace")},
        // "return" with an object is a verb: no Enter over the selection.
        {"return only the first sentence", false, std::nullopt},
        {"make it return true", false, std::nullopt},
        {"return the text in capitals and submit", false, std::nullopt},
        {"return", false, keys("enter")},
        {"press return", false, keys("enter")},
        {"hit the return key", false, keys("enter")},
        {"return please", false, keys("enter")},
        {"I want to hit return", false, keys("enter")},
        // Ordinary instructions without key words stay instructions.
        {"make this more formal", false, std::nullopt},
        {"translate this into French", false, std::nullopt},
    });
}

TEST(CommandGrammar, Normalisation) {
    // The literal is split after \xB1 because a hex escape takes in as many hex digits as follow,
    // and the "a" of "and" is one. Bytes outside ASCII vanish, and runs of spaces and punctuation
    // shrink to one space with none at the ends.
    EXPECT_EQ(normalize_command_text("  Hello,  WORLD!! \xC3\xB1" "and\xC3\xBA\t"), "hello world and");
    // The plus sign becomes a space rather than disappearing, so a written shortcut splits into
    // the same words as a spoken one.
    EXPECT_EQ(normalize_command_text("ctrl+shift+T"), "ctrl shift t");
    EXPECT_EQ(normalize_command_text("\xE2\x80\x94"), "");
}

// The first number found wins, and only a ten followed by a unit is added up: "twenty one" is 20 +
// 1 = 21, but "for twenty" stops at 4. The sound-alikes "to" and "for" count as 2 and 4, while "a"
// is no number, which leaves the count to the caller.
TEST(CommandGrammar, SpokenNumbers) {
    using W = std::vector<std::string>;
    EXPECT_EQ(extract_number(W{"twenty", "one"}), 21);
    EXPECT_EQ(extract_number(W{"delete", "a", "word"}), std::nullopt);
    EXPECT_EQ(extract_number(W{"move", "to", "the", "left"}), 2);
    EXPECT_EQ(extract_number(W{"forty", "times"}), 40);
    EXPECT_EQ(extract_number(W{"nineteen"}), 19);
    EXPECT_EQ(extract_number(W{"for", "twenty"}), 4);
    EXPECT_EQ(extract_number(W{"x", "12"}), 12);
    EXPECT_EQ(extract_number(W{}), std::nullopt);
}

// The count appears only in the repeated case, as " x3"; a single press shows the bare spec.
TEST(CommandGrammar, Describe) {
    EXPECT_EQ(describe(std::nullopt), "?");
    EXPECT_EQ(describe(keys("backspace")), "backspace");
    EXPECT_EQ(describe(keys("backspace", 3)), "backspace x3");
    KeyAction text;
    text.type = "text";
    text.spec = "x";
    EXPECT_EQ(describe(text), "?");
}

TEST(CommandGrammar, ExecutionPressesThroughTheTyper) {
    RecordingTyper typer;
    EXPECT_TRUE(execute_command(parse_command("computer backspace five"), &typer));
    EXPECT_TRUE(execute_command(parse_command("control shift t", "computer", false), &typer));
    // Built without the parser, so the clamping seen below has to happen in execute_command
    // itself.
    KeyAction odd;
    odd.spec = "enter";
    odd.count = 0;  // built by hand: still one press, never none or negative
    EXPECT_TRUE(execute_command(odd, &typer));
    odd.count = 1'000'000;
    EXPECT_TRUE(execute_command(odd, &typer));
    EXPECT_EQ(typer.presses, (std::vector<std::pair<std::string, int>>{
                                 {"backspace", 5}, {"ctrl+shift+t", 1}, {"enter", 1}, {"enter", MAX_KEY_REPEAT}}));
    EXPECT_TRUE(typer.typed.empty());

    // Nothing to do: no action, another type, or a platform without a Typer.
    EXPECT_FALSE(execute_command(std::nullopt, &typer));
    odd.type = "text";
    EXPECT_FALSE(execute_command(odd, &typer));
    EXPECT_FALSE(execute_command(keys("ctrl+a"), nullptr));
    // Still the four presses from before, which proves that the three refused calls pressed
    // nothing as well as returning false.
    EXPECT_EQ(typer.presses.size(), 4u);

    // A failing Typer is the caller's to report.
    typer.fail = true;
    // The exception passes through instead of becoming false, so a caller can tell a broken
    // keyboard from an utterance with nothing to press.
    EXPECT_THROW(execute_command(keys("ctrl+a"), &typer), std::runtime_error);
}
