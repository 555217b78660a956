#pragma once
// Log-mel front end of Whisper: 16 kHz mono samples to [n_mels, frames]
// features. The whole input is featurised at once because the dynamic-range
// clamp uses the global maximum over all of it, not a per-window one.

#include <cstddef>
#include <span>
#include <vector>

namespace loquanta::asr {

struct MelSettings {
    int n_mels = 80;              // feature rows (80, or 128 for the large-v3 family)
    int sampling_rate = 16000;    // Hz of the input samples
    int n_fft = 400;              // 25 ms analysis window
    int hop_length = 160;         // 10 ms between frames
    int chunk_length = 30;        // seconds per decoding window
    int end_padding = 160;        // zero samples appended before framing
};

// Features laid out row-major as [n_mels, frames].
struct LogMel {
    int n_mels = 0;
    int frames = 0;
    std::vector<float> values;

    float at(int mel, int frame) const { return values[static_cast<std::size_t>(mel) * frames + frame]; }
};

// Slaney-style mel filter bank (librosa's default, area-normalised), computed
// in double precision and rounded to float: [n_mels, n_fft / 2 + 1].
std::vector<float> mel_filter_bank(int n_mels, int sampling_rate, int n_fft);

class MelFrontEnd {
public:
    explicit MelFrontEnd(MelSettings settings = {});

    const MelSettings& settings() const { return settings_; }
    int frames_per_window() const { return settings_.chunk_length * settings_.sampling_rate / settings_.hop_length; }

    // Frames produced for `num_samples` input samples: num_samples / hop + 1.
    // The last one only covers the end padding; callers treat frames - 1 as content.
    int frames_for(std::size_t num_samples) const;

    // Log-mel features of the whole input. `threads` bounds the parallelism.
    LogMel compute(std::span<const float> samples) const;

    // Frames [start, start + count) of `features`, zero-padded in the feature
    // domain to `width` frames: [n_mels, width].
    static std::vector<float> window(const LogMel& features, int start, int count, int width);

private:
    MelSettings settings_;
    std::vector<float> filters_;      // [n_mels, bins]
    std::vector<float> hann_;         // periodic Hann window of n_fft points
};

}  // namespace loquanta::asr
