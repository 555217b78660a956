/*
 * Transcribes a list of files one after another on the calling thread, with live dictation paused
 * meanwhile. Each file yields one result, holding segments, an error or both, and a failure does
 * not keep the next file from running. Progress goes out through a callback as a text line, a bar
 * position or both, and a shared flag lets another thread cancel.
 */
#include "ui/file_transcriber/file_batch.hpp"

#include "core/logging.hpp"
#include "file_transcribe/transcribe_file.hpp"
#include "util/pyformat.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace loquanta::ui {

namespace fs = std::filesystem;

std::string base_name(const std::string& path) {
    const fs::path p = fs::path(path);
    return p.filename().string();
}

// Negative, infinite and NaN inputs give an empty text. Below 55 seconds the value is rounded to
// fives, so 27 shows as 25; from 55 on it is rounded to minutes, so 89 gives 1 and 90 gives 2.
std::string time_left_text(double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return "";
    if (seconds < 10) return "Almost done\u2026";
    if (seconds < 55) return util::pyformat("About %d seconds left", static_cast<std::int64_t>(std::lround(seconds / 5) * 5));
    const auto minutes = static_cast<std::int64_t>(std::max(1.0, std::round(seconds / 60.0)));
    return minutes == 1 ? std::string("About 1 minute left") : util::pyformat("About %d minutes left", minutes);
}

std::vector<FileResult> run_file_batch(const FileBatch& batch, const std::function<void(BatchProgress)>& report) {
    // A sink that throws must not end the batch, so its exceptions are dropped.
    auto send = [&report](BatchProgress p) {
        try {
            if (report) report(std::move(p));
        } catch (...) {
        }
    };
    const core::Logger log = core::get_logger("parlino.gui");
    // The engine must be set: it is dereferenced without a check.
    EnginePort& eng = *batch.engine;
    try {
        eng.pause();  // live dictation must not compete for the model meanwhile
    } catch (...) {
    }
    std::vector<FileResult> results;
    const std::size_t n = batch.files.size();
    // At least 1, so the divisions below are never by zero.
    const double total = static_cast<double>(std::max<std::size_t>(1, n));
    for (std::size_t i = 0; i < n && !batch.cancel->load(); ++i) {
        const std::string& path = batch.files[i];
        const std::string name = base_name(path);
        send({util::pyformat("Transcribing %d/%d: %s", static_cast<std::int64_t>(i + 1), static_cast<std::int64_t>(n),
                             name),
              static_cast<double>(i) / total});
        auto on_progress = [&send, &name](const std::string& message) {
            send({util::pyformat("%s \u2014 %s", name, message), std::nullopt});
        };
        auto should_cancel = [&batch] { return batch.cancel->load(); };
        auto on_cuda_error = [&eng](const std::string&) -> engine::SpeechModelPtr { return eng.switch_to_cpu(); };
        // The bar also moves within a long file.
        file_transcribe::FileTranscribeTuning tuning;
        tuning.on_position = [&send, i, total](double done, double length) {
            // Share of the whole batch: halfway through the second of four files gives (1 + 0.5) /
            // 4 = 0.375. An unknown length of 0 sends nothing.
            if (length > 0) send({std::nullopt, (static_cast<double>(i) + std::clamp(done / length, 0.0, 1.0)) / total});
        };
        FileResult result;
        result.path = path;
        try {
            auto r = file_transcribe::transcribe_file(fs::path(path), eng.speech_model(), batch.cfg, on_progress,
                                                      should_cancel, on_cuda_error, &eng.model_lock(), tuning);
            result.segments = std::move(r.segments);
            result.error = std::move(r.error);
        } catch (const std::exception& e) {  // transcribe_file reports errors as values; this is a last guard
            log.exception("File transcription failed for %r:", path);
            result.error = util::pyformat("Transcription failed: %s", std::string(e.what()));
        }
        results.push_back(std::move(result));
        // Sent after a failed file too, so the bar moves on by a full step.
        send({std::nullopt, static_cast<double>(i + 1) / total});
    }
    // Reached after a cancel as well, so dictation does not stay paused.
    if (batch.resume_after) {
        try {
            eng.resume();
        } catch (...) {
        }
    }
    return results;
}

}  // namespace loquanta::ui
