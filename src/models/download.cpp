#include "models/download.hpp"

#include "core/logging.hpp"
#include "models/catalog.hpp"
#include "models/hub_cache.hpp"
#include "util/pyformat.hpp"
#include "util/wildcard.hpp"

#include <algorithm>
#include <set>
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

std::vector<std::string> select_model_files(const std::vector<std::string>& names) {
    const std::set<std::string> have(names.begin(), names.end());
    auto has = [&](const std::string& name) { return have.count(name) != 0; };
    std::vector<std::string> chosen;
    auto take = [&](const std::string& name) {
        if (has(name)) chosen.push_back(name);
    };

    if (has("model.bin")) {
        const bool tokenizer = has("tokenizer.json") || has("vocabulary.txt") || has("vocabulary.json");
        if (!tokenizer) return {};
        for (const char* name : {"model.bin", "config.json", "preprocessor_config.json", "tokenizer.json",
                                 "vocabulary.txt", "vocabulary.json"})
            take(name);
        return chosen;
    }

    if (!has("config.json")) return {};
    std::vector<std::string> weights;
    if (has("model.safetensors")) {
        weights = {"model.safetensors"};
    } else if (has("model.safetensors.index.json")) {
        weights = {"model.safetensors.index.json"};
        // Shards follow the standard naming; the index says which are needed,
        // and a snapshot missing one of them is not complete.
        for (const auto& name : names)
            if (util::wildcard_match("model-*-of-*.safetensors", name, true)) weights.push_back(name);
    } else {
        return {};
    }
    std::vector<std::string> tokenizer;
    if (has("tokenizer.json")) {
        tokenizer = {"tokenizer.json"};
    } else if (has("vocab.json") && has("merges.txt")) {
        tokenizer = {"vocab.json", "merges.txt"};
        if (has("added_tokens.json")) tokenizer.push_back("added_tokens.json");
    } else {
        return {};
    }
    for (const char* name : {"config.json", "generation_config.json", "preprocessor_config.json"}) take(name);
    chosen.insert(chosen.end(), tokenizer.begin(), tokenizer.end());
    chosen.insert(chosen.end(), weights.begin(), weights.end());
    return chosen;
}

std::uint64_t max_model_file_bytes(std::string_view model_id, double size_margin) {
    const ModelInfo* info = get_model(model_id);
    if (info == nullptr || info->disk_mb <= 0 || size_margin <= 0) return 0;
    return static_cast<std::uint64_t>(static_cast<double>(info->disk_mb) * size_margin * 1024.0 * 1024.0);
}

namespace {

// What a download that failed for good leaves behind: nothing it created.
void remove_partial_download(const fs::path& folder, bool folder_existed) {
    std::error_code ec;
    if (!folder_existed) {
        fs::remove_all(folder, ec);
        return;
    }
    const fs::path blobs = folder / "blobs";
    for (fs::directory_iterator it(blobs, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().extension() == ".incomplete") {
            std::error_code remove_ec;
            fs::remove(it->path(), remove_ec);
        }
    }
}

}  // namespace

fs::path download_model(std::string_view model_id, DownloadOptions options) {
    const std::string id(model_id);
    if (is_model_folder_path(id)) {
        if (!is_complete_snapshot(id))
            throw std::runtime_error(util::pyformat("Model folder %r does not hold a complete model", id));
        safe_call(options.progress, 1.0, 0, 0, "already downloaded");
        return id;
    }
    const std::vector<std::string> sources = sources_for(id);
    if (sources.empty()) throw std::runtime_error(util::pyformat("Unknown model id: %r", id));

    if (auto existing = local_model_path(id, options.download_root)) {
        safe_call(options.progress, 1.0, 0, 0, "already downloaded");
        return *existing;
    }

    auto client = options.client ? options.client : make_hub_client();
    if (!client) throw std::runtime_error("The model-hub download client is required to download models.");
    auto cancelled = [&options] {
        try {
            return options.cancelled && options.cancelled();
        } catch (...) {
            return false;
        }
    };
    if (!options.sleep) {
        // The pause between attempts ends early on a cancel.
        options.sleep = [&cancelled](std::chrono::duration<double> d) {
            const auto until = std::chrono::steady_clock::now() + d;
            while (!cancelled() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        };
    }
    const fs::path root = write_root(options.download_root);
    std::optional<ProgressHook> hook;
    if (options.progress) hook.emplace(options.progress, id);
    SnapshotLimits limits;
    limits.max_file_bytes = max_model_file_bytes(id, options.size_margin);
    limits.reserve_bytes = options.free_space_reserve;
    limits.cancelled = cancelled;
    // Every source's folder, and whether it was there before: what a download
    // that fails for good must leave as it found it.
    std::vector<std::pair<fs::path, bool>> folders;
    for (const auto& repo : sources) {
        std::error_code exists_ec;
        const fs::path folder = repo_folder(root, repo);
        folders.emplace_back(folder, fs::exists(folder, exists_ec));
    }
    auto clean_up = [&folders] {
        for (const auto& [folder, existed] : folders) remove_partial_download(folder, existed);
    };

    const int attempts = std::max(1, options.max_retries);
    std::string last_error;
    // A refusal is the hub's answer, not a passing fault: a refused source is
    // not asked again, and when every source is refused there is nothing to retry.
    std::set<std::string> refused;
    std::string refusals;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (attempt > 1) safe_call(options.progress, 0.0, 0, 0, util::pyformat("retrying (%d/%d)", attempt, attempts));
        try {
            if (cancelled()) throw DownloadStopped(DownloadStopped::Reason::Cancelled, "Download cancelled");
            std::optional<fs::path> snapshot;
            for (const auto& repo : sources) {
                if (refused.count(repo) != 0) continue;
                try {
                    snapshot = client->snapshot_download(repo, root, select_model_files, 4, hook ? &*hook : nullptr,
                                                         limits);
                    break;
                } catch (const RepoUnavailable& e) {
                    refused.insert(repo);
                    refusals += (refusals.empty() ? "" : "; ") + std::string(e.what());
                    log().info("Model '%s' is not available from %s (%s); trying its next source.", id, repo,
                               std::string(e.what()));
                }
            }
            if (!snapshot)
                throw std::runtime_error(util::pyformat("Model '%s' is not available from the hub: %s", id, refusals));
            if (is_complete_snapshot(*snapshot)) {
                safe_call(options.progress, 1.0, 0, 0, "done");
                log().info("Downloaded model '%s' -> %s", id, snapshot->string());
                return *snapshot;
            }
            last_error = util::pyformat("snapshot for %s incomplete after download", id);
            log().warning("Model '%s' download attempt %d incomplete; retrying.", id, attempt);
        } catch (const DownloadStopped& e) {
            log().warning("Model '%s' download stopped: %s", id, e.what());
            clean_up();
            throw;
        } catch (const std::exception& e) {
            if (refused.size() == sources.size()) {
                clean_up();
                throw;
            }
            last_error = e.what();
            log().warning("Model '%s' download attempt %d/%d failed: %s", id, attempt, attempts, last_error);
        }
        if (attempt < attempts) options.sleep(std::chrono::duration<double>(std::min(2.0 * attempt, 15.0)));
    }
    clean_up();
    if (cancelled()) throw DownloadStopped(DownloadStopped::Reason::Cancelled, "Download cancelled");
    throw std::runtime_error(
        util::pyformat("Failed to download model '%s' after %d attempts: %s", id, attempts, last_error));
}

}  // namespace loquanta::models
