#pragma once
// Downloading a model into the hub cache, with retries, back-off and progress.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::models {

namespace fs = std::filesystem;

// (fraction 0..1, bytes done, total bytes or 0, description)
using DownloadProgress = std::function<void(double, std::uint64_t, std::uint64_t, const std::string&)>;

// One progress bar of a download client: a running count against a total,
// reported to the callback on creation, every increment, refresh and
// description change. Reporting never throws.
class ProgressBar {
public:
    ProgressBar(DownloadProgress callback, std::string default_description, std::uint64_t total,
                std::string description = {});
    void update(std::uint64_t increment);
    void refresh();
    void set_description(std::string description);

private:
    void report();

    DownloadProgress callback_;
    std::string default_description_;
    std::string description_;
    std::uint64_t total_;
    std::uint64_t count_ = 0;
};

// Makes bars for a download; each bar reports through the hook's callback.
class ProgressHook {
public:
    ProgressHook(DownloadProgress callback, std::string default_description);
    std::unique_ptr<ProgressBar> make_bar(std::uint64_t total, std::string description = {}) const;

private:
    DownloadProgress callback_;
    std::string default_description_;
};

// Chooses the files to fetch from the names a repository lists; an empty
// choice means the repository holds no model we can use.
using FileSelection = std::function<std::vector<std::string>(const std::vector<std::string>& names)>;

// The hub refuses the repository (HTTP 401, 403 or 404) or it holds no
// usable model: a download moves on to the model's next source instead of
// retrying. Time-outs and broken transfers are plain std::runtime_error.
class RepoUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the user reads when the hub cannot be reached at all.
inline constexpr std::string_view OFFLINE_MESSAGE = "You appear to be offline";

// A download that ends at once, without the retries a passing network fault
// gets: the hub's name does not resolve or no route leads there, the user
// cancelled, or a file was refused before it was written (too large for the
// model or for the free disk space).
class DownloadStopped : public std::runtime_error {
public:
    enum class Reason { Offline, Cancelled, Refused };
    DownloadStopped(Reason reason, const std::string& message) : std::runtime_error(message), reason_(reason) {}
    Reason reason() const { return reason_; }

private:
    Reason reason_;
};

// What bounds one snapshot download and what can stop it.
struct SnapshotLimits {
    std::uint64_t max_file_bytes = 0;  // no announced file may be larger; 0: no bound
    std::uint64_t reserve_bytes = 0;   // disk space that must stay free afterwards
    std::function<bool()> cancelled;   // polled while transfers run; true stops them
};

// The download client: fetches a snapshot of a repository into a cache root.
class SnapshotClient {
public:
    virtual ~SnapshotClient() = default;
    // Fetches the files of `repo` that `select` picks into `root` with at most
    // `max_workers` parallel transfers, each checked against the size and
    // hash the hub publishes; returns the snapshot folder. Throws
    // DownloadStopped when retrying cannot help (offline, cancelled, a file
    // refused for its size), RepoUnavailable or std::runtime_error otherwise.
    virtual fs::path snapshot_download(const std::string& repo, const fs::path& root, const FileSelection& select,
                                       int max_workers, const ProgressHook* progress,
                                       const SnapshotLimits& limits) = 0;
};

// How long a file transfer of the hub client may go without progress.
struct HubTransferLimits {
    double connect_timeout = 15.0;
    double stall_timeout = 60.0;         // seconds without a single byte
    double min_rate_window = 60.0;       // seconds over which min_bytes_per_second must be met
    std::uint64_t min_bytes_per_second = 1024;
};

// The client that speaks the model hub's HTTP interface (hub_client.cpp).
std::shared_ptr<SnapshotClient> make_hub_client(HubTransferLimits limits = {});

struct DownloadOptions {
    DownloadProgress progress;                // optional
    std::optional<fs::path> download_root;    // default: the application's models directory
    int max_retries = 10;
    std::shared_ptr<SnapshotClient> client;   // default: make_hub_client()
    // Waits between attempts; tests replace it to record the pauses.
    std::function<void(std::chrono::duration<double>)> sleep;
    // Polled during the download and between attempts; true cancels it
    // (DownloadStopped with Reason::Cancelled) and removes what it wrote.
    std::function<bool()> cancelled;
    // A hub file larger than this many times the catalog's size for the
    // model is refused before it is written. The catalog gives the float16
    // conversion's size; original float32 checkpoints are about twice that.
    double size_margin = 2.5;
    // Disk space a download must leave free.
    std::uint64_t free_space_reserve = 256ull << 20;
};

// The largest file a download of this model may write (see size_margin); 0
// for a model outside the catalog.
std::uint64_t max_model_file_bytes(std::string_view model_id, double size_margin);

// The files the recogniser reads, out of a repository's top-level names: for
// a CTranslate2 conversion model.bin, config.json, preprocessor_config.json
// and its tokenizer or vocabulary; for an original checkpoint config.json,
// generation_config.json, preprocessor_config.json, tokenizer.json (else
// vocab.json, merges.txt and added_tokens.json) and model.safetensors (else
// its index and shards). Weights in other formats are never chosen. Empty
// when the names do not make a complete model of either layout.
std::vector<std::string> select_model_files(const std::vector<std::string>& names);

// Downloads the model (a complete local copy is returned at once without
// contacting the hub); returns the snapshot folder. Each attempt tries the
// model's sources in order and moves to the next one when the hub refuses or
// lacks a source. Throws std::runtime_error after the last failed attempt,
// or at once when every source is refused, and DownloadStopped at once when
// retrying cannot help (offline, cancelled, refused for its size). A
// download that fails for good removes its partial files (the whole
// repository folder when it created it).
fs::path download_model(std::string_view model_id, DownloadOptions options = {});

}  // namespace loquanta::models
