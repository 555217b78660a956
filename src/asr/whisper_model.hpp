#pragma once
// The recogniser's public API: a Whisper model loaded from a model folder (a
// CTranslate2 conversion or an original Transformers checkpoint), and
// transcription of 16 kHz mono samples into timed segments.
//
//   asr::WhisperModel model("/models/small", "cpu", "int8");
//   auto [segments, info] = model.transcribe(samples, options);
//   while (auto segment = segments.next()) use(segment->text);
//
// Thread safety: a WhisperModel is immutable after construction; transcribe()
// may be called from several threads at once. Each call returns its own
// SegmentStream, which must be consumed by one thread at a time; decoding
// happens inside next(), window by window. A stream keeps the model's weights
// alive, so it may outlive the WhisperModel object.
//
// Errors are asr::Error exceptions whose message names the file, variable,
// op or shape involved; a cancelled stream throws asr::Cancelled.

#include "asr/error.hpp"
#include "asr/vad.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace loquanta::asr {

class Cancelled : public Error {
public:
    Cancelled() : Error("transcription cancelled") {}
};

// The voice-activity filter's settings (VadOptions) are declared in asr/vad.hpp.

struct TranscribeOptions {
    std::optional<std::string> language;       // language code ("en", "de", ...); none = detect
    std::string task = "transcribe";           // "transcribe" or "translate" (to English)
    int beam_size = 5;                         // beams at temperature 0; 1 = greedy
    int best_of = 5;                           // samples per window at temperatures above 0
    float patience = 1.0f;                     // beam search patience factor
    float length_penalty = 1.0f;               // exponent of the length normalisation
    float repetition_penalty = 1.0f;           // > 1 penalises repeated tokens
    int no_repeat_ngram_size = 0;              // > 0 forbids repeating n-grams of this size
    std::vector<float> temperatures = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};  // fallback ladder
    std::optional<float> compression_ratio_threshold = 2.4f;  // above: the window is re-decoded hotter
    std::optional<float> log_prob_threshold = -1.0f;          // below: the window is re-decoded hotter
    std::optional<float> no_speech_threshold = 0.6f;          // above (with low log-prob): window skipped as silence
    bool condition_on_previous_text = true;    // previous windows' text becomes the next prompt
    float prompt_reset_on_temperature = 0.5f;  // a window decoded hotter than this resets the prompt
    std::optional<std::string> initial_prompt; // text given as if it preceded the audio
    std::optional<std::string> prefix;         // text forced at the start of the first window
    bool suppress_blank = true;                // no blank or end-of-text as the first token
    std::vector<std::int32_t> suppress_tokens = {-1};  // token ids never produced; -1 = the non-speech symbols
    bool without_timestamps = false;           // decode text only (one segment per window)
    float max_initial_timestamp = 1.0f;        // latest first timestamp, in seconds
    std::optional<int> max_new_tokens;         // limit of generated tokens per window
    std::optional<std::string> hotwords;       // words to favour (ignored when a prefix is given)
    float language_detection_threshold = 0.5f; // probability accepting a detected language at once
    int language_detection_segments = 1;       // windows examined by language detection
    bool vad_filter = false;                   // drop non-speech with the voice-activity filter first
    VadOptions vad_parameters;                 // the filter's settings
    std::uint64_t seed = 0;                    // seed of the sampling at temperatures above 0
    // Encodes a window only as far as its audio goes plus this margin (in
    // seconds, the whole encoded to a whole second), the decoder attending
    // over those positions alone, instead of as the full 30 s: a 5 s
    // dictation then costs about a sixth of a window. None: full windows.
    std::optional<float> audio_context_margin;
};

struct Segment {
    int id = 0;                      // 1-based running number
    int seek = 0;                    // frame where its window started
    double start = 0.0;              // seconds in the original audio
    double end = 0.0;
    std::string text;                // usually starts with a space
    std::vector<std::int32_t> tokens;  // including timestamp tokens
    float avg_logprob = 0.0f;        // of the window's decode
    float compression_ratio = 0.0f;
    float no_speech_prob = 0.0f;
    float temperature = 0.0f;
};

struct TranscriptionInfo {
    std::string language;
    float language_probability = 0.0f;
    double duration = 0.0;             // seconds of input audio
    double duration_after_vad = 0.0;   // seconds left after the voice-activity filter
    std::vector<std::pair<std::string, float>> all_language_probs;  // sorted, most likely first
};

// Per-stage times of one stream, in seconds (for probes and benchmarks).
struct StageTimes {
    double vad = 0.0;
    double features = 0.0;
    double language = 0.0;
    double encoder = 0.0;
    double decoder = 0.0;
    int windows = 0;
    int decoded_tokens = 0;
};

class SegmentStream {
public:
    class Impl;
    explicit SegmentStream(std::unique_ptr<Impl> impl);
    SegmentStream(SegmentStream&&) noexcept;
    SegmentStream& operator=(SegmentStream&&) noexcept;
    ~SegmentStream();

    // The next segment, decoding further windows as needed; empty at the end.
    std::optional<Segment> next();
    // Every remaining segment.
    std::vector<Segment> all();
    const StageTimes& times() const;

private:
    std::unique_ptr<Impl> impl_;
};

struct ModelOptions {
    std::string device = "cpu";            // "cpu" ("auto" means the CPU here; "cuda" is not built)
    std::string compute_type = "default";  // default, auto, float32, int8, int8_float32, ...
    int cpu_threads = 0;                   // 0 = the machine's cores
    std::filesystem::path vad_model;       // silero_vad_v6.onnx; empty = the installed data file
};

class WhisperModel {
public:
    // Loads the folder. Throws Error naming the file and the problem; a "cuda"
    // device throws an Error whose message names CUDA.
    explicit WhisperModel(const std::filesystem::path& folder, const ModelOptions& options = {});
    WhisperModel(const std::filesystem::path& folder, const std::string& device, const std::string& compute_type,
                 int cpu_threads = 0);
    ~WhisperModel();
    WhisperModel(WhisperModel&&) noexcept;
    WhisperModel& operator=(WhisperModel&&) noexcept;

    // Featurises (after the voice-activity filter, if asked), detects the
    // language when none is given, and returns the lazy segments. `cancel`
    // is polled between decoding steps; when it returns true the stream throws Cancelled.
    std::pair<SegmentStream, TranscriptionInfo> transcribe(std::span<const float> audio,
                                                           const TranscribeOptions& options = {},
                                                           std::function<bool()> cancel = {}) const;

    // Language probabilities of the first window(s), most likely first.
    std::vector<std::pair<std::string, float>> detect_language(std::span<const float> audio,
                                                               int segments = 1) const;

    bool is_multilingual() const;
    const std::string& device() const;
    const std::string& compute_type() const;  // as resolved: "float32" or "int8_float32"
    int cpu_threads() const;
    int n_mels() const;
    std::vector<std::string> supported_languages() const;

    // The voice-activity network (read from ModelOptions::vad_model on first use; throws Error when missing).
    const SileroVad& vad() const;

    struct Shared;  // weights, tokenizer and settings shared with streams

private:
    std::shared_ptr<const Shared> shared_;
};

// The compute type a CPU build runs for a requested one, as the reference
// engine resolves it ("default" follows the weights' storage type). Throws
// Error for types the CPU cannot compute (float16, bfloat16, int16, int8_float16 ...).
std::string resolve_cpu_compute_type(const std::string& requested, const std::string& stored_type);

}  // namespace loquanta::asr
