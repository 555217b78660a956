// The public API on real (random-weight) model folders: devices and compute
// types, determinism, storage and compute agreement, beam search against
// greedy on the real network, long audio, the voice-activity filter,
// cancellation, English-only models and concurrent use.

#include "asr/decoding.hpp"
#include "asr/mel.hpp"
#include "asr/primitives.hpp"
#include "asr/model_folder.hpp"
#include "asr/whisper_model.hpp"
#include "asr/whisper_net.hpp"
#include "audio_input.hpp"
#include "support/test_models.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace loquanta::asr {
namespace {

// The recording is decoded on the first call and kept for the rest of the run, so the iterators
// and spans that tests take from the returned reference stay valid. The language guarantees that a
// function-local static is initialised only once, even when two threads call this together.
const std::vector<float>& jfk() {
    static const std::vector<float> audio = tools::read_audio(test::test_data_dir() / "jfk.flac");
    return audio;
}

// Greedy search in a named language at the single temperature 0, so there is no language to detect
// and no higher temperature to fall back to. Tests copy this and change only the fields they are
// about.
TranscribeOptions quick() {
    TranscribeOptions o;
    o.beam_size = 1;
    o.language = "en";
    o.temperatures = {0.0f};
    return o;
}

// Joins the token ids of the segments in order. Segment boundaries and times are dropped, so two
// runs compare equal whenever they produce the same tokens, even if they were cut into segments
// differently.
std::vector<std::int32_t> all_tokens(const WhisperModel& model, std::span<const float> audio,
                                     const TranscribeOptions& options) {
    auto [segments, info] = model.transcribe(audio, options);
    std::vector<std::int32_t> out;
    for (const Segment& s : segments.all()) out.insert(out.end(), s.tokens.begin(), s.tokens.end());
    return out;
}

TEST(WhisperModelLoad, DevicesAndComputeTypes) {
    const auto& folder = test::test_model({.size = "micro", .seed = 4});
    try {
        WhisperModel model(folder, "cuda", "int8_float16");
        // FAIL returns from the test body at once, so a wrongly accepted device also skips the
        // checks below.
        FAIL() << "cuda accepted";
    } catch (const Error& e) {
        // Error is also what a missing folder or an unknown device gives, so the message is
        // checked to show that the device was the reason.
        EXPECT_NE(std::string(e.what()).find("CUDA"), std::string::npos) << e.what();
    }
    EXPECT_THROW(WhisperModel(folder, "tpu", "int8"), Error);
    // compute_type() reports the resolved type, not the requested string: "int8" comes back as
    // "int8_float32".
    EXPECT_EQ(WhisperModel(folder, "cpu", "int8").compute_type(), "int8_float32");
    EXPECT_EQ(WhisperModel(folder, "auto", "default").compute_type(), "float32");
    EXPECT_THROW(WhisperModel(test::test_data_dir() / "no-such-model", "cpu", "int8"), Error);

    // As the reference engine resolves them on a CPU without float16 arithmetic.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"default", "float16", "float32"},          {"default", "int8_float16", "int8_float32"},
        {"default", "float32", "float32"},          {"auto", "float16", "int8_float32"},
        {"int8", "float16", "int8_float32"},        {"int8_float32", "float32", "int8_float32"},
        {"float32", "int8_float16", "float32"},     {" INT8 ", "float32", "int8_float32"},
    };
    // Each row is requested type, stored type, resolved type. On float16 storage "default" gives
    // float32 while "auto" gives int8_float32, so the two are not interchangeable. The " INT8 "
    // row shows that case and surrounding spaces are ignored.
    for (const auto& [requested, stored, resolved] : cases) {
        EXPECT_EQ(resolve_cpu_compute_type(requested, stored), resolved) << requested << " on " << stored;
    }
    // These names are refused when asked for outright. A folder stored as float16 or int8_float16
    // still loads under "default", as the table above shows, because there the type is only a
    // storage format to convert from.
    for (const char* refused : {"float16", "bfloat16", "int16", "int8_float16", "int8_bfloat16", "int4"}) {
        EXPECT_THROW(resolve_cpu_compute_type(refused, "float16"), Error) << refused;
    }
}

