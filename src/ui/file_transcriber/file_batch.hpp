#pragma once
// One batch of the file transcriber, without widgets: pauses dictation,
// transcribes the files in order with the engine's model under its model
// lock, and re-arms dictation at the end. It runs on the "file-transcribe"
// thread; its reports go through sinks that the view posts to the UI thread.

#include "core/config.hpp"
#include "file_transcribe/file_segment.hpp"
#include "ui/window/engine_port.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace loquanta::ui {

struct FileResult {
    std::string path;  // UTF-8
    std::vector<file_transcribe::FileSegment> segments;
    std::optional<std::string> error;  // none on success; "canceled" with the segments so far
};

// A progress report: a new progress line and/or a new bar position (0..1).
struct BatchProgress {
    std::optional<std::string> message;
    std::optional<double> fraction;
};

struct FileBatch {
    std::vector<std::string> files;  // UTF-8 paths, in order
    std::shared_ptr<EnginePort> engine;
    core::ConfigPtr cfg;
    // Re-arm the trigger at the end: dictation was armed when the batch began
    // (a pause the user chose stays in force).
    bool resume_after = true;
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

// The base name of a UTF-8 path, as the view shows it.
std::string base_name(const std::string& path);

// The progress page's estimate from the seconds left at the pace so far:
// "Almost done…", "About 25 seconds left", "About 3 minutes left".
std::string time_left_text(double seconds);

// Runs the batch; results in batch order (files after a cancel get none).
std::vector<FileResult> run_file_batch(const FileBatch& batch, const std::function<void(BatchProgress)>& report);

}  // namespace loquanta::ui
