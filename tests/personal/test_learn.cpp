#include "personal/learn.hpp"
#include "personal/token_guard.hpp"

#include "core/constants.hpp"
#include "support/scratch_dir.hpp"
#include "util/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace loquanta;
using namespace loquanta::personal;
using test::read_text;
using test::write_text;
namespace fs = std::filesystem;

namespace {

Json rule(std::string from, std::string to, std::string mode = "force") {
    return Json{{"from", from}, {"to", to}, {"case", mode}, {"whole_word", true}, {"enabled", true}, {"hits", 1}};
}

Json vocab_entry(double score, double last) { return Json{{"score", score}, {"last", last}}; }

}  // namespace

// The worked examples: what one edit teaches.
TEST(Derive, ExamplesOfWhatAnEditTeaches) {
    struct Case {
        const char* original;
        const char* edited;
        Json rules;
        std::vector<std::string> terms;
    };
    const Case cases[] = {
        {"meet me at acme corp tomorrow", "meet me at Acme Corp tomorrow", Json::array({rule("acme corp", "Acme Corp")}),
         {"Acme Corp"}},
        {"the cat", "The cat", Json::array(), {}},
        {"talk to john about it", "talk to John about it", Json::array(), {"John"}},
        {"hello world", "hello world.", Json::array(), {}},
        {"i recieve mail", "I receive mail", Json::array({rule("i recieve", "I receive", "preserve")}), {}},
        {"we use hvac daily", "we use HVAC daily", Json::array({rule("hvac", "HVAC")}), {"HVAC"}},
        {"read the ebook now", "read the eBook now", Json::array({rule("ebook", "eBook")}), {}},
        // Five tokens replaced by five: too long to be a rule.
        {"x a b c d e y", "x v w q r s y", Json::array(), {}},
        // "from" with a number, a URL, an e-mail address or an underscore: deny-listed.
        {"call 555 now", "call five now", Json::array(), {}},
        {"see foo.com/x here", "see bar here", Json::array(), {}},
        {"mail a@b.c today", "mail Bob today", Json::array(), {"Bob"}},
        {"use my_var here", "use myVar here", Json::array(), {}},
        // A single character is never a rule; a sentence-start capital is no term.
        {"x y z", "x q z", Json::array(), {}},
        {"ok. acme rocks", "ok. Acme rocks", Json::array(), {}},
        // The same correction twice in one edit gives two (equal) rules.
        {"teh cat and teh dog", "the cat and the dog",
         Json::array({rule("teh", "the", "preserve"), rule("teh", "the", "preserve")}), {}},
        // An empty edit teaches nothing.
        {"some words", "   ", Json::array(), {}},
    };
    for (const auto& c : cases) {
        const LearnResult r = derive(c.original, c.edited);
        EXPECT_EQ(r.corrections, c.rules) << c.original << " -> " << c.edited;
        EXPECT_EQ(r.terms, c.terms) << c.original << " -> " << c.edited;
    }
}

TEST(Derive, CaseModeAndTermFinding) {
    EXPECT_EQ(_infer_case_mode("acme corp", "Acme Corp"), "force");
    EXPECT_EQ(_infer_case_mode("hvac", "HVAC"), "force");
    EXPECT_EQ(_infer_case_mode("john", "John"), "skip");
    EXPECT_EQ(_infer_case_mode("recieve", "receive"), "preserve");
    EXPECT_EQ(_infer_case_mode(" ", "x"), "skip");

    // Multi-word runs and inner capitals always count; lone words only in mid-sentence.
    EXPECT_EQ(_find_terms("We then met Anna Maria at McDonalds. Later the Team left"),
              (std::vector<std::string>{"Anna Maria", "McDonalds", "Team"}));
    EXPECT_EQ(_find_terms("Hello there! Zurich is nice? Bern"), std::vector<std::string>{});
    EXPECT_EQ(_find_terms("Then I left"), std::vector<std::string>{"Then I"});  // a run of capitalised words
    EXPECT_EQ(_find_terms("ask The boss and Émile"), std::vector<std::string>{});  // stop word; É is not A-Z
    EXPECT_EQ(_find_terms("we met O'Brien and Jean-Luc"), (std::vector<std::string>{"O'Brien", "Jean-Luc"}));
}

