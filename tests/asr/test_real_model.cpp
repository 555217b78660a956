// The recogniser on the real checkpoint (fetched by the real_whisper_model
// fixture) with its default settings: the known sentence of jfk.flac in
// timed segments, and its language detected. (Dictation's settings on speech,
// silence and noise are tested through the engine, tests/engine.)

#include "asr/whisper_model.hpp"
#include "audio_input.hpp"
#include "support/real_model.hpp"
#include "support/test_models.hpp"

#include <gtest/gtest.h>

#include <map>

namespace loquanta::asr {
namespace {

struct Clip {
    const char* name;
    std::vector<float> audio;
    const char* reference;
};

const std::vector<Clip>& clips() {
    static const std::vector<Clip> set = [] {
        std::vector<Clip> out;
        out.push_back({"jfk", tools::read_audio(test::test_data_dir() / "jfk.flac"), test::kJfkText});
        return out;
    }();
    return set;
}

struct Result {
    TranscriptionInfo info;
    std::vector<Segment> segments;
    std::string text;
};

// Every clip recognised with the default options, once per compute type.
const std::map<std::string, Result>& results(const std::filesystem::path& folder, const std::string& compute_type) {
    static std::map<std::string, std::map<std::string, Result>> cache;
    auto& out = cache[compute_type];
    if (out.empty()) {
        const WhisperModel model(folder, "cpu", compute_type);
        for (const Clip& clip : clips()) {
            auto [stream, info] = model.transcribe(clip.audio);
            Result r{std::move(info), stream.all(), ""};
            for (const Segment& s : r.segments) r.text += s.text;
            out.emplace(clip.name, std::move(r));
        }
    }
    return out;
}

TEST(RealModel, TranscribesJfkWithTimedSegmentsAndItsLanguage) {
    LOQUANTA_REQUIRE_REAL_MODEL(folder);
    for (const char* compute_type : {"float32", "int8"}) {
        SCOPED_TRACE(compute_type);
        const Result& r = results(folder, compute_type).at("jfk");
        EXPECT_EQ(r.info.language, "en");
        EXPECT_GT(r.info.language_probability, 0.5f);
        EXPECT_LE(test::word_error_rate(test::kJfkText, r.text), 0.05) << r.text;
        ASSERT_FALSE(r.segments.empty());
        double previous_end = 0.0;
        for (const Segment& s : r.segments) {
            EXPECT_GE(s.start, previous_end - 1e-6) << s.text;
            EXPECT_LT(s.start, s.end) << s.text;
            EXPECT_LE(s.end, r.info.duration + 1e-6) << s.text;
            previous_end = s.end;
        }
    }
}

TEST(WordErrors, CountsNormalisedWordEdits) {
    EXPECT_EQ(test::word_errors("And so, my fellow Americans.", "and so my fellow americans"), 0);
    EXPECT_EQ(test::word_errors("ask not what", "ask what"), 1);
    EXPECT_EQ(test::word_errors("ask not what", "ask knot what you"), 2);
    EXPECT_EQ(test::word_errors("", " Thank you."), 2);
    EXPECT_EQ(test::normalised_words("Don't stop!"), (std::vector<std::string>{"don't", "stop"}));
}

}  // namespace
}  // namespace loquanta::asr
