#pragma once
// Interleaved float frames of any channel count and rate to mono at the
// recogniser's rate: channels averaged, then soxr (high quality), streaming.
// Shared by the Windows build's readers.

#include "file_transcribe/media_reader.hpp"

#include <soxr.h>

#include <cstddef>
#include <vector>

namespace loquanta::file_transcribe {

class MonoResampler {
public:
    // Throws MediaError when soxr cannot be set up.
    MonoResampler(int channels, int in_rate, int out_rate);
    ~MonoResampler();
    MonoResampler(const MonoResampler&) = delete;
    MonoResampler& operator=(const MonoResampler&) = delete;

    // Appends the mono samples for `frames` interleaved frames to `out`.
    void push(const float* interleaved, std::size_t frames, std::vector<float>& out);
    // Appends what the resampler still holds; after it, nothing more comes.
    void finish(std::vector<float>& out);

private:
    int channels_;
    double ratio_;  // output samples per input frame
    soxr_t soxr_ = nullptr;
    std::vector<float> mono_;
};

}  // namespace loquanta::file_transcribe
