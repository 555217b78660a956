#pragma once
// Opening a media file for decoding: the FFmpeg libraries first, the ffmpeg
// command-line program when they fail or yield nothing.

#include "file_transcribe/media_reader.hpp"

#include <memory>
#include <optional>
#include <vector>

namespace loquanta::file_transcribe {

// A reader positioned at the start of the file's audio, with its first
// samples already decoded; null when neither decoder reads the file.
// Throws DecodeCancelled when the cancel poll stops it.
std::unique_ptr<MediaReader> open_media(const std::filesystem::path& path, int sample_rate,
                                        const DecodeSettings& settings = {});

// The whole file as mono float32 samples at `sample_rate`; null when the
// path is empty, the file cannot be decoded or holds no audio.
std::optional<std::vector<float>> load_audio_file(const std::filesystem::path& path, int sample_rate = 16000,
                                                  const DecodeSettings& settings = {});

}  // namespace loquanta::file_transcribe
