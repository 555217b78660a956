/*
 * Compares SequenceMatcher with tables of expected results pulled in from
 * sequence_matcher_cases.inc. Word cases and character cases store both inputs as text, while the
 * long cases store only generator settings and rebuild their inputs here. Results are flattened to
 * one string by encode, so a whole opcode list is compared at once. The generators must keep
 * producing the same sequences, or the stored opcodes and ratios no longer belong to the inputs.
 */
#include "util/sequence_matcher.hpp"
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace loquanta::util;

namespace {

struct WordCase {
    const char* before;
    const char* after;
    const char* opcodes;
};

// Recipe for one long case: random_words builds the first sequence from seed, length, vocabulary
// and common_percent, and mutate derives the second with edit_percent. The opcodes and ratio are
// the expected results.
struct RandomCase {
    std::uint32_t seed;
    int length;
    int vocabulary;
    int common_percent;
    int edit_percent;
    bool autojunk;
    const char* opcodes;
    double ratio;
};

// Same shape as WordCase, but the texts are cut into single characters, so that blanks become
// elements that can be junk.
struct CharCase {
    const char* before;
    const char* after;
    const char* opcodes;
};

#include "sequence_matcher_cases.inc"

// Opcodes in the compact form of the tables: "e 0 1 0 1;r 1 2 1 2".
std::string encode(const std::vector<Opcode>& ops) {
    std::string out;
    for (const auto& op : ops) {
        if (!out.empty()) out += ';';
        // The first letter of the tag name stands for the tag; the four bounds follow in the order
        // i1, i2, j1, j2.
        out += op_tag_name(op.tag)[0];
        for (std::size_t v : {op.i1, op.i2, op.j1, op.j2}) out += ' ' + std::to_string(v);
    }
    return out;
}

// Linear congruential step modulo 2^31 that advances the caller's state and returns its upper
// bits, 0 to 32767. From state 1 the new state is 1103527590 and the result 16838.
std::uint32_t next(std::uint32_t& x) {
    x = static_cast<std::uint32_t>((static_cast<std::uint64_t>(x) * 1103515245u + 12345u) % 2147483648u);
    return x >> 16;
}

// The same generators the expected values were made with.
std::vector<std::string> random_words(std::uint32_t seed, int n, int vocab, int common) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        // One draw serves both choices: the last two digits decide on "the", the rest picks the
        // word. With common 30 and vocab 50, 16838 gives 38, not below 30, then 168 % 50 = 18, so
        // "w18".
        const std::uint32_t r = next(seed);
        if (static_cast<int>(r % 100) < common) out.push_back("the");
        else out.push_back("w" + std::to_string((r / 100) % static_cast<std::uint32_t>(vocab)));
    }
    return out;
}

// Makes one draw per input word and gives each kind of edit an equal band. At rate 5, draws 0 to 4
// replace the word, 5 to 9 drop it, 10 to 14 keep it and add "ins", and the rest copy it. About
// three times the rate is edited in total.
std::vector<std::string> mutate(const std::vector<std::string>& words, std::uint32_t seed, int rate) {
    std::vector<std::string> out;
    for (const auto& w : words) {
        const int r = static_cast<int>(next(seed) % 100);
        if (r < rate) {
            // Words from random_words start with "w" or are "the", so a "z" word cannot match
            // anything in the first sequence.
            out.push_back("z" + std::to_string(r));
        } else if (r < rate * 2) {
        } else if (r < rate * 3) {
            out.push_back(w);
            out.push_back("ins");
        } else {
            out.push_back(w);
        }
    }
    return out;
}

std::vector<std::string> chars(std::string_view s) {
    std::vector<std::string> out;
    for (char c : s) out.emplace_back(1, c);
    return out;
}

}  // namespace

TEST(SequenceMatcher, WordOpcodesEqualTheReference) {
    for (const auto& c : kWordCases) {
        SequenceMatcher m(split_whitespace(c.before), split_whitespace(c.after), {}, false);
        EXPECT_EQ(encode(m.get_opcodes()), c.opcodes) << c.before << " -> " << c.after;
    }
}

TEST(SequenceMatcher, LongRandomEditsWithAndWithoutPopularity) {
    for (const auto& c : kRandomCases) {
        const auto a = random_words(c.seed, c.length, c.vocabulary, c.common_percent);
        // The shifted seed starts the edits from a different state than the one that chose the
        // words.
        const auto b = mutate(a, c.seed + 100, c.edit_percent);
        SequenceMatcher m(a, b, {}, c.autojunk);
        EXPECT_EQ(encode(m.get_opcodes()), c.opcodes) << "seed " << c.seed << " autojunk " << c.autojunk;
        EXPECT_DOUBLE_EQ(m.ratio(), c.ratio) << "seed " << c.seed;
    }
}

TEST(SequenceMatcher, JunkElementsOnlyExtendMatches) {
    // Only space and tab are junk.
    const auto blank = [](const std::string& s) { return s == " " || s == "\t"; };
    for (const auto& c : kJunkCases) {
        SequenceMatcher m(chars(c.before), chars(c.after), blank);
        EXPECT_EQ(encode(m.get_opcodes()), c.opcodes) << '"' << c.before << "\" -> \"" << c.after << '"';
    }
    // The documented example: with blanks as junk, " abcd" matches the first "abcd".
    SequenceMatcher m(chars(" abcd"), chars("abcd abcd"), blank);
    EXPECT_EQ(m.find_longest_match(0, 5, 0, 9), (MatchingBlock{1, 0, 4}));
    SequenceMatcher plain(chars(" abcd"), chars("abcd abcd"));
    // Without junk the blank counts like any element, so the longest run is all five elements,
    // found at position 4 of the second text.
    EXPECT_EQ(plain.find_longest_match(0, 5, 0, 9), (MatchingBlock{0, 4, 5}));
}

TEST(SequenceMatcher, MatchingBlocksEndWithSentinelAndRatio) {
    SequenceMatcher m(split_whitespace("a b c d"), split_whitespace("a x c d"), {}, false);
    // The block of length 0 at the two ends (4, 4) closes the list. Three of four words match, so
    // the ratio is 2 * 3 / 8 = 0.75.
    const std::vector<MatchingBlock> expected{{0, 0, 1}, {2, 2, 2}, {4, 4, 0}};
    EXPECT_EQ(m.get_matching_blocks(), expected);
    EXPECT_DOUBLE_EQ(m.ratio(), 0.75);
    SequenceMatcher empty({}, {});
    // Two empty inputs count as equal, where the plain formula would divide zero by zero.
    EXPECT_DOUBLE_EQ(empty.ratio(), 1.0);
    EXPECT_TRUE(empty.get_opcodes().empty());
}
