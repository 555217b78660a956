/*
 * Pins the tokenizer to known GPT-2 and Whisper ids, and checks that real text, odd bytes and
 * hand-written tokenizer files behave as expected. Most tests share two tokenizers, one
 * multilingual and one English-only, whose special ids differ by one, so those ids are looked up
 * by string. Encoding cuts text into pieces and turns them into ids; decoding joins the bytes of
 * the tokens before it replaces invalid UTF-8, so a character split over several tokens survives.
 * The reader tests build their JSON in memory and expect an Error whose message names the
 * offending part.
 */
#include "asr/error.hpp"
#include "asr/model_folder.hpp"
#include "asr/tokenizer.hpp"
#include "asr/vocabulary.hpp"

#include "support/test_models.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <thread>
#include <vector>

namespace loquanta::asr {
namespace {

const Tokenizer& multilingual() {
    // A function-local static is built once, on first use and under a lock, so every test gets a
    // reference that stays valid and the file is parsed only once.
    static const Tokenizer t = Tokenizer::read_file(test::test_model({}) / "tokenizer.json");
    return t;
}

const Tokenizer& english() {
    // This vocabulary has one ordinary token fewer, so its end-of-text is 50256 where the
    // multilingual one has 50257.
    static const Tokenizer t = Tokenizer::read_file(test::test_model({.english_only = true}) / "tokenizer.json");
    return t;
}

TEST(Tokenizer, RoundTripsRealText) {
    // Some literals are split in two, as in "\x87" "a va", because a hex escape swallows every hex
    // digit that follows and the letter a is one. The last entries look like special tokens but
    // are not complete ones, so they have to come back as plain text; the empty string has to stay
    // empty.
    const char* texts[] = {
        "Hello, world!",
        "  leading and trailing spaces  ",
        "And so my fellow Americans, ask not what your country can do for you.",
        "\xC3\x87" "a va? Tr\xC3\xA8s bien, merci. Gr\xC3\xBC\xC3\x9F" "e aus M\xC3\xBCnchen.",
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88",  // 日本語のテキスト
        "\xE4\xB8\xAD\xE6\x96\x87\xE8\xAF\xAD\xE9\x9F\xB3\xE8\xAF\x86\xE5\x88\xAB",  // 中文语音识别
        "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4 \xEB\xAC\xB8\xEC\x9E\xA5",              // 한국어 문장
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82, \xD0\xBC\xD0\xB8\xD1\x80",   // Привет, мир
        "Emoji \xF0\x9F\x8E\x89\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD and a family \xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7",
        "tabs\tand\nnew\r\nlines\n\n",
        "numbers 3.14159 and 1,000,000 I'm you'll we've",
        "<|notatoken|> <|en|",
        "",
    };
    for (const Tokenizer* t : {&multilingual(), &english()}) {
        for (const char* text : texts) {
            const std::vector<std::int32_t> ids = t->encode(text);
            EXPECT_EQ(t->decode(ids), text);
            for (const std::int32_t id : ids) EXPECT_LT(id, 50257) << text;  // ordinary tokens only
        }
    }
}

TEST(Tokenizer, KnownIds) {
    // GPT-2's vocabulary (the English-only models).
    EXPECT_EQ(english().encode("Hello world"), (std::vector<std::int32_t>{15496, 995}));
    // The leading space belongs to the token, which is why a space and a word give one id here.
    EXPECT_EQ(english().encode(" the"), (std::vector<std::int32_t>{262}));
    // Each ASCII byte is a token of its own, ranked from "!".
    EXPECT_EQ(multilingual().encode("!"), (std::vector<std::int32_t>{0}));
    // GPT-2 ranks the 188 printable bytes first and the remaining ones after them in byte order,
    // so the space, byte 32, gets 188 + 32 = 220.
    EXPECT_EQ(multilingual().encode(" "), (std::vector<std::int32_t>{220}));
    // The symbol suppression list of the published multilingual models.
    const std::vector<std::int32_t> published = {
        1, 2, 7, 8, 9, 10, 14, 25, 26, 27, 28, 29, 31, 58, 59, 60, 61, 62, 63, 90, 91, 92, 93, 359, 503, 522, 542,
        873, 893, 902, 918, 922, 931, 1350, 1853, 1982, 2460, 2627, 3246, 3253, 3268, 3536, 3846, 3961, 4183, 4667,
        6585, 6647, 7273, 9061, 9383, 10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635, 15265, 15618,
        16553, 16604, 18362, 18956, 20075, 21675, 22520, 26130, 26161, 26435, 28279, 29464, 31650, 32302, 32470,
        36865, 42863, 47425, 49870, 50254};
    // The vectors are compared element by element, so the ids must come back in ascending order
    // and without duplicates.
    EXPECT_EQ(non_speech_tokens(multilingual()), published);
}

TEST(Tokenizer, SpecialTokensFoundByString) {
    struct Case {
        const Tokenizer* tokenizer;
        std::int32_t eot, sot, translate, transcribe, sot_lm, sot_prev, no_speech, no_timestamps, ts_begin;
        bool multilingual;
    };
    // The layout is the same in both rows: the 99 language tokens follow sot directly, so
    // translate is sot + 100 (50258 + 100 = 50358, and 50257 + 100 = 50357).
    const Case cases[] = {
        {&multilingual(), 50257, 50258, 50358, 50359, 50360, 50361, 50362, 50363, 50364, true},
        {&english(), 50256, 50257, 50357, 50358, 50359, 50360, 50361, 50362, 50363, false},
    };
    for (const auto& c : cases) {
        const SpecialTokens s = find_special_tokens(*c.tokenizer);
        EXPECT_EQ(s.eot, c.eot);
        EXPECT_EQ(s.sot, c.sot);
        EXPECT_EQ(s.translate, c.translate);
        EXPECT_EQ(s.transcribe, c.transcribe);
        EXPECT_EQ(s.sot_lm, c.sot_lm);
        EXPECT_EQ(s.sot_prev, c.sot_prev);
        EXPECT_EQ(s.no_speech, c.no_speech);
        EXPECT_EQ(s.no_timestamps, c.no_timestamps);
        EXPECT_EQ(s.timestamp_begin, c.ts_begin);
        EXPECT_EQ(s.multilingual, c.multilingual);
        // This has to be an ASSERT, since front() and back() below are undefined on an empty list.
        ASSERT_EQ(s.language_codes.size(), 99u);
        EXPECT_EQ(s.language_codes.front(), "en");
        EXPECT_EQ(s.language_codes.back(), "su");
        // Languages are numbered from sot + 1 in list order, starting with "en"; "de" is the
        // third, so in the multilingual vocabulary it is 50258 + 3 = 50261.
        EXPECT_EQ(s.language_id("de"), c.sot + 3);
        EXPECT_EQ(s.language_code(c.sot + 1), "en");
        EXPECT_EQ(s.language_id("xx"), std::nullopt);
        EXPECT_EQ(c.tokenizer->id_to_token(c.ts_begin), "<|0.00|>");
        // Timestamp tokens are 0.02 s apart, so step 1500 is 30.00 s, the length of a full window.
        EXPECT_EQ(c.tokenizer->id_to_token(c.ts_begin + 1500), "<|30.00|>");
    }
}

TEST(Tokenizer, AgreesWithTheVocabularyFile) {
    const WhisperModelFolder folder = read_whisper_folder(test::test_model({}));
    // With equal sizes the loop below covers both tables completely. An assertion inside the loop
    // ends it at the first mismatch instead of printing thousands.
    ASSERT_EQ(folder.tokenizer.vocab_size(), folder.vocabulary.size());
    for (std::size_t id = 0; id < folder.vocabulary.size(); ++id)
        ASSERT_EQ(folder.tokenizer.id_to_token(static_cast<std::int32_t>(id)), folder.vocabulary.token(static_cast<std::int64_t>(id))) << id;
}

TEST(Tokenizer, MatchesAddedTokensUnlessAskedNotTo) {
    const Tokenizer& t = multilingual();
    const auto hi = t.encode("hi");
    std::vector<std::int32_t> expected = {50257};
    expected.insert(expected.end(), hi.begin(), hi.end());
    expected.push_back(50259);
    EXPECT_EQ(t.encode("<|endoftext|>hi<|en|>"), expected);
    // The second argument turns off the matching of added tokens, so the same characters become
    // several ordinary ids. Decoding cannot tell the difference: both forms yield the same text.
    const auto plain = t.encode("<|endoftext|>hi<|en|>", false);
    for (const std::int32_t id : plain) EXPECT_LT(id, 50257);
    EXPECT_EQ(t.decode(plain), "<|endoftext|>hi<|en|>");
    // Special tokens decode to their own text; unknown ids are skipped.
    EXPECT_EQ(t.decode(std::vector<std::int32_t>{50258, 50259, 50359, -5, 999999}), "<|startoftranscript|><|en|><|transcribe|>");
}

TEST(Tokenizer, DecodeTextDropsSpecialAndTimestampTokens) {
    const Tokenizer& t = multilingual();
    const SpecialTokens s = find_special_tokens(t);
    std::vector<std::int32_t> ids = {s.sot, s.timestamp_begin};
    for (const auto id : t.encode(" Hello there.")) ids.push_back(id);
    // Fifty steps of 0.02 s make this <|1.00|>, so the text sits between two timestamps as it does
    // in a real decode.
    ids.push_back(s.timestamp_begin + 50);
    ids.push_back(s.eot);
    EXPECT_EQ(decode_text(t, s, ids), " Hello there.");
}

TEST(Tokenizer, SplitsLikeTheGpt2Expression) {
    struct Case {
        const char* text;
        std::vector<std::string> pieces;
    };
    // A run of spaces leaves its last space to the word that follows, so "a  b" gives " " and "
    // b". A newline cannot join a word that way, so "\n\n" before y splits into two pieces.
    // Whitespace at the end of the text stays in one piece.
    const Case cases[] = {
        {"Hello world", {"Hello", " world"}},
        {"I'm here, aren't you?", {"I", "'m", " here", ",", " aren", "'t", " you", "?"}},
        {"a  b", {"a", " ", " b"}},
        {"x\n\ny", {"x", "\n", "\n", "y"}},
        {"3.14 apples", {"3", ".", "14", " apples"}},
        {"  hello  ", {" ", " hello", "  "}},
        {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", {"caf\xC3\xA9", " \xE6\x97\xA5\xE6\x9C\xAC"}},
        {"--> ok!!", {"-->", " ok", "!!"}},
    };
    for (const auto& c : cases) EXPECT_EQ(multilingual().pre_tokenize(c.text), c.pieces) << c.text;
}

TEST(Tokenizer, InvalidUtf8BecomesReplacementCharacters) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    const std::string fffd = "\xEF\xBF\xBD";
    // A valid beginning of a character that is cut short counts as one error, while a byte that
    // can neither start nor continue a character counts by itself. After ED only 80 to 9F may
    // follow, so in ED A0 80 each of the three bytes gets its own replacement.
    const Case cases[] = {
        {"ok", "ok"},
        {"\xE2\x82", fffd},                           // a character cut short: one replacement
        {"\xE2\x82" "A", fffd + "A"},
        {"\xC0\x80", fffd + fffd},                    // overlong encoding: each byte
        {"\xED\xA0\x80", fffd + fffd + fffd},         // a surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},  // beyond U+10FFFF
        {"\xF0\x9F\x8E", fffd},
        {"\xF0\x9F\x8E\x89", "\xF0\x9F\x8E\x89"},
        {"\xFF" "a\x80", fffd + "a" + fffd},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.bytes), c.text);