TEST(WhisperModelTranscribe, IsDeterministicAndStorageIndependent) {
    const WhisperModel f32(test::test_model({.size = "micro", .storage = "float32", .seed = 4}), "cpu", "default");
    const WhisperModel f16(test::test_model({.size = "micro", .storage = "float16", .seed = 4}), "cpu", "default");
    const std::vector<std::int32_t> first = all_tokens(f32, jfk(), quick());
    // Two empty token lists would also compare equal, so the comparisons below mean something only
    // if the first run produced tokens.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(all_tokens(f32, jfk(), quick()), first);
    // float16 storage rounds the weights (relative 5e-4). A random model's greedy
    // path is chaotic over hundreds of tokens, so the first 20 are compared.
    TranscribeOptions o = quick();
    o.without_timestamps = true;
    o.max_new_tokens = 20;
    EXPECT_EQ(all_tokens(f16, jfk(), o), all_tokens(f32, jfk(), o));
}

TEST(WhisperModelTranscribe, Int8AgreesWithFloat32) {
    // Teacher forcing along the float32 greedy path: at how many steps does the
    // int8 network pick the same next token? (Free-running paths of a random
    // model drift apart after the first disagreement, which says little.)
    const WhisperModelFolder folder = read_whisper_folder(test::test_model({.size = "micro", .seed = 4}));
    // The int8 pair gets its own encoder as well as its own decoder, so the agreement measured
    // below covers rounding in the whole network and not in the decoder alone.
    const WhisperEncoder enc32(folder.model, folder.dims, WeightType::float32, 1e-5f);
    const WhisperDecoder dec32(folder.model, folder.dims, WeightType::float32, 1e-5f);
    const WhisperEncoder enc8(folder.model, folder.dims, WeightType::int8, 1e-5f);
    const WhisperDecoder dec8(folder.model, folder.dims, WeightType::int8, 1e-5f);
    const int mels = static_cast<int>(folder.dims.n_mels);
    MelSettings settings;
    settings.n_mels = mels;
    const LogMel features = MelFrontEnd(settings).compute(jfk());
    // Takes at most 3000 frames and leaves out the last computed one. The result must hold n_mels
    // * 3000 floats whatever the audio length, because the view below describes the buffer with
    // exactly that shape.
    const std::vector<float> window = MelFrontEnd::window(features, 0, std::min(3000, features.frames - 1), 3000);
    const StorageView view = StorageView::view(window.data(), {mels, 3000}, DType::float32);
    EncoderState e32, e8;
    StorageView m32, m8;
    enc32(view, m32, e32);
    enc8(view, m8, e8);
    DecoderState s32, s8;
    StorageView l32, l8;
    dec32.start(s32, m32, 1);
    dec8.start(s8, m8, 1);
    const SpecialTokens& s = folder.special;
    std::int32_t token = s.sot;
    const std::vector<std::int32_t> prompt = {s.sot, *s.language_id("en"), s.transcribe};
    // Only the first two prompt tokens are prefilled, and the logits of this call are not read.
    // The third token is the input of the first step, so the first pair of logits compared already
    // follows the complete prompt.
    dec32.prefill(s32, std::span(prompt).first(2), -1, l32);
    dec8.prefill(s8, std::span(prompt).first(2), -1, l8);
    token = prompt[2];
    constexpr int kSteps = 60;
    int same = 0;
    for (int i = 0; i < kSteps; ++i) {
        dec32.step(s32, std::span<const std::int32_t>(&token, 1), l32);
        dec8.step(s8, std::span<const std::int32_t>(&token, 1), l8);
        const auto vocab = static_cast<std::size_t>(l32.dim(1));
        const auto a = static_cast<std::int32_t>(primitives::argmax(l32.data<float>(), vocab));
        const auto b = static_cast<std::int32_t>(primitives::argmax(l8.data<float>(), vocab));
        same += a == b;
        // Both decoders are fed the float32 choice, even where int8 picked another token. The
        // assignment has to come after both steps, since each reads its input through a span over
        // this variable.
        token = a;
    }
    const double agreement = static_cast<double>(same) / kSteps;
    // Writes the measured share into the test report even when the test passes, so a slow drift
    // towards the limit can be seen.
    RecordProperty("int8_teacher_forced_agreement", std::to_string(agreement));
    // With 60 steps, 0.8 means that at least 48 must agree.
    EXPECT_GE(agreement, 0.8) << same << " of " << kSteps << " steps agree";
}

