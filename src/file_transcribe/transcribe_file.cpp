#include "file_transcribe/transcribe_file.hpp"

#include "core/logging.hpp"
#include "engine/transcribe_policy.hpp"
#include "file_transcribe/audio_file.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace loquanta::file_transcribe {

namespace {

// Unwinds the recogniser's segment loop when the user cancels.
struct CancelRun {};

class Run {
public:
    Run(const std::filesystem::path& path, const core::ConfigPtr& cfg, const StatusSink& on_progress,
        const CancelPoll& should_cancel, std::recursive_mutex* lock,
        const std::function<void(double, double)>& on_position)
        : path_(path.string()), on_progress_(on_progress), should_cancel_(should_cancel), lock_(lock),
          on_position_(on_position), log_(core::get_logger("parlino.file")) {
        const core::Config empty;
        options_ = engine::batch_transcribe_options(cfg ? *cfg : empty);
    }

    bool cancelled() const {
        if (!should_cancel_) return false;
        try {
            return should_cancel_();
        } catch (...) {
            return false;
        }
    }

    void progress(const std::string& text) const {
        if (!on_progress_) return;
        try {
            on_progress_(text);
        } catch (...) {
        }
    }

    // Recognises one piece starting `offset` seconds into the file, appending
    // its segments. Throws CancelRun, or what the recogniser throws.
    void recognise(const engine::SpeechModel& model, std::span<const float> piece, double offset,
                   std::vector<FileSegment>& out) const {
        std::unique_lock<std::recursive_mutex> guard;
        if (lock_) guard = std::unique_lock(*lock_);
        // Times stay inside the piece: a subtitle never outlasts the audio.
        const double length = static_cast<double>(piece.size()) / MODEL_SAMPLE_RATE;
        const auto place = [&](double t) { return offset + std::clamp(std::isnan(t) ? 0.0 : t, 0.0, length); };
        model.transcribe(piece, options_, [&](const asr::Segment& segment) {
            if (cancelled()) throw CancelRun{};
            out.push_back({place(segment.start), place(segment.end), util::strip(segment.text)});
            position(out.back().end);
        });
    }

    void position(double done) const {
        if (!on_position_) return;
        try {
            on_position_(done, total_);
        } catch (...) {
        }
    }
    void set_total(double total) { total_ = total; }

    const std::string& path() const { return path_; }
    const core::Logger& log() const { return log_; }

private:
    std::string path_;
    const StatusSink& on_progress_;
    const CancelPoll& should_cancel_;
    std::recursive_mutex* lock_;
    const std::function<void(double, double)>& on_position_;
    double total_ = 0.0;
    core::Logger log_;
    asr::TranscribeOptions options_;
};

TranscribeFileResult failed(const Run& run, const std::string& error) {
    run.log().error("transcribe_file failed for %r: %s", run.path(), error);
    return {{}, "Transcription failed: " + error};
}

}  // namespace

std::size_t quiet_cut(const std::vector<float>& samples, std::size_t limit, std::size_t search) {
    if (samples.size() <= limit) return samples.size();
    constexpr std::size_t kFrame = MODEL_SAMPLE_RATE / 10;
    const std::size_t from = limit > search ? limit - search : 0;
    std::size_t best = limit;
    double best_energy = std::numeric_limits<double>::infinity();
    for (std::size_t start = from; start + kFrame <= limit; start += kFrame) {
        double energy = 0.0;
        for (std::size_t i = start; i < start + kFrame; ++i) energy += static_cast<double>(samples[i]) * samples[i];
        if (energy < best_energy) {
            best_energy = energy;
            best = start + kFrame / 2;
        }
    }
    return std::max<std::size_t>(best, 1);
}

TranscribeFileResult transcribe_file(const std::filesystem::path& file_path, engine::SpeechModelPtr model,
                                     const core::ConfigPtr& cfg, const StatusSink& on_progress,
                                     const CancelPoll& should_cancel, const CudaErrorHook& on_cuda_error,
                                     std::recursive_mutex* lock, const FileTranscribeTuning& tuning) {
    if (!model) return {{}, NO_MODEL_MESSAGE};
    Run run(file_path, cfg, on_progress, should_cancel, lock, tuning.on_position);

    DecodeSettings decode = tuning.decode;
    decode.cancelled = [&run] { return run.cancelled(); };
    std::unique_ptr<MediaReader> reader;
    try {
        reader = open_media(file_path, MODEL_SAMPLE_RATE, decode);
    } catch (const DecodeCancelled&) {
        return {{}, CANCELED};
    } catch (const std::exception& e) {
        run.log().debug("opening %r failed: %s", run.path(), e.what());
    }
    if (!reader) return {{}, UNREADABLE_MESSAGE};

    const auto window = static_cast<std::size_t>(std::max(1.0, tuning.window_seconds) * MODEL_SAMPLE_RATE);
    const auto search = static_cast<std::size_t>(std::max(0.0, tuning.cut_search_seconds) * MODEL_SAMPLE_RATE);
    run.set_total(reader->duration());
    std::vector<float> buffer;
    buffer.reserve(window + search + MODEL_SAMPLE_RATE);
    std::vector<FileSegment> segments;
    std::int64_t consumed = 0;  // samples of the file recognised so far
    bool at_end = false;
    bool retried = false;

    while (true) {
        try {
            // A file that ends within the search span past the window is
            // recognised whole rather than leaving a short tail.
            while (!at_end && buffer.size() < window + search)
                if (reader->read(buffer, window + search - buffer.size()) == 0) at_end = true;
        } catch (const DecodeCancelled&) {
            return {std::move(segments), CANCELED};
        } catch (const std::exception& e) {
            // A damaged tail: what decoded so far is still worth its text.
            run.log().warning("decoding %r stopped early: %s", run.path(), e.what());
            at_end = true;
        }
        if (buffer.empty()) break;
        const std::size_t cut = at_end ? buffer.size() : quiet_cut(buffer, window, search);
        const std::span<const float> piece(buffer.data(), cut);
        const double offset = static_cast<double>(consumed) / MODEL_SAMPLE_RATE;

        const std::size_t kept = segments.size();
        try {
            run.recognise(*model, piece, offset, segments);
        } catch (const CancelRun&) {
            return {std::move(segments), CANCELED};
        } catch (const std::exception& e) {
            segments.resize(kept);  // the failed piece's segments go
            const std::string error = e.what();
            if (retried || !on_cuda_error || !engine::_is_cuda_error_text(error)) return failed(run, error);
            retried = true;
            run.progress(GPU_RETRY_MESSAGE);
            engine::SpeechModelPtr cpu_model;
            try {
                cpu_model = on_cuda_error(error);
            } catch (const std::exception& hook_error) {
                run.log().error("CPU fallback for %r failed: %s", run.path(), hook_error.what());
            }
            if (!cpu_model) return failed(run, error);
            model = std::move(cpu_model);
            try {
                run.recognise(*model, piece, offset, segments);
            } catch (const CancelRun&) {
                return {std::move(segments), CANCELED};
            } catch (const std::exception& retry_error) {
                run.log().error("CPU retry failed for %r", run.path());
                return failed(run, retry_error.what());
            }
        }
        consumed += static_cast<std::int64_t>(cut);
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(cut));
        run.position(static_cast<double>(consumed) / MODEL_SAMPLE_RATE);
        if (at_end && buffer.empty()) break;
    }
    return {std::move(segments), std::nullopt};
}

}  // namespace loquanta::file_transcribe
