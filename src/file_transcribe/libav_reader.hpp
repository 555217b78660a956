#pragma once
// MediaReader on the FFmpeg libraries: the best audio stream, decoded,
// mixed down and resampled with libswresample.

#include "file_transcribe/media_reader.hpp"

#include <memory>

namespace loquanta::file_transcribe {

class LibavReader : public MediaReader {
public:
    // Opens the file; throws MediaError when it cannot be opened or has no audio.
    LibavReader(const std::filesystem::path& path, int sample_rate, const DecodeSettings& settings);
    ~LibavReader() override;
    std::size_t read(std::vector<float>& out, std::size_t max_samples) override;
    double duration() const override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace loquanta::file_transcribe