// States that borrow their buffers from one arena (as the model's scratch
// does) compute what states owning their buffers compute, and keys/values of
// an earlier window are never taken for the current one's.
TEST(WhisperNetwork, ArenaBackedStatesMatchOwnedOnes) {
    const WhisperModelFolder folder = read_whisper_folder(test::test_model({.size = "micro", .seed = 5}));
    for (const WeightType type : {WeightType::float32, WeightType::int8}) {
        const WhisperEncoder encoder(folder.model, folder.dims, type, 1e-5f);
        const WhisperDecoder decoder(folder.model, folder.dims, type, 1e-5f);
        const auto mels = folder.dims.n_mels;
        std::vector<float> first(static_cast<std::size_t>(mels) * 3000), second(first.size());
        for (std::size_t i = 0; i < first.size(); ++i) {
            // A repeatable, irregular signal bounded by 0.3, with no random generator involved.
            // For i = 100, 10000 % 7919 = 2081, so the value is 0.3 * sin(2.081), about 0.262.
            first[i] = 0.3f * std::sin(0.001f * static_cast<float>(i * i % 7919));
            second[i] = 0.3f * std::cos(0.002f * static_cast<float>(i * i % 6007));
        }
        const std::int32_t sot = folder.special.sot;
        // The logits after the prompt for each window's features.
        const auto run = [&](EncoderState& es, DecoderState& ds, const std::vector<float>& features, bool reuse) {
            StorageView memory, logits;
            encoder(StorageView::view(features.data(), {mels, 3000}, DType::float32), memory, es);
            decoder.start(ds, memory, 1, reuse);
            decoder.prefill(ds, std::span<const std::int32_t>(&sot, 1), 0, logits);
            return std::vector<float>(logits.data<float>(), logits.data<float>() + logits.size());
        };
        EncoderState owned_e;
        DecoderState owned_d;
        const std::vector<float> expected_first = run(owned_e, owned_d, first, false);
        const std::vector<float> expected_second = run(owned_e, owned_d, second, false);

        // The arena is declared before the states that point to it, so it is destroyed after them.
        // Both states share it, which is what lets the encoder's work land on memory the decoder
        // used in the call before.
        Arena arena;
        EncoderState es;
        DecoderState ds;
        es.arena = &arena;
        ds.arena = &arena;
        // Compared for exact equality, without a tolerance: where a buffer lives must not change
        // the arithmetic.
        EXPECT_EQ(run(es, ds, first, false), expected_first);
        // Asked to keep its keys/values, the decoder still projects anew: the
        // encoder has used their memory since.
        EXPECT_EQ(run(es, ds, second, true), expected_second);
        // Going back to the first window catches keys/values left from the second, which would be
        // the most recent ones the decoder holds.
        EXPECT_EQ(run(es, ds, first, true), expected_first);
    }
}