TEST(Guard, TokensThatAreNeverRewritten) {
    const std::pair<const char*, bool> cases[] = {
        {"", false},           {"hello", false},     {"hello,", false},   {"brb.", false},    {"a.m.", false},
        {"12345", true},       {"٣٤", true},          {"http://x", true},  {"me@x", true},     {"C:\\dir", true},
        {"site.io/docs", true}, {"hvac.io", true},   {"file.c", false},   {"my_var", true},   {"(brb)", true},
        {"x=1", true},         {"mp3", true},        {"3d", true},        {"e.g.", false},    {"<b>", true},
        {"/tmp/sig/x", true},  {"~/notes", true},    {"../up", true},     {"./run", true},    {"and/or", false},
    };
    for (const auto& [token, guarded] : cases) EXPECT_EQ(_token_is_guarded(token), guarded) << token;

    const std::string text = "see hvac.io/docs now";
    EXPECT_EQ(_enclosing_token(text, 4, 8), "hvac.io/docs");
    EXPECT_EQ(_enclosing_token("a  b c", 3, 6), "b c");
    EXPECT_EQ(_enclosing_token("x\xC2\xA0" "ab\xE2\x80\x83y", 3, 4), "ab");  // no-break space, em space
}

TEST(ApplyCorrections, RulesAndTheirCaseModes) {
    const Json rules = Json::array({rule("acme corp", "Acme Corp"), rule("i recieve", "I receive", "preserve"),
                                    rule("hvac", "HVAC"), rule("teh", "the", "preserve"),
                                    rule("Foo", "bar", "exact"), rule("grusse", "grüße", "preserve")});
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"ACME CORP rocks", "Acme Corp rocks"},
        {"i recieve it", "i receive it"},
        {"I recieve it", "I receive it"},  // first capital, rest lower: capitalise "to"
        {"I Recieve it", "I receive it"},  // no pattern: "to" as stored
        {"GRUSSE", "GRÜSSE"},             // full upper-case mapping of "ß"
        {"TEH END", "THE END"},
        {"Teh end", "The end"},
        {"tEh end", "the end"},  // mixed case: "to" as stored
        {"hvac.io/docs and hvac=on but hvac", "hvac.io/docs and hvac=on but HVAC"},
        {"hvacs o'hvac hvac's", "hvacs o'hvac hvac's"},
        {"(hvac) hvac, hvac.", "(hvac) HVAC, HVAC."},
        {"Foo foo FOO", "bar foo FOO"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(apply_corrections(c.in, rules), c.out) << c.in;
}

TEST(ApplyCorrections, LongestFirstDisabledAndBrokenRules) {
    Json rules = Json::array({rule("teh", "tea", "preserve"), rule("teh cat", "the cat", "preserve")});
    EXPECT_EQ(apply_corrections("teh cat teh", rules), "the cat tea");

    rules = Json::array({
        Json{{"from", "cat"}, {"to", "dog"}, {"enabled", false}},
        Json{{"from", "cow"}, {"to", "ox"}},                           // defaults: force, whole word, enabled
        Json{{"from", "pig"}, {"to", "hog"}, {"whole_word", false}},  // plain substring
        Json{{"from", "ant"}},                                         // no "to": skipped
        Json{{"from", 5}, {"to", "x"}},
        "not a rule",
        Json{{"from", ""}, {"to", "x"}},
        Json{{"from", "elk"}, {"to", "moose $1 \\0"}},  // replacement is literal
    });
    EXPECT_EQ(apply_corrections("cat cow piggy ant elk", rules), "cat ox hoggy ant moose $1 \\0");
    EXPECT_EQ(apply_corrections("cat", Json::array()), "cat");
    EXPECT_EQ(apply_corrections("cat", Json::object()), "cat");
    // Invalid UTF-8 in the text or in a rule never throws.
    EXPECT_EQ(apply_corrections("cow \xFF cow", rules), "ox \xFF ox");
    EXPECT_EQ(apply_corrections("cow", Json::array({Json{{"from", "\xFF"}, {"to", "x"}}, rule("cow", "ox")})), "ox");
}

