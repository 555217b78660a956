// File transcription with a scripted model on real decoded speech: the
// options it recognises with, the pieces a long file is cut into, cancel,
// and the move to the CPU after a GPU failure.
#include "file_transcribe/audio_file.hpp"
#include "file_transcribe/transcribe_file.hpp"
#include "media_fixtures.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

using namespace loquanta;
using namespace loquanta::file_transcribe;
namespace fs = std::filesystem;

namespace {

// Says "piece N" once per second of each piece it is given, or fails.
class ScriptedModel : public engine::SpeechModel {
public:
    explicit ScriptedModel(std::string failure = "") : failure_(std::move(failure)) {}
    asr::TranscriptionInfo transcribe(std::span<const float> audio, const asr::TranscribeOptions& options,
                                      const std::function<void(const asr::Segment&)>& on_segment) const override {
        pieces.push_back(audio.size());
        last_options = options;
        if (observed_lock) lock_held.push_back(!std::async(std::launch::async, [&] {
                                                     if (!observed_lock->try_lock()) return false;
                                                     observed_lock->unlock();
                                                     return true;
                                                 }).get());
        const double seconds = double(audio.size()) / MODEL_SAMPLE_RATE;
        for (int s = 0; s < int(seconds); ++s) {
            if (!failure_.empty() && s == 1) throw std::runtime_error(failure_);
            asr::Segment segment;
            segment.start = s;
            // The last one claims more than the audio holds.
            segment.end = s + 1 < int(seconds) ? s + 1 : seconds + 7;
            segment.text = "  piece " + std::to_string(pieces.size()) + " ";
            on_segment(segment);
        }
        return {};
    }
    mutable std::vector<std::size_t> pieces;
    mutable asr::TranscribeOptions last_options;
    std::recursive_mutex* observed_lock = nullptr;
    mutable std::vector<bool> lock_held;

private:
    std::string failure_;
};

// 11 s exactly: one scripted segment per second.
const fs::path& speech() {
    static const fs::path file = test::media_file("speech.flac");
    return file;
}

// About 66 s: the speech six times over.
const fs::path& long_speech() {
    static const fs::path file = [] {
        const fs::path out = test::media_dir() / "long.flac";
        test::run_ffmpeg({"-stream_loop", "5", "-i", test::media_file("speech.wav").string(), out.string()});
        return out;
    }();
    return file;
}

}  // namespace

TEST(TranscribeFile, RecognisesWithTheDictationSettingsAndBias) {
    const struct {
        util::Json cfg;
        std::optional<std::string> prompt, hotwords, language;
        int beam;
        bool vad;
    } cases[] = {
        {{{"learned_bias_prompt", "Loquanta, Parlino."}, {"initial_prompt", "Hi."}, {"learned_hotwords", "Parlino"},
          {"language", "de"}, {"beam_size", 5}, {"vad_filter", false}},
         "Loquanta, Parlino.", "Parlino", "de", 5, false},
        {{{"learned_bias_prompt", ""}, {"initial_prompt", "Hi."}, {"learned_hotwords", ""}, {"beam_size", 0}},
         "Hi.", std::nullopt, std::nullopt, 1, true},
        {util::Json::object(), std::nullopt, std::nullopt, std::nullopt, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cfg.dump());
        auto model = std::make_shared<ScriptedModel>();
        const auto result = transcribe_file(speech(), model, std::make_shared<core::Config>(c.cfg));
        ASSERT_FALSE(result.error) << *result.error;
        const asr::TranscribeOptions& o = model->last_options;
        EXPECT_EQ(o.initial_prompt, c.prompt);
        EXPECT_EQ(o.hotwords, c.hotwords);
        EXPECT_EQ(o.language, c.language);
        EXPECT_EQ(o.beam_size, c.beam);
        EXPECT_EQ(o.vad_filter, c.vad);
        EXPECT_FALSE(o.condition_on_previous_text);
        EXPECT_EQ(o.vad_parameters.min_silence_duration_ms, 500);
        EXPECT_EQ(o.vad_parameters.speech_pad_ms, 200);
        EXPECT_FLOAT_EQ(o.no_speech_threshold.value_or(0), 0.6f);
    }
    // A missing configuration counts as empty.
    EXPECT_FALSE(transcribe_file(speech(), std::make_shared<ScriptedModel>(), nullptr).error);
}

TEST(TranscribeFile, SegmentsAreTrimmedAndRecognisedUnderTheLock) {
    auto model = std::make_shared<ScriptedModel>();
    std::recursive_mutex lock;
    model->observed_lock = &lock;
    const auto result = transcribe_file(speech(), model, nullptr, {}, {}, {}, &lock);
    ASSERT_FALSE(result.error);
    ASSERT_EQ(result.segments.size(), 11u);
    EXPECT_EQ(result.segments[0].text, "piece 1");
    EXPECT_NEAR(result.segments.back().end, 11.0, 0.1);
    EXPECT_EQ(model->lock_held, std::vector<bool>{true});
}

