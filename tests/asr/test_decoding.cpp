// Window decoding with a scripted decoder: the timestamp rules as a table,
// greedy and beam search, sampling, suppression, the no-speech probe and
// the length limit.

#include "asr/decoding.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace loquanta::asr {
namespace {

// A small vocabulary laid out like Whisper's: text ids, then the specials, then timestamps.
constexpr std::int32_t kEot = 20, kSot = 21, kLang = 22, kTask = 23, kNoSpeech = 24, kNoTimestamps = 25, kTb = 26;
constexpr std::int32_t kVocab = 32;  // timestamps 26..31 (<|0.00|> .. <|0.10|>)

DecodingTokens tokens() {
    DecodingTokens t;
    t.eot = kEot;
    t.sot = kSot;
    t.no_timestamps = kNoTimestamps;
    t.timestamp_begin = kTb;
    t.no_speech = kNoSpeech;
    return t;
}

// Logits chosen by a script from the tokens a sequence has consumed so far.
using Script = std::function<std::vector<float>(const std::vector<std::int32_t>& consumed)>;

class ScriptedSession final : public DecoderSession {
public:
    explicit ScriptedSession(Script script) : script_(std::move(script)) {}

    void start(int batch) override { rows_.assign(static_cast<std::size_t>(batch), {}); }
    void prefill(std::span<const std::int32_t> t, int logits_row, StorageView& logits) override {
        prefilled.assign(t.begin(), t.end());
        rows_[0].insert(rows_[0].end(), t.begin(), t.end());
        if (logits_row >= 0) {
            const std::vector<std::int32_t> upto(t.begin(), t.begin() + logits_row + 1);
            fill(logits, {script_(upto)});
        }
    }
    void step(std::span<const std::int32_t> t, StorageView& logits) override {
        std::vector<std::vector<float>> out;
        for (std::size_t b = 0; b < rows_.size(); ++b) {
            rows_[b].push_back(t[b]);
            out.push_back(script_(rows_[b]));
        }
        ++steps;
        fill(logits, out);
    }
    void replicate_first() override {
        for (auto& row : rows_) row = rows_[0];
    }
    void reorder(std::span<const int> parents) override {
        const auto old = rows_;
        for (std::size_t b = 0; b < rows_.size(); ++b) rows_[b] = old[static_cast<std::size_t>(parents[b])];
    }
    int max_positions() const override { return 448; }

