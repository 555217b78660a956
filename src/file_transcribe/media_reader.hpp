#pragma once
// Media files decoded to mono float32 samples, a piece at a time, so that a
// long recording never has to sit in memory whole.
//
// Files are opened only through FFmpeg's "file" protocol and only by the
// demuxers of ordinary audio and video containers: names such as
// "concat:a|b", "http://..." or "pipe:0" are read as plain file names, and
// playlists, image sequences and session descriptions (which would open
// further files or network streams) are refused.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace loquanta::file_transcribe {

class MediaError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown by a read that the caller's cancel poll stopped.
class DecodeCancelled : public MediaError {
public:
    DecodeCancelled() : MediaError("decoding cancelled") {}
};

// Thrown when a file is readable but its audio is absurd (a sample rate of
// 1 Hz, a frame that would resample to gigabytes): no other decoder is tried.
class RefusedMedia : public MediaError {
public:
    using MediaError::MediaError;
};

// Sample rates of real recordings; outside them a file is refused (RefusedMedia),
// since a rate of 1 Hz turns each sample into thousands after resampling.
inline constexpr int MIN_INPUT_RATE = 1000;
inline constexpr int MAX_INPUT_RATE = 768000;

struct DecodeSettings {
    // Polled while waiting for data; true stops the decode (DecodeCancelled).
    std::function<bool()> cancelled;
    // The command-line decoder is killed when it produces nothing for this long.
    std::chrono::milliseconds stall_timeout{30000};
    // The command-line decoder ("ffmpeg" on the search path when empty).
    std::filesystem::path ffmpeg_program;
};

class MediaReader {
public:
    virtual ~MediaReader() = default;
    // Appends at least one and about `max_samples` samples (a decoded frame
    // may overshoot) to `out`; returns the number appended, 0 at the end.
    // Throws MediaError when decoding fails, DecodeCancelled when cancelled.
    virtual std::size_t read(std::vector<float>& out, std::size_t max_samples) = 0;
    // The file's duration in seconds, 0 when unknown.
    virtual double duration() const = 0;
};

// The demuxers allowed to open a file (FFmpeg's comma-separated list form).
const std::string& ALLOWED_DEMUXERS();

// FFmpeg's URL for a local path: "file:" and the absolute path.
std::string file_url(const std::filesystem::path& path);

}  // namespace loquanta::file_transcribe
