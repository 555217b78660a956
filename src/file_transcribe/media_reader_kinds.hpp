#pragma once
// The decoders open_media tries, in order, on this system
// (media_reader_kinds_posix.cpp, media_reader_kinds_windows.cpp).

#include "file_transcribe/media_reader.hpp"

#include <memory>
#include <vector>

namespace loquanta::file_transcribe {

struct MediaReaderKind {
    const char* name;  // for the log: "FFmpeg", "ffmpeg", "WAV"
    std::unique_ptr<MediaReader> (*open)(const std::filesystem::path& path, int sample_rate,
                                         const DecodeSettings& settings);
};

const std::vector<MediaReaderKind>& media_reader_kinds();

// MediaReaderKind::open for a reader class.
template <typename Reader>
std::unique_ptr<MediaReader> open_with(const std::filesystem::path& path, int sample_rate,
                                       const DecodeSettings& settings) {
    return std::make_unique<Reader>(path, sample_rate, settings);
}

}  // namespace loquanta::file_transcribe