    std::vector<std::int32_t> prefilled;
    int steps = 0;

private:
    static void fill(StorageView& logits, const std::vector<std::vector<float>>& rows) {
        logits.resize({static_cast<std::int64_t>(rows.size()), kVocab});
        for (std::size_t r = 0; r < rows.size(); ++r) {
            std::copy(rows[r].begin(), rows[r].end(), logits.data<float>() + r * kVocab);
        }
    }
    Script script_;
    std::vector<std::vector<std::int32_t>> rows_;
};

// Logits from probabilities: log p, with unlisted ids nearly impossible.
std::vector<float> from_probs(const std::map<std::int32_t, double>& probs) {
    std::vector<float> out(kVocab, -30.0f);
    for (const auto& [id, p] : probs) out[static_cast<std::size_t>(id)] = static_cast<float>(std::log(p));
    return out;
}

GenerateOptions text_only() {
    GenerateOptions o;
    o.suppress_blank = false;
    return o;
}

// ------------------------------------------------------------ timestamp rules

struct TimestampCase {
    const char* name;
    std::vector<std::int32_t> sampled;
    int step;
    int sample_begin;
    std::vector<float> logits;          // before the rules (empty: all zero)
    std::vector<std::int32_t> allowed;  // ids left enabled afterwards
};

TEST(TimestampRules, Table) {
    const float off = disabled_logit();
    std::vector<float> text_likely(kVocab, 0.0f);
    text_likely[5] = 10.0f;  // one text token far above all timestamps together
    std::vector<float> end_likely(kVocab, 0.0f);
    end_likely[kEot] = 10.0f;
    // One timestamp left, exactly as likely as the best text token: not more likely, so not forced.
    std::vector<float> tie(kVocab, 0.0f);
    tie[5] = tie[28] = 2.0f;
    std::fill(tie.begin() + 29, tie.end(), off);
    // A NaN among the text makes the row's log-sum-exp NaN: nothing compares greater, nothing is forced.
    std::vector<float> text_nan(kVocab, 0.0f);
    text_nan[7] = std::numeric_limits<float>::quiet_NaN();
    const std::vector<TimestampCase> cases = {
        // The first token is a timestamp no later than the initial limit (index 2 -> ids 26..28).
        {"first step", {}, 0, 0, {}, {26, 27, 28}},
        // Two timestamps in a row close a segment: text or end-of-text next (timestamps mass is not checked).
        {"pair closes", {3, 27, 27}, 3, 0, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
        // A single first timestamp counts as a pair with itself.
        {"lone first timestamp", {27}, 1, 0, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24}},
        // After text and a timestamp: end-of-text or a timestamp at least as late.
        {"text then timestamp", {27, 4, 28}, 3, 0, end_likely, {20, 21, 22, 23, 24, 28, 29, 30, 31}},
        // ... and when the timestamps together outweigh end-of-text, a timestamp is forced.
        {"text then timestamp, forced", {27, 4, 28}, 3, 0, {}, {28, 29, 30, 31}},
        // After text, timestamps must increase: mass of the later timestamps beats every text token here.
        {"increasing after text", {27, 4}, 2, 0, {}, {28, 29, 30, 31}},
        // ... unless one text token is more likely than all timestamps together.
        {"text beats timestamps", {27, 4}, 2, 0, text_likely, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 28, 29, 30, 31}},
        {"tie keeps text", {27, 4}, 2, 0, tie, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 28}},
        {"NaN among text", {27, 4}, 2, 0, text_nan, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 28, 29, 30, 31}},
        // With a forced prefix the first sampled step has no timestamp constraint.
        {"after a prefix", {}, 2, 2, {}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 27, 28, 29, 30, 31}},
    };
    for (const TimestampCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> logits = c.logits.empty() ? std::vector<float>(kVocab, 0.0f) : c.logits;
        apply_timestamp_rules(logits.data(), kVocab, c.sampled, c.step, c.sample_begin, tokens(), 2);
        std::vector<std::int32_t> allowed;
        for (std::int32_t i = 0; i < kVocab; ++i) {
            if (logits[static_cast<std::size_t>(i)] != off) allowed.push_back(i);
        }
        EXPECT_EQ(allowed, c.allowed);
    }
}

// ------------------------------------------------------------ generate

TEST(Generate, GreedyStopsAtEndOfTextAndScoresItsLogProb) {
    // sot -> 3 (p .7) -> 4 (p .6) -> eot (p .9)
    ScriptedSession session([](const std::vector<std::int32_t>& c) {
        switch (c.back()) {
            case kNoTimestamps: return from_probs({{3, 0.7}, {5, 0.3}});
            case 3: return from_probs({{4, 0.6}, {6, 0.4}});
            default: return from_probs({{kEot, 0.9}, {7, 0.1}});
        }
    });
    const std::vector<std::int32_t> prompt = {kSot, kLang, kTask, kNoTimestamps};
    const GenerateResult r = generate(session, prompt, tokens(), text_only());
    EXPECT_EQ(r.tokens, (std::vector<std::int32_t>{3, 4}));
    const double cumulative = std::log(0.7) + std::log(0.6) + std::log(0.9);
    EXPECT_NEAR(r.cumulative_logprob, cumulative, 1e-4);
    EXPECT_NEAR(r.score, cumulative / 2.0, 1e-4);
    // The prompt minus its last token ran as one pass; decoding started from <|notimestamps|>.
    EXPECT_EQ(session.prefilled, (std::vector<std::int32_t>{kSot, kLang, kTask}));
}