// The real decoder behind the decoding algorithm.
class NetSession final : public DecoderSession {
public:
    // Stores references only, so the decoder and the encoder output must outlive the session. Each
    // session has its own DecoderState, which lets several sessions run over one decoder and one
    // encoder output without disturbing each other.
    NetSession(const WhisperDecoder& decoder, const StorageView& memory) : decoder_(decoder), memory_(memory) {}
    void start(int batch) override { decoder_.start(state_, memory_, batch); }
    void prefill(std::span<const std::int32_t> t, int row, StorageView& logits) override {
        decoder_.prefill(state_, t, row, logits);
    }
    void step(std::span<const std::int32_t> t, StorageView& logits) override { decoder_.step(state_, t, logits); }
    void replicate_first() override { decoder_.replicate_first(state_); }
    void reorder(std::span<const int> parents) override { decoder_.reorder(state_, parents); }
    int max_positions() const override { return decoder_.max_positions(); }

private:
    const WhisperDecoder& decoder_;
    const StorageView& memory_;
    DecoderState state_;
};

TEST(WhisperModelTranscribe, BeamOfOneEqualsGreedyOnTheNetwork) {
    const WhisperModelFolder folder = read_whisper_folder(test::test_model({.size = "micro", .seed = 4}));
    const WhisperEncoder encoder(folder.model, folder.dims, WeightType::float32, 1e-5f);
    const WhisperDecoder decoder(folder.model, folder.dims, WeightType::float32, 1e-5f);
    std::vector<float> features(static_cast<std::size_t>(folder.dims.n_mels) * 3000);
    for (std::size_t i = 0; i < features.size(); ++i) features[i] = 0.3f * std::sin(0.001f * static_cast<float>(i * i % 7919));
    EncoderState es;
    StorageView memory;
    encoder(StorageView::view(features.data(), {folder.dims.n_mels, 3000}, DType::float32), memory, es);
    const SpecialTokens& s = folder.special;
    // The ids are given by position, so their order here must follow the one DecodingTokens
    // expects.
    DecodingTokens t{s.eot, s.sot, s.no_timestamps, s.timestamp_begin, s.no_speech};
    const std::vector<std::int32_t> prompt = {s.sot, *s.language_id("en"), s.transcribe};
    GenerateOptions o;
    o.max_length = 60;
    o.suppress_ids_begin = folder.config.suppress_ids_begin;
    // One session per search, all reading the same encoder output, so that no search starts from
    // the state another one left behind.
    NetSession a(decoder, memory), b(decoder, memory), c(decoder, memory);
    const GenerateResult greedy = generate(a, prompt, t, o);
    // Forces the beam search code although the beam size has not been raised yet. The two
    // algorithms must then pick identical tokens, while score and probability are allowed small
    // rounding differences.
    o.always_beam_search = true;
    const GenerateResult beam1 = generate(b, prompt, t, o);
    EXPECT_EQ(beam1.tokens, greedy.tokens);
    EXPECT_NEAR(beam1.score, greedy.score, 1e-4);
    EXPECT_NEAR(beam1.no_speech_prob, greedy.no_speech_prob, 1e-6);
    // Five beams search wider: never worse than greedy on the normalised score here.
    o.always_beam_search = false;
    o.beam_size = 5;
    const GenerateResult beam5 = generate(c, prompt, t, o);
    EXPECT_FALSE(beam5.tokens.empty());
    // Beam search prunes, so in general it can lose the path greedy would take and end with a
    // lower score. This bound is a property of the fixed seed and features used here, and changing
    // either may break it.
    EXPECT_GE(beam5.score, greedy.score - 1e-4);
}

