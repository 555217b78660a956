#include "asr/mel.hpp"

#include "asr/primitives.hpp"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace loquanta::asr {

namespace {

// Slaney's mel scale: linear below 1 kHz, logarithmic above.
constexpr double kMinLogHz = 1000.0;
constexpr double kLinearStep = 200.0 / 3.0;
constexpr double kMinLogMel = kMinLogHz / kLinearStep;  // 15

double log_step() { return std::log(6.4) / 27.0; }

double hz_to_mel(double hz) {
    if (hz >= kMinLogHz) return kMinLogMel + std::log(hz / kMinLogHz) / log_step();
    return hz / kLinearStep;
}

double mel_to_hz(double mel) {
    if (mel >= kMinLogMel) return kMinLogHz * std::exp(log_step() * (mel - kMinLogMel));
    return kLinearStep * mel;
}

// Index into a signal of length n mirrored at both ends without repeating the
// edge sample, extended periodically when the reach exceeds the signal.
std::size_t reflect_index(std::ptrdiff_t i, std::size_t n) {
    if (n == 1) return 0;
    const auto period = static_cast<std::ptrdiff_t>(2 * (n - 1));
    std::ptrdiff_t j = i % period;
    if (j < 0) j += period;
    if (j >= static_cast<std::ptrdiff_t>(n)) j = period - j;
    return static_cast<std::size_t>(j);
}

struct FftrDeleter {
    void operator()(kiss_fftr_state* cfg) const { kiss_fftr_free(cfg); }
};
using FftrPtr = std::unique_ptr<kiss_fftr_state, FftrDeleter>;

}  // namespace

std::vector<float> mel_filter_bank(int n_mels, int sampling_rate, int n_fft) {
    if (n_mels <= 0 || sampling_rate <= 0 || n_fft <= 1) {
        throw std::invalid_argument("mel filter bank: invalid settings n_mels=" + std::to_string(n_mels) +
                                    " sampling_rate=" + std::to_string(sampling_rate) +
                                    " n_fft=" + std::to_string(n_fft));
    }
    const int bins = n_fft / 2 + 1;
    std::vector<double> fft_freqs(bins);
    for (int k = 0; k < bins; ++k) fft_freqs[k] = static_cast<double>(k) * sampling_rate / n_fft;

    const double min_mel = hz_to_mel(0.0);
    const double max_mel = hz_to_mel(sampling_rate / 2.0);
    std::vector<double> mel_f(n_mels + 2);
    for (int i = 0; i < n_mels + 2; ++i) {
        // Evenly spaced points on the mel axis (numpy.linspace's formula, endpoint included).
        const double step = (max_mel - min_mel) / (n_mels + 1);
        const double mel = (i == n_mels + 1) ? max_mel : min_mel + i * step;
        mel_f[i] = mel_to_hz(mel);
    }

    std::vector<float> filters(static_cast<std::size_t>(n_mels) * bins);
    for (int m = 0; m < n_mels; ++m) {
        const double lower_width = mel_f[m + 1] - mel_f[m];
        const double upper_width = mel_f[m + 2] - mel_f[m + 1];
        const double norm = 2.0 / (mel_f[m + 2] - mel_f[m]);
        for (int k = 0; k < bins; ++k) {
            const double lower = -(mel_f[m] - fft_freqs[k]) / lower_width;
            const double upper = (mel_f[m + 2] - fft_freqs[k]) / upper_width;
            const double weight = std::max(0.0, std::min(lower, upper));
            filters[static_cast<std::size_t>(m) * bins + k] = static_cast<float>(weight * norm);
        }
    }
    return filters;
}

MelFrontEnd::MelFrontEnd(MelSettings settings) : settings_(settings) {
    if (settings_.n_fft <= 0 || settings_.n_fft % 2 != 0 || settings_.hop_length <= 0 || settings_.n_mels <= 0 ||
        settings_.sampling_rate <= 0 || settings_.chunk_length <= 0 || settings_.end_padding < 0) {
        throw std::invalid_argument("mel front end: invalid settings (n_fft=" + std::to_string(settings_.n_fft) +
                                    ", hop_length=" + std::to_string(settings_.hop_length) +
                                    ", n_mels=" + std::to_string(settings_.n_mels) + ")");
    }
    filters_ = mel_filter_bank(settings_.n_mels, settings_.sampling_rate, settings_.n_fft);
    hann_.resize(settings_.n_fft);
    for (int n = 0; n < settings_.n_fft; ++n) {
        // Periodic window: the symmetric window of n_fft + 1 points without its last point.
        hann_[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * n / settings_.n_fft));
    }
}

