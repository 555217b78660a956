#pragma once
// MediaReader for RIFF WAVE files read directly: integer PCM of 8 to 32 bits
// and 32- or 64-bit float, plain or in the extensible format, any channel
// count (mixed down), resampled with soxr. The Windows build's reader for
// WAV files, which Windows' own decoders may not open everywhere.

#include "file_transcribe/media_reader.hpp"

#include <memory>

namespace loquanta::file_transcribe {

class WavReader : public MediaReader {
public:
    // Opens the file; throws MediaError when it is not a WAV file we can read.
    WavReader(const std::filesystem::path& path, int sample_rate, const DecodeSettings& settings);
    ~WavReader() override;
    std::size_t read(std::vector<float>& out, std::size_t max_samples) override;
    double duration() const override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace loquanta::file_transcribe