TEST(WhisperModelTranscribe, LongAudioGivesOrderedSegmentsInsideTheAudio) {
    const WhisperModel model(test::test_model({.size = "micro", .seed = 4}), "cpu", "default");
    std::vector<float> audio;
    for (int i = 0; i < 7; ++i) audio.insert(audio.end(), jfk().begin(), jfk().end());  // 77 s
    TranscribeOptions o = quick();
    // With random weights the no-speech probability says nothing about the audio, so the threshold
    // is cleared to keep it from discarding windows.
    o.no_speech_threshold.reset();
    auto [segments, info] = model.transcribe(audio, o);
    EXPECT_NEAR(info.duration, 77.0, 0.01);
    // Starts below zero so that a first segment starting at 0.0 passes the order check.
    double last_start = -1;
    int count = 0;
    while (auto s = segments.next()) {
        ++count;
        // Ids start at 1 and rise by one across window borders, without restarting or skipping.
        EXPECT_EQ(s->id, count);
        EXPECT_GE(s->start, last_start);
        EXPECT_LE(s->start, s->end);
        EXPECT_LE(s->end, info.duration + 30.0);  // a window's last timestamp may exceed short content
        EXPECT_EQ(s->seek % 1, 0);
        last_start = s->start;
    }
    // Read after the loop has drawn every segment, when all windows have been decoded. Windows
    // cover at most 30 s, so 77 s needs at least three: 30 + 30 + 17.
    EXPECT_GE(segments.times().windows, 3);
    EXPECT_GE(count, 1);
}

TEST(WhisperModelTranscribe, VoiceActivityFilterDropsSilence) {
    const WhisperModel model(test::test_model({.size = "micro", .seed = 4}), "cpu", "default");
    std::vector<float> audio(3 * 16000, 0.0f);
    audio.insert(audio.end(), jfk().begin(), jfk().end());
    audio.resize(audio.size() + 4 * 16000, 0.0f);
    TranscribeOptions o = quick();
    o.vad_filter = true;
    o.vad_parameters.min_silence_duration_ms = 500;
    o.vad_parameters.speech_pad_ms = 200;
    o.no_speech_threshold.reset();
    auto [segments, info] = model.transcribe(audio, o);
    EXPECT_NEAR(info.duration, 18.0, 0.01);
    // The recording lasts 11 s and the padding can add 0.2 s at either end, giving 11.4 s at most.
    // The lower bound leaves room for pauses inside the recording that the filter cuts out.
    EXPECT_LT(info.duration_after_vad, 11.5);
    EXPECT_GT(info.duration_after_vad, 8.0);
    for (const Segment& s : segments.all()) {
        // Times are in the original audio: speech starts after the 3 s of silence.
        // (A random model may put its last timestamp past the content, as a real one may.)
        EXPECT_GE(s.start, 2.5);
        EXPECT_LE(s.start, 18.0 + 1e-9);
    }
    // Pure silence: nothing to decode.
    const std::vector<float> silence(5 * 16000, 0.0f);
    auto [none, none_info] = model.transcribe(silence, o);
    // The duration is read before any segment is drawn, so the filter has to run inside transcribe
    // itself.
    EXPECT_EQ(none_info.duration_after_vad, 0.0);
    EXPECT_TRUE(none.all().empty());
}

TEST(WhisperModelTranscribe, CancellationStopsDecoding) {
    const WhisperModel model(test::test_model({.size = "micro", .seed = 4}), "cpu", "default");
    std::atomic<int> polls{0};
    // The callback returns false for the first five polls and true from the sixth on. The call to
    // transcribe is outside EXPECT_THROW, so it has to get by with those five, and the
    // cancellation must surface while segments are drawn. The counter is captured by reference and
    // must outlive the segments.
    auto [segments, info] = model.transcribe(jfk(), quick(), [&] { return ++polls > 5; });
    EXPECT_THROW(segments.all(), Cancelled);
}