int MelFrontEnd::frames_for(std::size_t num_samples) const {
    const std::size_t frames = (num_samples + settings_.end_padding) / settings_.hop_length;
    if (frames > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw std::length_error("mel front end: input of " + std::to_string(num_samples) + " samples is too long");
    }
    return static_cast<int>(frames);
}

LogMel MelFrontEnd::compute(std::span<const float> samples) const {
    const int n_fft = settings_.n_fft;
    const int hop = settings_.hop_length;
    const int bins = n_fft / 2 + 1;
    const int n_mels = settings_.n_mels;
    const std::size_t padded_len = samples.size() + settings_.end_padding;  // zero padding at the end
    // Centred framing reaches n_fft / 2 samples past both ends; the final frame only covers
    // the padding and is dropped, as the reference front end does.
    const int frames = frames_for(samples.size());

    LogMel out;
    out.n_mels = n_mels;
    out.frames = frames;
    out.values.assign(static_cast<std::size_t>(n_mels) * frames, 0.0f);

    // Frames per block: bounds the scratch memory for long inputs, and gives a
    // short dictation (500 frames for 5 s) a block for each thread.
    constexpr int kChunk = 128;
    const int num_chunks = (frames + kChunk - 1) / kChunk;
    float global_max = -std::numeric_limits<float>::infinity();

    // Blocks are independent; each thread keeps the largest value it saw.
    std::vector<float> slot_max(static_cast<std::size_t>(primitives::max_threads()),
                                -std::numeric_limits<float>::infinity());
    primitives::parallel_for(num_chunks, [&](std::int64_t c, int slot) {
        FftrPtr cfg(kiss_fftr_alloc(n_fft, 0, nullptr, nullptr));
        std::vector<float> frame(n_fft);
        std::vector<kiss_fft_cpx> spectrum(bins);
        std::vector<float> power(static_cast<std::size_t>(kChunk) * bins);
        std::vector<float> mel(static_cast<std::size_t>(kChunk) * n_mels);
        float block_max = -std::numeric_limits<float>::infinity();
        const int f0 = static_cast<int>(c) * kChunk;
        const int count = std::min(kChunk, frames - f0);
        for (int f = 0; f < count; ++f) {
            const std::ptrdiff_t begin = static_cast<std::ptrdiff_t>(f0 + f) * hop - n_fft / 2;
            for (int n = 0; n < n_fft; ++n) {
                const std::size_t idx = reflect_index(begin + n, padded_len);
                // A non-finite sample (a broken capture) counts as silence instead of poisoning the clamp.
                const float x = idx < samples.size() && std::isfinite(samples[idx]) ? samples[idx] : 0.0f;
                frame[n] = x * hann_[n];
            }
            kiss_fftr(cfg.get(), frame.data(), spectrum.data());
            float* row = power.data() + static_cast<std::size_t>(f) * bins;
            for (int k = 0; k < bins; ++k) row[k] = spectrum[k].r * spectrum[k].r + spectrum[k].i * spectrum[k].i;
        }
        // mel[f, m] = sum_k power[f, k] * filters[m, k]
        primitives::sgemm(false, true, count, n_mels, bins, 1.0f, power.data(), bins, filters_.data(), bins, 0.0f,
                          mel.data(), n_mels);
        for (int f = 0; f < count; ++f) {
            for (int m = 0; m < n_mels; ++m) {
                const float v = std::log10(std::max(mel[static_cast<std::size_t>(f) * n_mels + m], 1e-10f));
                out.values[static_cast<std::size_t>(m) * frames + f0 + f] = v;
                block_max = std::max(block_max, v);
            }
        }
        slot_max[static_cast<std::size_t>(slot)] = std::max(slot_max[static_cast<std::size_t>(slot)], block_max);
    });
    for (float m : slot_max) global_max = std::max(global_max, m);

    const float floor_value = global_max - 8.0f;
    for (float& v : out.values) v = (std::max(v, floor_value) + 4.0f) / 4.0f;
    return out;
}

std::vector<float> MelFrontEnd::window(const LogMel& features, int start, int count, int width) {
    if (start < 0 || count < 0 || width < 0 || count > width || start + count > features.frames) {
        throw std::out_of_range("mel window [" + std::to_string(start) + ", +" + std::to_string(count) +
                                ") does not fit features of " + std::to_string(features.frames) +
                                " frames or width " + std::to_string(width));
    }
    std::vector<float> out(static_cast<std::size_t>(features.n_mels) * width, 0.0f);
    for (int m = 0; m < features.n_mels; ++m) {
        const float* src = features.values.data() + static_cast<std::size_t>(m) * features.frames + start;
        std::copy(src, src + count, out.data() + static_cast<std::size_t>(m) * width);
    }
    return out;
}

}  // namespace loquanta::asr