TEST(Generate, NoSpeechProbabilityComesFromTheStartOfTranscriptPosition) {
    // The <|nospeech|> probability after sot is 0.25; later positions say otherwise.
    Script script = [](const std::vector<std::int32_t>& c) {
        if (c.back() == kSot) return from_probs({{kNoSpeech, 0.25}, {kLang, 0.75}});
        return from_probs({{kEot, 0.5}, {kNoSpeech, 0.5}});
    };
    {
        SCOPED_TRACE("previous text before sot: read in the prompt pass");
        ScriptedSession session(script);
        const std::vector<std::int32_t> prompt = {7, 8, kSot, kLang, kTask, kNoTimestamps};
        EXPECT_NEAR(generate(session, prompt, tokens(), text_only()).no_speech_prob, 0.25, 1e-5);
    }
    {
        SCOPED_TRACE("bare sot (English-only model): read at the first step");
        ScriptedSession session(script);
        const std::vector<std::int32_t> prompt = {kSot};
        GenerateOptions o = text_only();
        o.max_initial_timestamp_index = 5;
        EXPECT_NEAR(generate(session, prompt, tokens(), o).no_speech_prob, 0.25, 1e-5);
        EXPECT_TRUE(session.prefilled.empty());
    }
}

TEST(Generate, SuppressionAppliesEveryStepAndBlankOnlyFirst) {
    // Token 3 is always the favourite; 9 is second. Suppressing 3 everywhere yields 9s;
    // the blank suppression (begin ids {9}) applies to the first sampled step only.
    ScriptedSession session([](const std::vector<std::int32_t>& c) {
        if (c.size() >= 4) return from_probs({{kEot, 0.9}, {3, 0.05}, {9, 0.04}, {10, 0.01}});
        return from_probs({{3, 0.5}, {9, 0.3}, {10, 0.2}});
    });
    GenerateOptions o;
    o.suppress_tokens = {3};
    o.suppress_blank = true;
    o.suppress_ids_begin = {9};
    const std::vector<std::int32_t> prompt = {kSot, kNoTimestamps};
    EXPECT_EQ(generate(session, prompt, tokens(), o).tokens, (std::vector<std::int32_t>{10, 9}));
}

TEST(Generate, BeamSearchFindsTheBetterSequence) {
    // Greedy takes 3 (p .55) and then wanders; 4 (p .45) ends at once with certainty.
    Script script = [](const std::vector<std::int32_t>& c) {
        if (c.back() == kNoTimestamps) return from_probs({{3, 0.55}, {4, 0.45}});
        if (c.back() == 4) return from_probs({{kEot, 0.99}, {5, 0.01}});
        return from_probs({{5, 0.2}, {6, 0.2}, {7, 0.2}, {8, 0.2}, {kEot, 0.2}});
    };
    const std::vector<std::int32_t> prompt = {kSot, kNoTimestamps};
    ScriptedSession greedy_session(script);
    const GenerateResult greedy = generate(greedy_session, prompt, tokens(), text_only());
    EXPECT_EQ(greedy.tokens.front(), 3);
    GenerateOptions o = text_only();
    o.beam_size = 2;
    ScriptedSession beam_session(script);
    const GenerateResult beam = generate(beam_session, prompt, tokens(), o);
    EXPECT_EQ(beam.tokens, (std::vector<std::int32_t>{4}));
    EXPECT_GT(beam.score, greedy.score);
}