TEST(WhisperModelTranscribe, EnglishOnlyModelsNeedNoLanguage) {
    const WhisperModel model(test::test_model({.size = "micro", .english_only = true, .seed = 4}), "cpu", "default");
    EXPECT_FALSE(model.is_multilingual());
    TranscribeOptions o = quick();
    // On a multilingual model an unset language starts detection. Here there is nothing to detect,
    // so the result is "en" with probability exactly 1.
    o.language.reset();
    o.task = "translate";  // nothing to translate into: English-only models have no task tokens
    auto [segments, info] = model.transcribe(jfk(), o);
    EXPECT_EQ(info.language, "en");
    EXPECT_FLOAT_EQ(info.language_probability, 1.0f);
    // Decoding happens as segments are drawn, so a problem with the ignored task could still show
    // up here after transcribe has returned.
    EXPECT_NO_THROW(segments.all());
}

// Detection encodes the first window and transcription keeps that output: the
// result is the one the detected language gives when it is named. A kept
// output serves only the features it came from (scratch goes back to a pool
// and on to the next call).
TEST(WhisperModelTranscribe, AKeptEncoderOutputServesOnlyItsOwnWindow) {
    const auto& folder = test::test_model({.size = "micro", .seed = 4});
    const WhisperModel model(folder, "cpu", "default");
    std::vector<float> audio;
    // Three copies make 33 s, just over one 30 s window, so a second window is decoded for which
    // the output kept from detection must not be used.
    for (int i = 0; i < 3; ++i) audio.insert(audio.end(), jfk().begin(), jfk().end());
    TranscribeOptions detect = quick();
    detect.language.reset();
    auto [segments, info] = model.transcribe(audio, detect);
    std::vector<std::int32_t> detected;
    for (const Segment& s : segments.all()) detected.insert(detected.end(), s.tokens.begin(), s.tokens.end());
    EXPECT_GE(segments.times().windows, 2);
    TranscribeOptions named = quick();
    named.language = info.language;
    EXPECT_EQ(detected, all_tokens(model, audio, named));

    // The reversed recording has the same length but other content. The used model is compared
    // with a fresh one, so encoder output left over from the earlier calls would show up as
    // different tokens.
    const std::vector<float> other(jfk().rbegin(), jfk().rend());
    const WhisperModel fresh(folder, "cpu", "default");
    EXPECT_EQ(all_tokens(model, other, named), all_tokens(fresh, other, named));
}

TEST(WhisperModelTranscribe, DetectsALanguageWhenNoneIsGiven) {
    const WhisperModel model(test::test_model({.size = "micro", .seed = 4}), "cpu", "default");
    TranscribeOptions o = quick();
    o.language.reset();
    auto [segments, info] = model.transcribe(jfk(), o);
    EXPECT_FALSE(info.language.empty());
    ASSERT_FALSE(info.all_language_probs.empty());
    // The list is ordered with the most probable language first, and the reported language and
    // probability must be those of its first entry.
    EXPECT_EQ(info.all_language_probs.front().first, info.language);
    EXPECT_FLOAT_EQ(info.all_language_probs.front().second, info.language_probability);
    // An unknown language code must be refused by transcribe itself, before any segment is drawn.
    EXPECT_THROW(model.transcribe(jfk(), [] {
        TranscribeOptions bad = quick();
        bad.language = "xx";
        return bad;
    }()), Error);
}

TEST(WhisperModelTranscribe, ConcurrentCallsMatchSequentialOnes) {
    const WhisperModel model(test::test_model({.size = "micro", .seed = 4}), "cpu", "int8", 1);
    // The expected tokens come from a call that finishes before the threads start, on the same
    // model object they then share.
    const std::vector<std::int32_t> expected = all_tokens(model, jfk(), quick());
    std::vector<std::int32_t> results[2];
    // Each thread writes only its own element of results, and the elements are read after both
    // joins, so no lock is needed.
    std::thread t1([&] { results[0] = all_tokens(model, jfk(), quick()); });
    std::thread t2([&] { results[1] = all_tokens(model, jfk(), quick()); });
    t1.join();
    t2.join();
    EXPECT_EQ(results[0], expected);
    EXPECT_EQ(results[1], expected);
}

}  // namespace
}  // namespace loquanta::asr
