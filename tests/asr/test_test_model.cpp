// The random model folders are only useful if they behave enough like a
// trained model for the tests that use them: different audio must decode to
// different tokens, greedy decodes must not collapse into one repeated token,
// and the end-of-text push must shorten decodes.

#include "asr/whisper_model.hpp"

#include "support/test_models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace loquanta::asr {
namespace {

// Two different 8 s signals: a gliding harmonic tone and filtered noise bursts.
std::vector<float> signal(int kind) {
    std::vector<float> a(8 * 16000);
    std::uint32_t state = 7;
    double phase = 0, low = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double t = static_cast<double>(i) / 16000;
        if (kind == 0) {
            phase += 2 * M_PI * (120 + 60 * std::sin(t)) / 16000;
            double v = 0;
            for (int h = 1; h <= 6; ++h) v += std::sin(h * phase) / h;
            a[i] = static_cast<float>(0.2 * v);
        } else {
            state = state * 1664525u + 1013904223u;
            low += 0.1 * ((static_cast<double>(state >> 8) / 16777216.0 - 0.5) - low);
            a[i] = static_cast<float>(std::fmod(t, 1.0) < 0.6 ? 3 * low : 0.0);
        }
    }
    return a;
}

std::vector<std::int32_t> decode(const WhisperModel& model, const std::vector<float>& audio) {
    TranscribeOptions o;
    o.beam_size = 1;
    o.temperatures = {0.0f};
    o.language = "en";
    o.condition_on_previous_text = false;
    o.without_timestamps = true;
    o.max_new_tokens = 60;
    o.no_speech_threshold.reset();
    std::vector<std::int32_t> tokens;
    auto [segments, info] = model.transcribe(audio, o);
    for (const Segment& s : segments.all()) tokens.insert(tokens.end(), s.tokens.begin(), s.tokens.end());
    return tokens;
}

TEST(TestModel, DecodesFollowTheAudioWithoutCollapsing) {
    const WhisperModel model(test::test_model({.size = "micro", .seed = 4}), "cpu", "float32");
    const auto a = decode(model, signal(0));
    const auto b = decode(model, signal(1));
    ASSERT_GE(a.size(), 10u);
    ASSERT_GE(b.size(), 10u);
    EXPECT_NE(a, b);
    for (const auto* tokens : {&a, &b}) {
        std::size_t run = 1, longest = 1;
        for (std::size_t i = 1; i < tokens->size(); ++i) {
            run = (*tokens)[i] == (*tokens)[i - 1] ? run + 1 : 1;
            longest = std::max(longest, run);
        }
        EXPECT_LE(longest, 3u) << "a random decode repeats one token";
    }
}

TEST(TestModel, EndOfTextPushShortensDecodes) {
    const WhisperModel plain(test::test_model({.size = "micro", .seed = 4}), "cpu", "float32");
    const WhisperModel pushed(test::test_model({.size = "micro", .seed = 4, .eot_bias = 4.0}), "cpu", "float32");
    const auto audio = signal(0);
    EXPECT_LT(decode(pushed, audio).size(), decode(plain, audio).size());
}

}  // namespace
}  // namespace loquanta::asr
