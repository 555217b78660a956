// The transcription loop with a controllable fake network: segment splitting,
// prompts, suppression list, temperature fallback and the no-speech skip as
// tables, long audio over several windows, prompt resets, and the time map
// of the voice-activity filter.

#include "asr/model_folder.hpp"
#include "asr/transcribe.hpp"
#include "support/test_models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace loquanta::asr {
namespace {

const WhisperModelFolder& micro() {
    static const WhisperModelFolder folder = read_whisper_folder(test::test_model({.size = "micro", .seed = 2}));
    return folder;
}

TranscribeContext context() {
    TranscribeContext c;
    c.tokenizer = &micro().tokenizer;
    c.special = micro().special;
    c.suppress_ids_begin = micro().config.suppress_ids_begin;
    c.lang_ids = micro().config.lang_ids;
    return c;
}

std::vector<std::int32_t> text(const std::string& s) { return micro().tokenizer.encode(s); }
std::int32_t ts(int index) { return micro().special.timestamp_begin + index; }

// A result whose average log-prob (as the loop recovers it) is `avg_logprob`.
GenerateResult result(std::vector<std::int32_t> tokens, float avg_logprob, float no_speech = 0.0f) {
    GenerateResult r;
    const double n = static_cast<double>(tokens.size());
    r.score = static_cast<float>(avg_logprob * (n + 1.0) / n);
    r.tokens = std::move(tokens);
    r.no_speech_prob = no_speech;
    return r;
}

std::vector<std::int32_t> concat(std::initializer_list<std::vector<std::int32_t>> parts) {
    std::vector<std::int32_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

class FakeWindows final : public WindowModel {
public:
    using Script = std::function<GenerateResult(int window, const GenerateOptions& options)>;
    explicit FakeWindows(Script script) : script_(std::move(script)) {}

    void encode(const std::vector<float>& window) override {
        ++encodes;
        first_values.push_back(window.empty() ? 0.0f : window[0]);
        widths.push_back(static_cast<int>(window.size() / 80));
    }
    std::vector<float> first_step_logits(std::span<const std::int32_t> ids) override {
        std::vector<float> out(ids.size(), 0.0f);
        for (std::size_t i = 0; i < out.size() && i < language_logits.size(); ++i) out[i] = language_logits[i];
        return out;
    }
    GenerateResult generate(std::span<const std::int32_t> prompt, const GenerateOptions& options) override {
        prompts.emplace_back(prompt.begin(), prompt.end());
        temperatures.push_back(options.sampling_temperature);
        return script_(encodes - 1, options);
    }

    int encodes = 0;
    std::vector<float> first_values;  // feature (0, seek) of each encoded window
    std::vector<int> widths;          // frames of each encoded window
    std::vector<std::vector<std::int32_t>> prompts;
    std::vector<float> temperatures;
    std::vector<float> language_logits;

private:
    Script script_;
};

// Features whose value at mel 0 is the frame index, so windows can be identified.
LogMel features(int content_frames) {
    LogMel f;
    f.n_mels = 80;
    f.frames = content_frames + 1;
    f.values.assign(static_cast<std::size_t>(f.n_mels) * f.frames, 0.0f);
    for (int t = 0; t < f.frames; ++t) f.values[static_cast<std::size_t>(t)] = static_cast<float>(t);
    return f;
}

std::vector<std::int32_t> sot_sequence() {
    const SpecialTokens& s = micro().special;
    return {s.sot, *s.language_id("en"), s.transcribe};
}

// ------------------------------------------------------------ pure helpers

TEST(CompressionRatio, MatchesPythonZlib) {
    // len(b) / len(zlib.compress(b)) as Python computes it.
    const std::vector<std::pair<std::string, double>> cases = {
        {"", 0.0},
        {"a", 1.0 / 9.0},
        {"Hello world.", 0.6},
        {"And so my fellow Americans, ask not what your country can do for you, ask what you can do for your country.",
         107.0 / 79.0},
        {"the the the the the the the the the the the the the the the the the the the the", 79.0 / 15.0},
        {"Gr\u00fc\u00dfe aus K\u00f6ln \u2014 \u6771\u4eac \U0001F389", 0.75},
    };
    for (const auto& [t, expected] : cases) EXPECT_DOUBLE_EQ(compression_ratio(t), expected) << t;
}

TEST(SplitSegments, Table) {
    struct Case {
        const char* name;
        std::vector<std::int32_t> tokens;
        int seek;
        int size;
        std::vector<std::tuple<double, double, std::size_t>> segments;  // start, end, token count
        int next_seek;
    };
    const std::vector<Case> cases = {
        {"pairs and a single timestamp ending", {ts(0), 100, 101, ts(50), ts(50), 102, ts(100)}, 0, 3000,
         {{0.0, 1.0, 4}, {1.0, 2.0, 3}}, 3000},
        {"pairs, unfinished tail resumes at the last pair", {ts(0), 100, ts(50), ts(50), 101}, 0, 3000,
         {{0.0, 1.0, 3}}, 100},
        {"no pair: one segment up to the last timestamp", {ts(0), 100, 101, ts(60)}, 3000, 3000,
         {{30.0, 31.2, 4}}, 6000},
        {"no timestamps: the whole window", {100, 101}, 6000, 1234, {{60.0, 72.34, 2}}, 7234},
        {"only the first timestamp: the whole window", {ts(0), 100}, 0, 500, {{0.0, 5.0, 2}}, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SplitResult r = split_segments(c.tokens, c.seek, c.size, c.seek * 0.01, c.size * 0.01,
                                             micro().special.timestamp_begin, 2, 0.02);
        ASSERT_EQ(r.segments.size(), c.segments.size());
        for (std::size_t i = 0; i < c.segments.size(); ++i) {
            EXPECT_NEAR(r.segments[i].start, std::get<0>(c.segments[i]), 1e-9);
            EXPECT_NEAR(r.segments[i].end, std::get<1>(c.segments[i]), 1e-9);
            EXPECT_EQ(r.segments[i].tokens.size(), std::get<2>(c.segments[i]));
            EXPECT_EQ(r.segments[i].seek, c.seek);
        }
        EXPECT_EQ(r.seek, c.next_seek);
    }
}

TEST(BuildPrompt, TokensComeInTheReferenceOrder) {
    const TranscribeContext c = context();
    const SpecialTokens& s = c.special;
    const std::vector<std::int32_t> sot = sot_sequence();
    const std::vector<std::int32_t> previous = text(" earlier words");
    // Hotwords before previous text, both after <|startofprev|>.
    EXPECT_EQ(build_prompt(c, sot, previous, false, std::nullopt, std::string(" Loquanta  ")),
              concat({{s.sot_prev}, text(" Loquanta"), previous, sot}));
    // No previous text and no hotwords: the bare start sequence.
    EXPECT_EQ(build_prompt(c, sot, {}, false, std::nullopt, std::nullopt), sot);
    // Without timestamps and with a prefix: <|notimestamps|> then the prefix, no timestamp token.
    EXPECT_EQ(build_prompt(c, sot, {}, true, std::string("So"), std::string("ignored")),
              concat({sot, {s.no_timestamps}, text(" So")}));
    // With timestamps a prefix follows <|0.00|>; hotwords are dropped when a prefix is given.
    EXPECT_EQ(build_prompt(c, sot, previous, false, std::string("So"), std::string("ignored")),
              concat({{s.sot_prev}, previous, sot, {s.timestamp_begin}, text(" So")}));
    // Only the last 223 previous tokens are kept; special-token text in user input stays plain text.
    const std::vector<std::int32_t> many(300, 1000);
    EXPECT_EQ(build_prompt(c, sot, many, false, std::nullopt, std::nullopt).size(), 1u + 223u + sot.size());
    const std::vector<std::int32_t> injected = build_prompt(c, sot, {}, false, std::nullopt, std::string("<|startoftranscript|>"));
    EXPECT_EQ(std::count(injected.begin(), injected.end(), s.sot), 1);
}

TEST(BuildPrompt, HotwordsAndPreviousTextShareHalfTheDecoderPositions) {
    const TranscribeContext c = context();
    const std::vector<std::int32_t> sot = sot_sequence();
    std::vector<std::int32_t> previous(300);
    for (std::size_t i = 0; i < previous.size(); ++i) previous[i] = static_cast<std::int32_t>(1000 + i);
    std::string long_hotwords;
    for (int i = 0; i < 300; ++i) long_hotwords += " Loquanta";
    struct Case {
        const char* name;
        std::string hotwords;
        std::size_t previous_kept;
    };
    const Case cases[] = {
        {"a few hotwords: the newest previous text fills the rest", " Loquanta", 223 - text(" Loquanta").size()},
        {"hotwords at their own limit leave no room for previous text", long_hotwords, 0},
    };
    for (const auto& c_ : cases) {
        SCOPED_TRACE(c_.name);
        const auto prompt = build_prompt(c, sot, previous, true, std::nullopt, c_.hotwords);
        // <|startofprev|> + 223 + start sequence + <|notimestamps|>: half the 448 positions stay free.
        ASSERT_EQ(prompt.size(), 1u + 223u + sot.size() + 1u);
        const auto kept_end = prompt.end() - static_cast<std::ptrdiff_t>(sot.size() + 1);
        EXPECT_TRUE(std::equal(kept_end - static_cast<std::ptrdiff_t>(c_.previous_kept), kept_end,
                               previous.end() - static_cast<std::ptrdiff_t>(c_.previous_kept)));
    }
}

TEST(SuppressTokens, ExpandsNonSpeechAndAlwaysAddsTheTaskTokens) {
    const TranscribeContext c = context();
    const SpecialTokens& s = c.special;
    const std::vector<std::int32_t> none = expand_suppress_tokens(c, {});
    EXPECT_EQ(none, (std::vector<std::int32_t>{s.sot, s.translate, s.transcribe, s.sot_lm, s.sot_prev, s.no_speech}));
    const std::vector<std::int32_t> defaults = expand_suppress_tokens(c, std::vector<std::int32_t>{-1, 5, 5});
    EXPECT_TRUE(std::is_sorted(defaults.begin(), defaults.end()));
    EXPECT_EQ(std::adjacent_find(defaults.begin(), defaults.end()), defaults.end());
    EXPECT_TRUE(std::binary_search(defaults.begin(), defaults.end(), 5));
    EXPECT_TRUE(std::binary_search(defaults.begin(), defaults.end(), text(" (")[0]));
    EXPECT_GT(defaults.size(), none.size() + 50);
}

TEST(SpeechTimestampsMap, MapsBackAcrossRemovedSilence) {
    // Speech at 1.0-2.0 s and 5.0-6.5 s of the original audio.
    const std::vector<SpeechChunk> chunks = {{16000, 32000}, {80000, 104000}};
    const SpeechTimestampsMap map(chunks, 16000);
    EXPECT_DOUBLE_EQ(map.original_time(0.0, false), 1.0);
    EXPECT_DOUBLE_EQ(map.original_time(0.5, false), 1.5);
    EXPECT_DOUBLE_EQ(map.original_time(1.0, true), 2.0);   // end of chunk 0 stays in chunk 0
    EXPECT_DOUBLE_EQ(map.original_time(1.0, false), 5.0);  // a start there belongs to chunk 1
    EXPECT_DOUBLE_EQ(map.original_time(2.5, true), 6.5);
    EXPECT_DOUBLE_EQ(map.original_time(9.0, true), 13.0);  // past the end: the last chunk's offset
}

TEST(Round2, RoundsTheBinaryValueHalfToEven) {
    // Python: round(2.675, 2) == 2.67 (binary value below the tie), round(0.125, 2) == 0.12 (exact tie, even).
    EXPECT_DOUBLE_EQ(round2(2.675), 2.67);
    EXPECT_DOUBLE_EQ(round2(0.125), 0.12);
    EXPECT_DOUBLE_EQ(round2(0.375), 0.38);
    EXPECT_DOUBLE_EQ(round2(1.005), 1.0);
    EXPECT_DOUBLE_EQ(round2(-0.125), -0.12);
}

// ------------------------------------------------------------ fallback and skip

struct FallbackCase {
    const char* name;
    std::vector<GenerateResult> attempts;  // per temperature, in order
    float expected_temperature;
    int expected_attempts;
    std::size_t chosen;  // index into attempts
};

TEST(TemperatureFallback, Table) {
    const TranscribeContext c = context();
    const auto good = text(" A perfectly ordinary sentence.");
    const auto other = text(" Another ordinary sentence here.");
    const auto repetitive = text(" the the the the the the the the the the the the the the the the the the the the");
    const std::vector<FallbackCase> cases = {
        {"first temperature is fine", {result(good, -0.3f)}, 0.0f, 1, 0},
        {"low log-prob falls back", {result(good, -1.5f), result(other, -0.4f)}, 0.2f, 2, 1},
        {"repetition falls back", {result(repetitive, -0.1f), result(other, -0.4f)}, 0.2f, 2, 1},
        {"silence is not re-decoded", {result(good, -1.5f, 0.9f)}, 0.0f, 1, 0},
        {"speech-like silence still falls back", {result(good, -1.5f, 0.5f), result(other, -0.2f)}, 0.2f, 2, 1},
        {"all fail: best log-prob below the compression threshold, last temperature",
         {result(good, -1.6f), result(repetitive, -0.1f), result(other, -1.2f), result(good, -1.9f),
          result(other, -1.4f), result(good, -1.7f)},
         1.0f, 6, 2},
        {"all fail on compression: best log-prob of all",
         {result(repetitive, -0.9f), result(repetitive, -0.2f), result(repetitive, -0.5f), result(repetitive, -0.6f),
          result(repetitive, -0.7f), result(repetitive, -0.8f)},
         1.0f, 6, 1},
    };
    for (const FallbackCase& fc : cases) {
        SCOPED_TRACE(fc.name);
        int calls = 0;
        FakeWindows fake([&](int, const GenerateOptions&) { return fc.attempts.at(static_cast<std::size_t>(calls++)); });
        TranscribeOptions options;
        const FallbackResult r = generate_with_fallback(fake, c, sot_sequence(), options, {}, 1);
        EXPECT_FLOAT_EQ(r.temperature, fc.expected_temperature);
        EXPECT_EQ(r.attempts, fc.expected_attempts);
        EXPECT_EQ(r.result.tokens, fc.attempts[fc.chosen].tokens);
        // Temperature 0 decodes with the beams, hotter ones sample best_of hypotheses.
        EXPECT_FLOAT_EQ(fake.temperatures.front(), 0.0f);
        if (fake.temperatures.size() > 1) {
            EXPECT_FLOAT_EQ(fake.temperatures[1], 0.2f);
        }
    }
}

TEST(NoSpeechSkip, Table) {
    struct Case {
        const char* name;
        float no_speech;
        float avg_logprob;
        std::optional<float> threshold;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"silent and unsure: skipped", 0.9f, -1.5f, 0.6f, false},
        {"silent but confident text: kept", 0.9f, -0.5f, 0.6f, true},
        {"speech: kept", 0.2f, -1.5f, 0.6f, true},
        {"no threshold: kept", 0.9f, -1.5f, std::nullopt, true},
    };
    const TranscribeContext c = context();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        FakeWindows fake([&](int, const GenerateOptions&) {
            return result(concat({{ts(0)}, text(" Words"), {ts(100)}}), k.avg_logprob, k.no_speech);
        });
        TranscribeOptions options;
        options.no_speech_threshold = k.threshold;
        options.temperatures = {0.0f};
        const LogMel f = features(500);
        SegmentGenerator generator(fake, c, f, options, sot_sequence());
        const std::optional<Segment> segment = generator.next();
        EXPECT_EQ(segment.has_value(), k.kept);
        EXPECT_FALSE(generator.next().has_value());
        EXPECT_EQ(fake.encodes, 1);
    }
}

// ------------------------------------------------------------ the window loop

TEST(WindowLoop, LongAudioCrossesWindowsWithCorrectTimes) {
    const TranscribeContext c = context();
    const auto a = text(" Alpha"), b = text(" Bravo"), cc = text(" Charlie"), d = text(" Delta"), e = text(" Echo"),
               f = text(" Foxtrot");
    const std::vector<std::vector<std::int32_t>> windows = {
        concat({{ts(0)}, a, {ts(250), ts(250)}, b, {ts(1400)}}),  // two segments, window done
        concat({{ts(0)}, cc, {ts(500), ts(600)}, d}),            // unfinished tail: resume at 10.0 s
        concat({{ts(0)}, e, {ts(1000)}}),                         // one segment up to its timestamp
        concat({{ts(0)}, f}),                                      // last, short window
    };
    FakeWindows fake([&](int window, const GenerateOptions&) { return result(windows.at(static_cast<std::size_t>(window)), -0.2f); });
    TranscribeOptions options;
    options.initial_prompt = "Glossary";
    const LogMel feats = features(7500);  // 75 s
    SegmentGenerator generator(fake, c, feats, options, sot_sequence());
    std::vector<Segment> segments;
    while (auto s = generator.next()) segments.push_back(*s);

    struct Expected {
        double start, end;
        int seek;
        std::string text;
    };
    const std::vector<Expected> expected = {
        {0.0, 5.0, 0, " Alpha"}, {5.0, 28.0, 0, " Bravo"}, {30.0, 40.0, 3000, " Charlie"},
        {40.0, 60.0, 4000, " Echo"}, {70.0, 75.0, 7000, " Foxtrot"}};
    ASSERT_EQ(segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(segments[i].id, static_cast<int>(i + 1));
        EXPECT_NEAR(segments[i].start, expected[i].start, 1e-9);
        EXPECT_NEAR(segments[i].end, expected[i].end, 1e-9);
        EXPECT_EQ(segments[i].seek, expected[i].seek);
        EXPECT_EQ(segments[i].text, expected[i].text);
    }
    // Windows started at frames 0, 3000, 4000 and 7000.
    EXPECT_EQ(fake.first_values, (std::vector<float>{0.0f, 3000.0f, 4000.0f, 7000.0f}));
    // Conditioned on previous text: the initial prompt first, then the text so far.
    const SpecialTokens& s = c.special;
    EXPECT_EQ(fake.prompts[0], concat({{s.sot_prev}, text(" Glossary"), sot_sequence()}));
    EXPECT_EQ(fake.prompts[1], concat({{s.sot_prev}, text(" Glossary"), windows[0], sot_sequence()}));
    EXPECT_EQ(generator.times().windows, 4);
}

TEST(WindowLoop, PromptResetsWithoutConditioningAndAfterHotDecodes) {
    const TranscribeContext c = context();
    const SpecialTokens& s = c.special;
    const auto words = concat({{ts(0)}, text(" Words"), {ts(1500)}});
    {
        SCOPED_TRACE("condition_on_previous_text false: the initial prompt serves the first window only");
        FakeWindows fake([&](int, const GenerateOptions&) { return result(words, -0.2f); });
        TranscribeOptions options;
        options.condition_on_previous_text = false;
        options.initial_prompt = "Glossary";
        const LogMel feats = features(6000);
        SegmentGenerator generator(fake, c, feats, options, sot_sequence());
        while (generator.next()) {
        }
        ASSERT_EQ(fake.prompts.size(), 2u);
        EXPECT_EQ(fake.prompts[0], concat({{s.sot_prev}, text(" Glossary"), sot_sequence()}));
        EXPECT_EQ(fake.prompts[1], sot_sequence());
    }
    {
        SCOPED_TRACE("a skipped first window keeps the initial prompt for the next one");
        FakeWindows fake([&](int window, const GenerateOptions&) {
            return window == 0 ? result(words, -1.5f, 0.95f) : result(words, -0.2f);
        });
        TranscribeOptions options;
        options.condition_on_previous_text = false;
        options.initial_prompt = "Glossary";
        const LogMel feats = features(6000);
        SegmentGenerator generator(fake, c, feats, options, sot_sequence());
        while (generator.next()) {
        }
        ASSERT_EQ(fake.prompts.size(), 2u);
        EXPECT_EQ(fake.prompts[1], concat({{s.sot_prev}, text(" Glossary"), sot_sequence()}));
    }
    {
        SCOPED_TRACE("a window decoded above 0.5 resets the prompt even when conditioning");
        int call = 0;
        FakeWindows fake([&](int window, const GenerateOptions&) {
            ++call;
            // Window 0 needs four attempts (temperatures 0, 0.2, 0.4, 0.6), window 1 one.
            if (window == 0 && call < 4) return result(words, -1.5f);
            return result(words, -0.2f);
        });
        TranscribeOptions options;
        const LogMel feats = features(6000);
        SegmentGenerator generator(fake, c, feats, options, sot_sequence());
        const std::optional<Segment> first = generator.next();
        ASSERT_TRUE(first);
        EXPECT_FLOAT_EQ(first->temperature, 0.6f);
        while (generator.next()) {
        }
        EXPECT_EQ(fake.prompts.back(), sot_sequence());
    }
}

TEST(WindowLoop, EmptyAndBlankSegmentsAreDroppedAndTheLoopAlwaysAdvances) {
    const TranscribeContext c = context();
    // Timestamps that would not move seek (a pair at <|0.00|>) must not loop forever.
    FakeWindows fake([&](int, const GenerateOptions&) { return result({ts(0), ts(0), ts(0)}, -0.2f); });
    TranscribeOptions options;
    options.temperatures = {0.0f};
    const LogMel feats = features(6500);
    SegmentGenerator generator(fake, c, feats, options, sot_sequence());
    EXPECT_FALSE(generator.next().has_value());
    EXPECT_EQ(fake.encodes, 3);
}

// A window encoded as far as its audio goes: the content and the margin,
// rounded up to whole seconds (100 frames), never past the full window.
TEST(ShortenedContext, EncodesTheContentAndTheMarginInWholeSeconds) {
    const TranscribeContext c = context();
    struct Case {
        std::optional<float> margin;
        int content, frames;
    };
    const Case cases[] = {
        {std::nullopt, 250, 3000}, {1.0f, 250, 400}, {1.0f, 300, 400}, {1.0f, 301, 500}, {0.5f, 0, 100},
        {0.0f, 200, 200},          {-2.0f, 150, 200}, {1.0f, 2950, 3000}, {4.0f, 3000, 3000},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(encoded_frames(c, k.margin, k.content), k.frames)
            << "margin " << (k.margin ? *k.margin : -1.0f) << ", content " << k.content;
    }
}

// Full windows stay 30 s; the last, short window is encoded over its frames
// and the margin only; language detection encodes the first window as wide
// as the transcription does, so its encoder output can serve again.
TEST(ShortenedContext, OnlyTheShortWindowsShrink) {
    const TranscribeContext c = context();
    FakeWindows fake([&](int, const GenerateOptions&) { return result(concat({{ts(0)}, text(" Alpha")}), -0.2f); });
    TranscribeOptions options;
    options.audio_context_margin = 1.0f;
    const LogMel long_audio = features(6500);
    SegmentGenerator generator(fake, c, long_audio, options, sot_sequence());
    while (generator.next()) {
    }
    EXPECT_EQ(fake.widths, (std::vector<int>{3000, 3000, 600}));

    const LogMel short_audio = features(420);
    FakeWindows detector([](int, const GenerateOptions&) { return GenerateResult{}; });
    detector.language_logits.assign(c.lang_ids.size(), 0.0f);
    detect_language(detector, c, short_audio, 1, 0.5f, options.audio_context_margin);
    SegmentGenerator short_generator(detector, c, short_audio, options, sot_sequence());
    while (short_generator.next()) {
    }
    EXPECT_EQ(detector.widths, (std::vector<int>{600, 600}));
}

TEST(LanguageDetection, PicksTheMostLikelyLanguage) {
    const TranscribeContext c = context();
    FakeWindows fake([](int, const GenerateOptions&) { return GenerateResult{}; });
    fake.language_logits.assign(c.lang_ids.size(), 0.0f);
    fake.language_logits[2] = 5.0f;  // the third language token
    const LogMel feats = features(100);
    const DetectedLanguage detected = detect_language(fake, c, feats, 1, 0.5f);
    EXPECT_EQ(detected.language, c.special.language_code(c.lang_ids[2]));
    EXPECT_GT(detected.probability, 0.5f);
    ASSERT_EQ(detected.all.size(), c.lang_ids.size());
    EXPECT_EQ(detected.all.front().first, detected.language);
    float total = 0;
    for (const auto& [code, p] : detected.all) total += p;
    EXPECT_NEAR(total, 1.0f, 1e-4f);
}

}  // namespace
}  // namespace loquanta::asr
