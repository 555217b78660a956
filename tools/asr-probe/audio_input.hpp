#pragma once
// Reads an audio file as mono float32 samples at a given rate: raw
// little-endian float32 when the name ends in ".f32" (taken to be at the
// requested rate already), anything else through FFmpeg's libraries
// (decoded, down-mixed and resampled).

#include <filesystem>
#include <stdexcept>
#include <vector>

namespace loquanta::tools {

class AudioError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::vector<float> read_audio(const std::filesystem::path& path, int sampling_rate = 16000);

}  // namespace loquanta::tools