TEST(Vocabulary, TopTermsHotwordsAndPrompt) {
    Json vocab = Json::object();
    vocab["old"] = vocab_entry(3.0, 100.0);
    vocab["HVAC"] = vocab_entry(6.0, 50.0);
    vocab["new"] = vocab_entry(3.0, 200.0);
    vocab["Acme Corp"] = vocab_entry(9.0, 10.0);
    vocab["tie"] = vocab_entry(3.0, 100.0);
    vocab["junk"] = "not an object";  // counts as score 0
    EXPECT_EQ(top_terms(vocab), (std::vector<std::string>{"Acme Corp", "HVAC", "new", "old", "tie", "junk"}));
    EXPECT_EQ(top_terms(vocab, 2), (std::vector<std::string>{"Acme Corp", "HVAC"}));
    EXPECT_EQ(build_hotwords(vocab, 3), "Acme Corp HVAC new");
    EXPECT_EQ(build_prompt_terms(vocab, 1), std::vector<std::string>{"Acme Corp"});

    const std::string base = "Hello. This is a dictation. Add commas, periods, and proper capitalization.";
    EXPECT_EQ(augmented_prompt(base, vocab, 2), base + " Vocabulary: Acme Corp, HVAC.");
    EXPECT_EQ(augmented_prompt(std::nullopt, vocab, 1), "Vocabulary: Acme Corp.");
    EXPECT_EQ(build_hotwords(Json::object()), "");
    EXPECT_EQ(augmented_prompt(base, Json::object()), base);
    EXPECT_EQ(augmented_prompt(std::string(), Json::object()), std::nullopt);
    EXPECT_EQ(augmented_prompt(std::nullopt, Json::object()), std::nullopt);

    // A score that is no number spoils the ranking; NaN only sinks to the bottom.
    vocab["bad"] = Json{{"score", "lots"}};
    EXPECT_TRUE(top_terms(vocab).empty());
    vocab["bad"] = Json{{"score", "12"}};
    EXPECT_EQ(top_terms(vocab, 1), std::vector<std::string>{"bad"});
    vocab["bad"] = Json{{"score", std::nan("")}};
    EXPECT_EQ(top_terms(vocab).back(), "bad");
}

