#include "file_transcribe/media_reader_kinds.hpp"

#include "file_transcribe/wav_reader.hpp"

namespace loquanta::file_transcribe {

namespace {

std::unique_ptr<MediaReader> open_wav(const std::filesystem::path& path, int sample_rate,
                                      const DecodeSettings& settings) {
    return std::make_unique<WavReader>(path, sample_rate, settings);
}

}  // namespace

// WAV files read directly. (No FFmpeg on Windows: other containers need
// Windows' own decoders, which this build does not use yet.)
const std::vector<MediaReaderKind>& media_reader_kinds() {
    static const std::vector<MediaReaderKind> kinds = {{"WAV", &open_wav}};
    return kinds;
}

}  // namespace loquanta::file_transcribe
