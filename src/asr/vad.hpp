#pragma once
// Voice-activity filter: the Silero VAD v6 network run natively (weights
// read from its .onnx file), the speech-timestamp state machine over its
// probabilities and the collection of speech chunks into one array. (The map
// from times in that array back to the original audio is SpeechTimestampsMap
// in asr/transcribe.hpp.)
//
// Audio is mono float32 at 16 kHz. Positions are in samples of the original
// audio. A SileroVad is immutable after loading: several threads may use one
// at once (each call keeps its own recurrent state).

#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace loquanta::asr {

struct VadOptions {
    float threshold = 0.5f;                    // speech probability that starts speech
    std::optional<float> neg_threshold;        // probability below which speech ends; default max(threshold - 0.15, 0.01)
    int min_speech_duration_ms = 0;            // shorter speech is dropped
    float max_speech_duration_s = std::numeric_limits<float>::infinity();  // longer speech is split
    int min_silence_duration_ms = 2000;        // silence needed to end speech
    int speech_pad_ms = 400;                   // padding kept on both sides of speech
};

struct SpeechChunk {
    std::int64_t start = 0;  // samples, inclusive
    std::int64_t end = 0;    // samples, exclusive
    bool operator==(const SpeechChunk&) const = default;
};

class SileroVad {
public:
    static constexpr int kSampleRate = 16000;
    static constexpr int kWindow = 512;   // samples per probability (32 ms)
    static constexpr int kContext = 64;   // samples of the previous window fed along
    static constexpr int kHidden = 128;   // LSTM state size

    // Reads the v6 network from its .onnx file. Throws Error naming the file
    // and the missing or misshapen tensor.
    static SileroVad read(const std::filesystem::path& onnx_file);
    static SileroVad parse(std::span<const std::uint8_t> onnx_bytes, const std::string& source);

    SileroVad(SileroVad&&) noexcept;
    SileroVad& operator=(SileroVad&&) noexcept;
    ~SileroVad();

    // One speech probability per 512-sample window of `audio`, after padding
    // the end with zeros to a multiple of 512 (always at least one sample, as
    // the reference implementation does). The recurrent state starts at zero.
    std::vector<float> speech_probabilities(std::span<const float> audio) const;

    // Incremental use: feed windows one by one (each exactly 512 samples).
    struct Stream {
        std::vector<float> h, c, context;  // recurrent state and the previous window's tail
    };
    Stream start_stream() const;
    float process_window(std::span<const float> window, Stream& stream) const;

private:
    struct Weights;
    explicit SileroVad(std::unique_ptr<Weights> weights);
    // Runs `count` windows whose 576-sample inputs (context + window) are rows of `inputs`.
    void run(const float* inputs, std::int64_t count, float* h, float* c, float* probabilities) const;
    std::unique_ptr<Weights> w_;
};

// The speech-timestamp state machine over per-window probabilities of an
// audio of `num_samples` samples, then the padding pass.
std::vector<SpeechChunk> speech_timestamps(std::span<const float> probabilities, std::int64_t num_samples,
                                           const VadOptions& options = {});
// Probabilities and timestamps in one call.
std::vector<SpeechChunk> get_speech_timestamps(const SileroVad& vad, std::span<const float> audio,
                                               const VadOptions& options = {});

// The samples of every chunk, in order, as one array (empty without chunks).
std::vector<float> collect_chunks(std::span<const float> audio, std::span<const SpeechChunk> chunks);

}  // namespace loquanta::asr
