#include "models/download.hpp"

#include "core/logging.hpp"
#include "models/catalog.hpp"
#include "models/hub_cache.hpp"
#include "util/pyformat.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace loquanta::models {

namespace {

core::Logger log() { return core::get_logger("parlino.models"); }

void safe_call(const DownloadProgress& cb, double fraction, std::uint64_t done, std::uint64_t total,
               const std::string& description) {
    if (!cb) return;
    try {
        cb(fraction, done, total, description);
    } catch (...) {
        // A failing progress display must not stop a download.
    }
}

}  // namespace

ProgressBar::ProgressBar(DownloadProgress callback, std::string default_description, std::uint64_t total,
                         std::string description)
    : callback_(std::move(callback)),
      default_description_(std::move(default_description)),
      description_(std::move(description)),
      total_(total) {
    report();
}

void ProgressBar::update(std::uint64_t increment) {
    count_ += increment;
    report();
}

void ProgressBar::refresh() { report(); }

void ProgressBar::set_description(std::string description) {
    description_ = std::move(description);
    report();
}

void ProgressBar::report() {
    const double fraction =
        total_ == 0 ? 0.0 : std::min(1.0, static_cast<double>(count_) / static_cast<double>(total_));
    safe_call(callback_, fraction, count_, total_, description_.empty() ? default_description_ : description_);
}

ProgressHook::ProgressHook(DownloadProgress callback, std::string default_description)
    : callback_(std::move(callback)), default_description_(std::move(default_description)) {}

std::unique_ptr<ProgressBar> ProgressHook::make_bar(std::uint64_t total, std::string description) const {
    return std::make_unique<ProgressBar>(callback_, default_description_, total, std::move(description));
}

const std::vector<std::string>& MODEL_FILE_PATTERNS() {
    static const std::vector<std::string> patterns = {
        "*.bin", "*.json", "*.txt", "config.json", "tokenizer.json", "vocabulary.*", "preprocessor_config.json",
    };
    return patterns;
}

fs::path download_model(std::string_view model_id, DownloadOptions options) {
    const auto repo = repo_for(model_id);
    if (!repo || !is_safe_repo_id(*repo))
        throw std::runtime_error(util::pyformat("Unknown model id: %r", std::string(model_id)));
    const std::string id(model_id);

    if (auto existing = local_model_path(id, options.download_root)) {
        safe_call(options.progress, 1.0, 0, 0, "already downloaded");
        return *existing;
    }

    auto client = options.client ? options.client : make_hub_client();
    if (!client) throw std::runtime_error("The model-hub download client is required to download models.");
    if (!options.sleep) {
        options.sleep = [](std::chrono::duration<double> d) { std::this_thread::sleep_for(d); };
    }
    const fs::path root = write_root(options.download_root);
    std::optional<ProgressHook> hook;
    if (options.progress) hook.emplace(options.progress, id);

    const int attempts = std::max(1, options.max_retries);
    std::string last_error;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (attempt > 1) safe_call(options.progress, 0.0, 0, 0, util::pyformat("retrying (%d/%d)", attempt, attempts));
        try {
            const fs::path snapshot =
                client->snapshot_download(*repo, root, MODEL_FILE_PATTERNS(), 4, hook ? &*hook : nullptr);
            if (is_complete_snapshot(snapshot)) {
                safe_call(options.progress, 1.0, 0, 0, "done");
                log().info("Downloaded model '%s' -> %s", id, snapshot.string());
                return snapshot;
            }
            last_error = util::pyformat("snapshot for %s incomplete after download", id);
            log().warning("Model '%s' download attempt %d incomplete; retrying.", id, attempt);
        } catch (const std::exception& e) {
            last_error = e.what();
            log().warning("Model '%s' download attempt %d/%d failed: %s", id, attempt, attempts, last_error);
        }
        if (attempt < attempts) options.sleep(std::chrono::duration<double>(std::min(2.0 * attempt, 15.0)));
    }
    throw std::runtime_error(
        util::pyformat("Failed to download model '%s' after %d attempts: %s", id, attempts, last_error));
}

}  // namespace loquanta::models