TEST(TranscribeFile, ALongFileIsRecognisedInBoundedPiecesWithFileTimes) {
    auto model = std::make_shared<ScriptedModel>();
    FileTranscribeTuning tuning;
    tuning.window_seconds = 20;
    tuning.cut_search_seconds = 5;
    std::vector<double> positions;
    tuning.on_position = [&](double done, double) { positions.push_back(done); };
    const auto result = transcribe_file(long_speech(), model, nullptr, {}, {}, {}, nullptr, tuning);
    ASSERT_FALSE(result.error);

    const std::size_t total = load_audio_file(long_speech())->size();
    std::size_t handed = 0;
    for (std::size_t piece : model->pieces) {
        EXPECT_LE(piece, 25u * MODEL_SAMPLE_RATE);
        handed += piece;
    }
    EXPECT_GE(model->pieces.size(), 4u);
    EXPECT_EQ(handed, total);  // every sample once, none twice
    // Times run on across the pieces, without gaps or overlaps, and end with the audio.
    for (std::size_t i = 1; i < result.segments.size(); ++i)
        EXPECT_NEAR(result.segments[i].start, result.segments[i - 1].end, 1e-6) << i;
    EXPECT_NEAR(result.segments.back().end, double(total) / MODEL_SAMPLE_RATE, 1e-6);
    ASSERT_FALSE(positions.empty());
    EXPECT_NEAR(positions.back(), double(total) / MODEL_SAMPLE_RATE, 1e-6);
}

TEST(TranscribeFile, PiecesEndInTheQuietestMoment) {
    // Loud everywhere but one silent stretch.
    const auto signal = [](std::size_t size, std::size_t quiet_from, std::size_t quiet_to) {
        std::vector<float> s(size, 0.5f);
        for (std::size_t i = quiet_from; i < quiet_to; ++i) s[i] = 0.0f;
        return s;
    };
    const std::size_t sec = MODEL_SAMPLE_RATE;
    const struct {
        std::vector<float> samples;
        std::size_t limit, search, low, high;
    } cases[] = {
        {signal(30 * sec, 17 * sec, 17 * sec + sec / 5), 20 * sec, 5 * sec, 17 * sec, 17 * sec + sec / 5},
        {signal(30 * sec, 2 * sec, 3 * sec), 20 * sec, 5 * sec, 15 * sec, 20 * sec},  // silence out of reach
        {signal(10 * sec, 0, 0), 20 * sec, 5 * sec, 10 * sec, 10 * sec},             // short enough: all of it
    };
    for (const auto& c : cases) {
        const std::size_t cut = quiet_cut(c.samples, c.limit, c.search);
        EXPECT_GE(cut, c.low);
        EXPECT_LE(cut, c.high);
    }
}

TEST(TranscribeFile, CancelKeepsTheSegmentsSoFar) {
    // The user cancels once three segments have come.
    int seen = 0;
    FileTranscribeTuning tuning;
    tuning.on_position = [&](double, double) { ++seen; };
    const auto result = transcribe_file(speech(), std::make_shared<ScriptedModel>(), nullptr, {},
                                        [&] { return seen >= 3; }, {}, nullptr, tuning);
    EXPECT_EQ(result.error, CANCELED);
    EXPECT_EQ(result.segments.size(), 3u);
}

TEST(TranscribeFile, AGpuFailureMovesToTheCpuOnce) {
    const std::string oom = "CUDA failed with error out of memory";
    const struct {
        std::string failure;
        bool hook_given;
        bool hook_returns_model;
        std::string cpu_failure;
        std::optional<std::string> error;
        bool hook_called;
    } cases[] = {
        {oom, true, true, "", std::nullopt, true},
        {oom, true, false, "", "Transcription failed: " + oom, true},
        {oom, false, false, "", "Transcription failed: " + oom, false},
        {oom, true, true, "cpu broke", "Transcription failed: cpu broke", true},
        // Errors of the system that merely mention a device are not the GPU's.
        {"write failed: No space left on device", true, true, "", "Transcription failed: write failed: No space left on device", false},
        {"cannot open /dev/dsp: No such device", true, true, "", "Transcription failed: cannot open /dev/dsp: No such device", false},
        {"bad token", true, true, "", "Transcription failed: bad token", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure + " / " + c.cpu_failure);
        std::recursive_mutex lock;
        std::vector<std::string> progress;
        int hook_calls = 0;
        bool lock_free_in_hook = false;
        auto cpu = std::make_shared<ScriptedModel>(c.cpu_failure);
        CudaErrorHook hook;
        if (c.hook_given) {
            hook = [&](const std::string& error) -> engine::SpeechModelPtr {
                ++hook_calls;
                EXPECT_EQ(error, c.failure);
                lock_free_in_hook = std::async(std::launch::async, [&] {
                                        if (!lock.try_lock()) return false;
                                        lock.unlock();
                                        return true;
                                    }).get();
                return c.hook_returns_model ? cpu : nullptr;
            };
        }
        const auto result = transcribe_file(
            speech(), std::make_shared<ScriptedModel>(c.failure), nullptr,
            [&](const std::string& text) { progress.push_back(text); }, {}, hook, &lock);
        EXPECT_EQ(result.error, c.error);
        EXPECT_EQ(hook_calls, c.hook_called ? 1 : 0);
        if (c.hook_called) {
            EXPECT_EQ(progress, std::vector<std::string>{GPU_RETRY_MESSAGE});
            EXPECT_TRUE(lock_free_in_hook);
        }
        if (!c.error) {
            // The CPU's whole result, nothing of the failed run.
            ASSERT_EQ(result.segments.size(), 11u);
            for (const auto& s : result.segments) EXPECT_EQ(s.text, "piece 1");
        } else {
            EXPECT_TRUE(result.segments.empty());
        }
    }
}

TEST(TranscribeFile, MissingModelOrUnreadableFile) {
    EXPECT_EQ(transcribe_file(speech(), nullptr, nullptr).error, NO_MODEL_MESSAGE);
    for (const fs::path& file : {test::media_file("garbage.mp3"), test::media_file("video only.mp4"),
                                 test::media_dir() / "missing.m4a"}) {
        const auto result = transcribe_file(file, std::make_shared<ScriptedModel>(), nullptr);
        EXPECT_EQ(result.error, UNREADABLE_MESSAGE) << file;
        EXPECT_TRUE(result.segments.empty());
    }
}