TEST(Generate, BeamOfOneEqualsGreedy) {
    // A longer, branching script: the beam implementation with one beam must follow greedy exactly.
    Script script = [](const std::vector<std::int32_t>& c) {
        const std::int32_t last = c.back();
        std::vector<float> logits(kVocab);
        for (std::int32_t i = 0; i < kVocab; ++i) logits[static_cast<std::size_t>(i)] = std::sin(0.7f * static_cast<float>(i * (last + 3) + static_cast<std::int32_t>(c.size())));
        if (c.size() > 12) logits[kEot] = 5.0f;
        return logits;
    };
    const std::vector<std::int32_t> prompt = {kSot, kLang, kTask};
    ScriptedSession a(script);
    ScriptedSession b(script);
    GenerateOptions o;
    o.max_initial_timestamp_index = 5;
    const GenerateResult greedy = generate(a, prompt, tokens(), o);
    o.always_beam_search = true;
    const GenerateResult beam = generate(b, prompt, tokens(), o);
    EXPECT_GT(greedy.tokens.size(), 3u);
    EXPECT_EQ(beam.tokens, greedy.tokens);
    EXPECT_NEAR(beam.score, greedy.score, 1e-5);
}

TEST(Generate, SamplingIsSeededAndReturnsTheBestHypothesis) {
    Script script = [](const std::vector<std::int32_t>& c) {
        if (c.size() > 6) return from_probs({{kEot, 1.0}});
        return from_probs({{3, 0.3}, {4, 0.3}, {5, 0.2}, {6, 0.1}, {kEot, 0.1}});
    };
    const std::vector<std::int32_t> prompt = {kSot, kNoTimestamps};
    GenerateOptions o = text_only();
    o.sampling_temperature = 1.0f;
    o.num_hypotheses = 5;
    o.seed = 42;
    ScriptedSession s1(script), s2(script), s3(script);
    const GenerateResult a = generate(s1, prompt, tokens(), o);
    const GenerateResult b = generate(s2, prompt, tokens(), o);
    EXPECT_EQ(a.tokens, b.tokens);
    EXPECT_FLOAT_EQ(a.score, b.score);
    // Different seeds explore differently; over a few seeds the samples must vary.
    std::map<std::vector<std::int32_t>, int> seen;
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        o.seed = seed;
        ScriptedSession s(script);
        seen[generate(s, prompt, tokens(), o).tokens]++;
    }
    EXPECT_GT(seen.size(), 1u);
    // The returned score is the best normalised score: an empty-looking short
    // sequence ending at once is scored by its end-of-text log-prob.
    EXPECT_LE(a.score, 0.0f);
}

TEST(Generate, APromptThatLeavesNoRoomIsAClearError) {
    ScriptedSession session([](const std::vector<std::int32_t>&) { return from_probs({{kEot, 1.0}}); });
    std::vector<std::int32_t> prompt(447, 7);  // start position 448: nothing left
    prompt.push_back(kSot);
    prompt.push_back(kNoTimestamps);
    try {
        generate(session, prompt, tokens(), text_only());
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("leaves no room"), std::string::npos) << e.what();
    }
    const std::vector<std::int32_t> no_sot = {7, 8};
    EXPECT_THROW(generate(session, no_sot, tokens(), text_only()), Error);
}

TEST(Generate, LengthIsCappedAtHalfTheContext) {
    // A sequence that never ends stops after min(448 / 2, 448 - start) tokens, the last one kept.
    ScriptedSession session([](const std::vector<std::int32_t>&) { return from_probs({{3, 0.9}, {kEot, 0.1}}); });
    const std::vector<std::int32_t> prompt = {kSot, kNoTimestamps};
    const GenerateResult r = generate(session, prompt, tokens(), text_only());
    EXPECT_EQ(r.tokens.size(), 224u);
    std::vector<std::int32_t> long_prompt(300, 7);
    long_prompt.push_back(kSot);
    long_prompt.push_back(kNoTimestamps);
    ScriptedSession session2([](const std::vector<std::int32_t>&) { return from_probs({{3, 0.9}, {kEot, 0.1}}); });
    EXPECT_EQ(generate(session2, long_prompt, tokens(), text_only()).tokens.size(), 448u - 301u);
}

}  // namespace
}  // namespace loquanta::asr
