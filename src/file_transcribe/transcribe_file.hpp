#pragma once
// A media file to timed text segments with the engine's loaded model, the
// configuration of batch dictation and its learned bias.
//
// Long files are decoded and recognised a piece at a time (`window_seconds`
// of audio each, cut at the quietest moment of the last `cut_search_seconds`;
// a last piece may run up to window + search), so memory stays bounded
// whatever the file's length: at most (window + search) x 16000 x 4 bytes of
// samples (40 MB for 10 minutes + 30 s) plus the recogniser's own working
// set for one piece.
//
// Every failure comes back as an error text, never as an exception.

#include "core/config.hpp"
#include "engine/whisper_recogniser.hpp"
#include "file_transcribe/file_segment.hpp"
#include "file_transcribe/media_reader.hpp"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace loquanta::file_transcribe {

inline constexpr const char* NO_MODEL_MESSAGE = "No speech model is loaded.";
inline constexpr const char* UNREADABLE_MESSAGE =
    "Could not read this file. Try a common audio/video format like .mp3, .wav, .m4a, or .mp4.";
inline constexpr const char* CANCELED = "canceled";
inline constexpr const char* GPU_RETRY_MESSAGE = "GPU error; retrying on CPU...";

struct TranscribeFileResult {
    std::vector<FileSegment> segments;
    std::optional<std::string> error;  // none on success; "canceled" with the segments so far
};

using StatusSink = std::function<void(const std::string&)>;
using CancelPoll = std::function<bool()>;
// Called once, without the model lock held, when the GPU fails: returns a
// model loaded on the CPU, or null.
using CudaErrorHook = std::function<engine::SpeechModelPtr(const std::string& error)>;

struct FileTranscribeTuning {
    double window_seconds = 600.0;     // audio recognised per piece (a last piece may add the search span)
    double cut_search_seconds = 30.0;  // a piece ends at the quietest 100 ms of its last this-many seconds
    // Seconds of the file recognised so far and its duration (0 when unknown),
    // after each segment and each piece.
    std::function<void(double done, double total)> on_position;
    DecodeSettings decode;             // its cancel poll is the caller's should_cancel
};

// The model's sample rate: files are decoded straight to it.
inline constexpr int MODEL_SAMPLE_RATE = 16000;

TranscribeFileResult transcribe_file(const std::filesystem::path& file_path, engine::SpeechModelPtr model,
                                     const core::ConfigPtr& cfg, const StatusSink& on_progress = {},
                                     const CancelPoll& should_cancel = {}, const CudaErrorHook& on_cuda_error = {},
                                     std::recursive_mutex* lock = nullptr, const FileTranscribeTuning& tuning = {});

// Where a piece of `samples` should end: the middle of the quietest 100 ms
// frame in [limit - search, limit), or `samples.size()` when it is not longer than `limit`.
std::size_t quiet_cut(const std::vector<float>& samples, std::size_t limit, std::size_t search);

}  // namespace loquanta::file_transcribe
