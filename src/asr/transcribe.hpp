#pragma once
// The window loop behind WhisperModel::transcribe: seek over the features,
// prompts from the previous text, temperature fallback, the no-speech skip
// and the splitting of each window's tokens into timed segments. It talks to
// the network through WindowModel, so tests can drive it with a fake.

#include "asr/decoding.hpp"
#include "asr/mel.hpp"
#include "asr/tokenizer.hpp"
#include "asr/vad.hpp"
#include "asr/whisper_model.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::asr {

// One encoded window at a time.
class WindowModel {
public:
    virtual ~WindowModel() = default;
    // Encodes one window of features [n_mels, frames_per_window].
    virtual void encode(const std::vector<float>& window) = 0;
    // Raw logits of the first decoding step from <|startoftranscript|> on the
    // last encoded window, gathered at `ids`.
    virtual std::vector<float> first_step_logits(std::span<const std::int32_t> ids) = 0;
    virtual GenerateResult generate(std::span<const std::int32_t> prompt, const GenerateOptions& options) = 0;
};

// What the loop needs of the model besides the network.
struct TranscribeContext {
    const Tokenizer* tokenizer = nullptr;
    SpecialTokens special;
    std::vector<std::int32_t> suppress_ids_begin;  // config.json
    std::vector<std::int32_t> lang_ids;            // config.json (else the tokenizer's language ids)
    // What suppress_tokens -1 stands for: the checkpoint's own list where it
    // has one, else (none) the tokenizer's non-speech symbols.
    std::optional<std::vector<std::int32_t>> non_speech;
    int frames_per_window = 3000;
    int max_length = 448;
    double time_per_frame = 0.01;                  // seconds per feature frame
    double time_precision = 0.02;                  // seconds per timestamp token step
    int input_stride = 2;                          // feature frames per timestamp step
};

// len(text) / len(zlib.compress(text)) of the UTF-8 bytes, zlib's default level.
double compression_ratio(std::string_view text);

// [<|startofprev|>, hotwords..., previous...] + sot sequence (+ <|notimestamps|>) (+ timestamp_begin + prefix).
// Hotwords and previous text together take at most max_length / 2 - 1 tokens
// (the newest previous text is kept).
std::vector<std::int32_t> build_prompt(const TranscribeContext& context, std::span<const std::int32_t> sot_sequence,
                                       std::span<const std::int32_t> previous_tokens, bool without_timestamps,
                                       const std::optional<std::string>& prefix,
                                       const std::optional<std::string>& hotwords);

// The suppression list: -1 expanded to the non-speech symbols, plus the task
// and start tokens that must never be produced; sorted and unique.
std::vector<std::int32_t> expand_suppress_tokens(const TranscribeContext& context,
                                                 std::span<const std::int32_t> requested);

struct WindowSegment {
    int seek = 0;
    double start = 0.0;
    double end = 0.0;
    std::vector<std::int32_t> tokens;
};

struct SplitResult {
    std::vector<WindowSegment> segments;
    int seek = 0;  // where the next window starts
    bool single_timestamp_ending = false;
};

// Splits a window's tokens at its timestamps and advances seek.
SplitResult split_segments(std::span<const std::int32_t> tokens, int seek, int segment_size, double time_offset,
                           double segment_duration, std::int32_t timestamp_begin, int input_stride,
                           double time_precision);

// One window decoded with the temperature fallback.
struct FallbackResult {
    GenerateResult result;
    float avg_logprob = 0.0f;
    float temperature = 0.0f;
    float compression_ratio = 0.0f;
    int attempts = 0;
};
FallbackResult generate_with_fallback(WindowModel& model, const TranscribeContext& context,
                                      std::span<const std::int32_t> prompt, const TranscribeOptions& options,
                                      const std::vector<std::int32_t>& suppress_tokens, std::uint64_t seed);

// Language probabilities from first-step logits gathered at the language ids.
std::vector<std::pair<std::string, float>> language_probabilities(const TranscribeContext& context,
                                                                  std::span<const float> logits);

// Detects the language over the first `segments` windows of the features.
struct DetectedLanguage {
    std::string language;
    float probability = 0.0f;
    std::vector<std::pair<std::string, float>> all;
};
DetectedLanguage detect_language(WindowModel& model, const TranscribeContext& context, const LogMel& features,
                                 int segments, float threshold);

// Maps times in the speech-only (concatenated) audio back to the original audio.
class SpeechTimestampsMap {
public:
    // chunks: sample ranges of the original audio, in order.
    SpeechTimestampsMap(std::span<const SpeechChunk> chunks, int sampling_rate);
    double original_time(double time, bool is_end) const;

private:
    std::vector<std::int64_t> chunk_end_sample_;
    std::vector<double> total_silence_before_;
    int sampling_rate_;
};

// The voice-activity network file: $LOQUANTA_VAD_MODEL, else the data folder
// installed beside the program, else the source tree's data folder.
std::filesystem::path default_vad_model_path();

// Python's round(x, 2): correctly rounded on the exact binary value, ties to even.
double round2(double x);

// The lazily decoded segments of one call.
class SegmentGenerator {
public:
    SegmentGenerator(WindowModel& model, const TranscribeContext& context, const LogMel& features,
                     const TranscribeOptions& options, std::vector<std::int32_t> sot_sequence);
    std::optional<Segment> next();
    const StageTimes& times() const { return times_; }
    StageTimes& times() { return times_; }

private:
    bool decode_window();

    WindowModel& model_;
    const TranscribeContext& context_;
    const LogMel& features_;
    const TranscribeOptions& options_;
    std::vector<std::int32_t> sot_sequence_;
    std::vector<std::int32_t> suppress_tokens_;
    std::vector<std::int32_t> all_tokens_;
    std::size_t prompt_reset_since_ = 0;
    int seek_ = 0;
    int content_frames_ = 0;
    int next_id_ = 0;
    int window_index_ = 0;
    std::vector<Segment> pending_;
    std::size_t pending_pos_ = 0;
    StageTimes times_;
};

}  // namespace loquanta::asr