TEST(Learn, StoresRulesAndTermsAndCountsHits) {
    test::ScratchDataDir data;
    LearnResult r = learn("meet me at acme corp tomorrow", "meet me at Acme Corp tomorrow");
    ASSERT_EQ(r.corrections.size(), 1u);
    EXPECT_EQ(r.terms, std::vector<std::string>{"Acme Corp"});

    const Json rules = load_corrections();
    EXPECT_EQ(rules, Json::array({rule("acme corp", "Acme Corp")}));
    EXPECT_EQ(read_text(core::CORRECTIONS_PATH()),
              "[\n  {\n    \"from\": \"acme corp\",\n    \"to\": \"Acme Corp\",\n    \"case\": \"force\",\n"
              "    \"whole_word\": true,\n    \"enabled\": true,\n    \"hits\": 1\n  }\n]");
    Json vocab = load_vocab();
    ASSERT_TRUE(vocab.contains("Acme Corp"));
    EXPECT_DOUBLE_EQ(vocab["Acme Corp"]["score"].get<double>(), 3.0);
    EXPECT_FALSE(fs::exists(core::CORRECTIONS_PATH().string() + ".tmp"));

    // The learned data changes what recognition is biased with and what gets pasted.
    EXPECT_EQ(build_hotwords(vocab), "Acme Corp");
    EXPECT_EQ(augmented_prompt(std::string("Base."), vocab), "Base. Vocabulary: Acme Corp.");
    EXPECT_EQ(apply_corrections("ACME CORP rocks", rules), "Acme Corp rocks");

    // Twice in one edit: hits 2 for a new rule; learning it again adds one per occurrence.
    learn("teh cat and teh dog", "the cat and the dog");
    learn("teh end", "the end");
    const Json stored = load_corrections();
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1]["from"], "teh");
    EXPECT_EQ(stored[1]["hits"], 3);

    learn("meet ACME CORP", "meet Acme Corp");  // same rule by lower-cased "from"
    EXPECT_EQ(load_corrections()[0]["hits"], 2);
    vocab = load_vocab();
    EXPECT_DOUBLE_EQ(vocab["Acme Corp"]["score"].get<double>(), 6.0);

    // A disabled rule stays disabled while it gains hits.
    Json edited = load_corrections();
    edited[0]["enabled"] = false;
    edited[0].erase("hits");
    write_text(core::CORRECTIONS_PATH(), edited.dump());
    learn("at acme corp", "at Acme Corp");
    EXPECT_EQ(load_corrections()[0]["enabled"], false);
    EXPECT_EQ(load_corrections()[0]["hits"], 2);

    EXPECT_TRUE(clear_learned());
    EXPECT_EQ(load_corrections(), Json::array());
    EXPECT_EQ(load_vocab(), Json::object());
}

TEST(Learn, UnusableStoresAreSetAsideNotLost) {
    test::ScratchDataDir data;
    fs::create_directories(core::DATA_DIR());
    const std::pair<fs::path, std::string> files[] = {
        {core::CORRECTIONS_PATH(), "[{\"from\": \"x\", broken"},
        {core::PERSONAL_VOCAB_PATH(), "[\"an array, not an object\"]"},
    };
    for (const auto& [path, text] : files) write_text(path, text);
    EXPECT_EQ(load_corrections(), Json::array());
    EXPECT_EQ(load_vocab(), Json::object());

    LearnResult r = learn("meet acme corp", "meet Acme Corp");
    EXPECT_EQ(r.corrections.size(), 1u);
    for (const auto& [path, text] : files) EXPECT_EQ(read_text(path.string() + ".bak"), text);
    EXPECT_EQ(load_corrections().size(), 1u);
    EXPECT_TRUE(load_vocab().contains("Acme Corp"));

    // A term's hand-edited score that is no number starts afresh.
    write_text(core::PERSONAL_VOCAB_PATH(), R"({"Acme Corp": {"score": "many", "extra": 1}, "Zed": 5})");
    learn("meet acme corp", "meet Acme Corp");
    const Json vocab = load_vocab();
    EXPECT_DOUBLE_EQ(vocab["Acme Corp"]["score"].get<double>(), 3.0);
    EXPECT_EQ(vocab["Acme Corp"]["extra"], 1);
    EXPECT_EQ(vocab["Zed"], 5);
    // Invalid UTF-8 in a store reads as empty.
    write_text(core::CORRECTIONS_PATH(), "[{\"from\": \"\xFF\", \"to\": \"x\"}]");
    EXPECT_EQ(load_corrections(), Json::array());
}

TEST(Learn, NonAsciiIsStoredUnescaped) {
    test::ScratchDataDir data;
    learn("wir treffen muller heute", "wir treffen Müller-Lüdenscheidt heute");
    EXPECT_NE(read_text(core::CORRECTIONS_PATH()).find("Müller-Lüdenscheidt"), std::string::npos);
    EXPECT_EQ(apply_corrections("MULLER", load_corrections()), "Müller-Lüdenscheidt");
}
