#pragma once
// MediaReader on Windows' own decoders (Media Foundation's source reader):
// the first audio stream of a local file, decoded to float, mixed down and
// resampled. The file is opened as a byte stream of that file only, so a
// name that looks like a URL is never fetched.

#include "file_transcribe/media_reader.hpp"

#include <memory>

namespace loquanta::file_transcribe {

class MediaFoundationReader : public MediaReader {
public:
    // Opens the file; throws MediaError when Windows cannot decode its audio.
    MediaFoundationReader(const std::filesystem::path& path, int sample_rate, const DecodeSettings& settings);
    ~MediaFoundationReader() override;
    std::size_t read(std::vector<float>& out, std::size_t max_samples) override;
    double duration() const override;

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace loquanta::file_transcribe
