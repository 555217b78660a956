/*
 * Averages interleaved channels into mono and converts the rate with soxr, appending to the
 * caller's vector. Blocks go through push in stream order, because soxr carries filter state from
 * one block to the next, and finish follows the last block to fetch the delayed tail. With equal
 * rates there is no soxr handle: push copies the averaged samples and finish does nothing.
 */
#include "file_transcribe/mono_resampler.hpp"

#include <string>

namespace loquanta::file_transcribe {

MonoResampler::MonoResampler(int channels, int in_rate, int out_rate)
    : channels_(channels), ratio_(static_cast<double>(out_rate) / in_rate) {
    if (in_rate < MIN_INPUT_RATE || in_rate > MAX_INPUT_RATE)
        throw RefusedMedia("unsupported sample rate of " + std::to_string(in_rate) + " Hz");
    if (channels < 1 || out_rate < 1) throw MediaError("unsupported audio layout");
    // soxr_ stays null here, which push and finish read as "no resampling".
    if (in_rate == out_rate) return;
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_ = soxr_create(in_rate, out_rate, 1, &error, &io, &quality, nullptr);
    if (error != nullptr) throw MediaError(std::string("cannot resample: ") + error);
}

MonoResampler::~MonoResampler() {
    if (soxr_ != nullptr) soxr_delete(soxr_);
}

void MonoResampler::push(const float* interleaved, std::size_t frames, std::vector<float>& out) {
    mono_.resize(frames);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (int c = 0; c < channels_; ++c) sum += interleaved[f * static_cast<std::size_t>(channels_) + c];
        mono_[f] = sum / static_cast<float>(channels_);
    }
    if (soxr_ == nullptr) {
        out.insert(out.end(), mono_.begin(), mono_.end());
        return;
    }
    const std::size_t before = out.size();
    // Expected output plus 64 spare samples: 16384 frames from 48000 to 16000 Hz reserve 5461 + 64
    // = 5525.
    out.resize(before + static_cast<std::size_t>(static_cast<double>(frames) * ratio_) + 64);
    std::size_t produced = 0;
    const soxr_error_t error =
        soxr_process(soxr_, mono_.data(), frames, nullptr, out.data() + before, out.size() - before, &produced);
    // Trimmed before the error check, so that a throw leaves no unused padding in out.
    out.resize(before + produced);
    if (error != nullptr) throw MediaError(std::string("resampling failed: ") + error);
}

void MonoResampler::finish(std::vector<float>& out) {
    if (soxr_ == nullptr) return;
    // A null input drains the filter's delay line, a block at a time.
    while (true) {
        const std::size_t before = out.size();
        out.resize(before + 4096);
        std::size_t produced = 0;
        const soxr_error_t error = soxr_process(soxr_, nullptr, 0, nullptr, out.data() + before, 4096, &produced);
        out.resize(before + produced);
        if (error != nullptr) throw MediaError(std::string("resampling failed: ") + error);
        // A full or partly filled block may be followed by more; an empty one marks the end.
        if (produced == 0) break;
    }
}

}  // namespace loquanta::file_transcribe