    // Tokens holding the first one or two bytes of a three-byte character decode to one U+FFFD.
    const Tokenizer& t = multilingual();
    const auto lead = t.token_to_id(bytes_to_token_text("\xE6"));
    ASSERT_TRUE(lead);
    EXPECT_EQ(t.decode(std::vector<std::int32_t>{*lead}), fffd);
    const auto cont = t.token_to_id(bytes_to_token_text("\x97"));
    ASSERT_TRUE(cont);
    // E6 97 is still an unfinished prefix of one character, hence one replacement and not two.
    // Adding A5 completes it, which works only because the bytes are joined before they are
    // checked.
    EXPECT_EQ(t.decode(std::vector<std::int32_t>{*lead, *cont}), fffd);
    const auto last = t.token_to_id(bytes_to_token_text("\xA5"));
    EXPECT_EQ(t.decode(std::vector<std::int32_t>{*lead, *cont, *last}), "\xE6\x97\xA5");
    // Invalid input reads as U+FFFD and round-trips as that.
    EXPECT_EQ(t.decode(t.encode("a\xFF" "b")), "a" + fffd + "b");
}

// Tokenizer files written by hand: both merge formats and the checks of the reader.
std::string byte_level_file(const nlohmann::json& merges, const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json vocab = nlohmann::json::object();
    // The reader refuses a vocabulary that lacks a byte, so all 256 are present. Here the id
    // equals the byte value, unlike in GPT-2's ranking, and the merged tokens follow at 256 and
    // 257.
    for (int b = 0; b < 256; ++b) vocab[bytes_to_token_text(std::string(1, static_cast<char>(b)))] = b;
    vocab["ab"] = 256;
    vocab["abc"] = 257;
    nlohmann::json root = {{"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", false}}},
                           {"decoder", {{"type", "ByteLevel"}}},
                           {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
    // update() replaces whole top-level entries, so a pre_tokenizer passed in extra takes the
    // place of the default one instead of blending with it.
    root.update(extra);
    return root.dump();
}

TEST(Tokenizer, ReadsBothMergeFormats) {
    // The explicit array() matters in the second format: a bare brace list of string pairs would
    // turn into a JSON object.
    for (const nlohmann::json& merges : {nlohmann::json::array({"a b", "ab c"}),
                                         nlohmann::json::array({{"a", "b"}, {"ab", "c"}})}) {
        const Tokenizer t = Tokenizer::from_json(byte_level_file(merges), "t.json");
        // "a b" is merged first, giving ab c ab; then "ab c" joins the first two, giving abc ab,
        // which is 257, 256.
        EXPECT_EQ(t.encode("abcab"), (std::vector<std::int32_t>{257, 256}));
        EXPECT_EQ(t.decode(std::vector<std::int32_t>{257, 256}), "abcab");
    }
}

TEST(Tokenizer, RejectsUnsupportedFiles) {
    struct Case {
        const char* what;
        std::string text;
        const char* message;
    };
    const nlohmann::json merges = nlohmann::json::array({"a b"});
    const Case cases[] = {
        {"not JSON", "{", "t.json: invalid JSON"},
        {"a normalizer", byte_level_file(merges, {{"normalizer", {{"type", "NFC"}}}}), "normalizer \"NFC\" is not supported"},
        {"another pre-tokenizer", byte_level_file(merges, {{"pre_tokenizer", {{"type", "Whitespace"}}}}),
         "pre_tokenizer must be ByteLevel, found \"Whitespace\""},
        {"a merge outside the vocabulary", byte_level_file(nlohmann::json::array({"a x y"})), "model.merges[0]"},
        {"a merge of unknown tokens", byte_level_file(nlohmann::json::array({"abc abc"})),
         "model.merges[0] uses a token outside model.vocab"},
        {"no model", "{\"model\": 3}", "missing \"model\" object"},
        {"another model", R"({"model": {"type": "WordPiece"}})", "model.type is \"WordPiece\""},
        {"a vocabulary without bytes",
         R"({"pre_tokenizer": {"type": "ByteLevel"}, "model": {"type": "BPE", "vocab": {"a": 0}, "merges": []}})",
         "lacks the token for byte 0"},
    };
    for (const auto& c : cases) {
        try {
            // The next line is reached only if nothing was thrown. An exception of another type is
            // not caught here and fails the test through the framework.
            Tokenizer::from_json(c.text, "t.json");
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
}

TEST(Tokenizer, EncodesFromSeveralThreadsAtOnce) {
    const Tokenizer& t = multilingual();
    const std::string text = "The quick brown fox jumps over the lazy dog. \xE6\x97\xA5\xE6\x9C\xAC";
    // The expected ids are computed before any thread starts, so each thread compares its own
    // encodes with a single-threaded result.
    const auto expected = t.encode(text);
    std::vector<std::thread> threads;
    std::vector<bool> ok(4, false);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            bool all = true;
            for (int k = 0; k < 200; ++k) all = all && t.encode(text) == expected;
            ok[static_cast<std::size_t>(i)] = all;
        });
    for (auto& th : threads) th.join();
    for (const bool b : ok) EXPECT_TRUE(b);
}

}  // namespace
}  // namespace loquanta::asr
