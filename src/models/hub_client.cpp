// The model hub's HTTP interface, spoken directly:
//   GET {endpoint}/api/models/{repo}/revision/main?blobs=true   file list with hashes
//   GET {endpoint}/{repo}/resolve/{commit}/{file}                file content (Range to resume)
// Files are verified against the announced hash (SHA-256 for large files, the
// git blob id for small ones) before they enter blobs/, then linked from
// snapshots/{commit}/ as the hub's cache layout prescribes.

#include "core/logging.hpp"
#include "models/download.hpp"
#include "models/hub_cache.hpp"
#include "util/files.hpp"
#include "util/hash.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

#include <fnmatch.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

namespace loquanta::models {

namespace {

core::Logger log() { return core::get_logger("parlino.models"); }

struct RemoteFile {
    std::string name;
    std::uint64_t size = 0;
    std::string hash;  // lower-case hex
    bool sha256 = false;
};

std::string endpoint() {
    const char* v = std::getenv("HF_ENDPOINT");
    std::string e = v && *v ? v : "https://huggingface.co";
    while (!e.empty() && e.back() == '/') e.pop_back();
    return e;
}

bool is_hex(std::string_view s, std::size_t length) {
    if (s.size() != length) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Names from the listing become paths: nothing absolute, no "..", no backslash or NUL.
bool is_safe_file_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string_view::npos ||
        name.find('\0') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view part = name.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

std::string url_encode_path(std::string_view path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~' || c == '/';
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

bool matches_any(const std::string& name, const std::vector<std::string>& patterns) {
    for (const auto& p : patterns)
        if (::fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
    return false;
}

class HubClient : public SnapshotClient {
public:
    explicit HubClient(HubTransferLimits limits) : limits_(limits) {}

    fs::path snapshot_download(const std::string& repo, const fs::path& root, const std::vector<std::string>& patterns,
                               int max_workers, const ProgressHook* progress) override {
        util::HttpRequest listing;
        listing.url = endpoint() + "/api/models/" + url_encode_path(repo) + "/revision/main?blobs=true";
        listing.timeout = 30.0;
        const util::HttpResponse reply = util::http_request(listing);
        if (!reply.ok()) throw std::runtime_error("listing " + repo + " failed: " + reply.describe());
        const auto parsed = util::parse_json_reply(reply);
        if (!parsed.value) throw std::runtime_error("listing " + repo + " is not JSON: " + parsed.error);
        const std::string commit = util::string_or(*parsed.value, "sha", "");
        if (!is_hex(commit, 40)) throw std::runtime_error("listing " + repo + " has no valid revision");

        std::vector<RemoteFile> files;
        const util::Json* siblings = util::find_member(*parsed.value, "siblings");
        if (siblings != nullptr && siblings->is_array()) {
            for (const auto& s : *siblings) {
                RemoteFile f;
                f.name = util::string_or(s, "rfilename", "");
                if (!matches_any(f.name, patterns)) continue;
                if (!is_safe_file_name(f.name)) {
                    log().warning("Ignoring unsafe file name in the listing of %s: %r", repo, f.name);
                    continue;
                }
                const util::Json* lfs = util::find_member(s, "lfs");
                std::optional<std::int64_t> size;
                if (lfs != nullptr && lfs->is_object()) {
                    f.hash = util::string_or(*lfs, "sha256", util::string_or(*lfs, "oid", ""));
                    f.sha256 = true;
                    size = util::get_int(*lfs, "size");
                } else {
                    f.hash = util::string_or(s, "blobId", "");
                    size = util::get_int(s, "size");
                }
                if (!is_hex(f.hash, f.sha256 ? 64 : 40))
                    throw std::runtime_error("listing of " + repo + " has no valid hash for " + f.name);
                // The announced size bounds the transfer: without it a server
                // could send an endless body.
                if (!size || *size < 0)
                    throw std::runtime_error("listing of " + repo + " has no valid size for " + f.name);
                f.size = static_cast<std::uint64_t>(*size);
                files.push_back(std::move(f));
            }
        }

        const fs::path folder = repo_folder(root, repo);
        const fs::path blobs = folder / "blobs";
        const fs::path snapshot = folder / "snapshots" / commit;
        util::make_dirs(blobs, 0755);
        util::make_dirs(snapshot, 0755);

        std::uint64_t total = 0;
        for (const auto& f : files)
            if (!blob_present(blobs / f.hash, f.size)) total += f.size;
        std::mutex progress_mutex;
        std::unique_ptr<ProgressBar> bar = progress ? progress->make_bar(total) : nullptr;
        auto advance = [&](std::uint64_t n) {
            if (!bar || n == 0) return;
            std::lock_guard lock(progress_mutex);
            bar->update(n);
        };

        std::deque<const RemoteFile*> queue;
        for (const auto& f : files) queue.push_back(&f);
        std::mutex queue_mutex;
        std::string first_error;
        auto worker = [&] {
            while (true) {
                const RemoteFile* f = nullptr;
                {
                    std::lock_guard lock(queue_mutex);
                    if (queue.empty() || !first_error.empty()) return;
                    f = queue.front();
                    queue.pop_front();
                }
                try {
                    fetch(repo, commit, *f, blobs, advance);
                    link(folder, snapshot, *f);
                } catch (const std::exception& e) {
                    std::lock_guard lock(queue_mutex);
                    if (first_error.empty()) first_error = e.what();
                }
            }
        };
        std::vector<std::thread> workers;
        const int n = std::max(1, std::min<int>(max_workers, static_cast<int>(files.size())));
        for (int i = 0; i < n; ++i) workers.emplace_back([&] {
            core::set_thread_name("hub-download");
            worker();
        });
        for (auto& t : workers) t.join();
        if (!first_error.empty()) throw std::runtime_error(first_error);

        util::make_dirs(folder / "refs", 0755);
        util::write_file_atomic(folder / "refs" / "main", commit);
        return snapshot;
    }

private:
    static bool blob_present(const fs::path& blob, std::uint64_t size) {
        std::error_code ec;
        return fs::is_regular_file(blob, ec) && fs::file_size(blob, ec) == size && !ec;
    }

    void fetch(const std::string& repo, const std::string& commit, const RemoteFile& f, const fs::path& blobs,
               const std::function<void(std::uint64_t)>& advance) const {
        const fs::path blob = blobs / f.hash;
        if (blob_present(blob, f.size)) return;
        fs::path partial = blob;
        partial += ".incomplete";

        util::HttpRequest request;
        request.url = endpoint() + "/" + url_encode_path(repo) + "/resolve/" + commit + "/" + url_encode_path(f.name);
        request.timeout = 0;  // large files: only a stall or a crawl aborts
        request.stall_timeout = limits_.stall_timeout;
        request.min_rate_window = limits_.min_rate_window;
        request.min_bytes_per_second = limits_.min_bytes_per_second;
        request.connect_timeout = limits_.connect_timeout;
        // Not a byte past the announced size (the cap counts a resumed file's earlier part).
        request.max_body_bytes = std::max<std::uint64_t>(f.size, 1);
        std::uint64_t reported = 0;
        util::DownloadOptions options;
        options.resume = true;
        options.progress = [&](std::uint64_t done, std::uint64_t) {
            if (done > reported) {
                advance(done - reported);
                reported = done;
            }
        };
        std::error_code ec;
        const std::uint64_t before = fs::exists(partial, ec) ? fs::file_size(partial, ec) : 0;
        if (before > 0) {
            advance(before);
            reported = before;
        }
        const util::DownloadResult result = util::http_download(request, partial, options);
        if (!result.ok()) {
            if (result.response.error == util::HttpError::TooLarge) fs::remove(partial, ec);
            throw std::runtime_error("downloading " + f.name + " failed: " +
                                     (result.response.error == util::HttpError::TooLarge
                                          ? "the server sent more than the announced " + std::to_string(f.size) +
                                                " bytes"
                                          : result.response.describe()));
        }
        if (result.bytes != f.size) {
            fs::remove(partial, ec);
            throw std::runtime_error("downloaded " + f.name + " has " + std::to_string(result.bytes) +
                                     " bytes, not the announced " + std::to_string(f.size));
        }

        const auto actual = f.sha256 ? util::sha256_file(partial) : util::git_blob_sha1_file(partial);
        if (!actual || *actual != f.hash) {
            fs::remove(partial, ec);  // start afresh next time
            throw std::runtime_error("downloaded " + f.name + " does not match its published checksum");
        }
        fs::rename(partial, blob);
    }

    // snapshots/<commit>/<name> -> a relative link to blobs/<hash>, however deep <name> is.
    static void link(const fs::path& folder, const fs::path& snapshot, const RemoteFile& f) {
        const fs::path target = snapshot / f.name;
        util::make_dirs(target.parent_path(), 0755);
        const fs::path relative = (folder / "blobs" / f.hash).lexically_relative(target.parent_path());
        std::error_code ec;
        fs::remove(target, ec);
        fs::create_symlink(relative, target);
    }

    HubTransferLimits limits_;
};

}  // namespace

std::shared_ptr<SnapshotClient> make_hub_client(HubTransferLimits limits) {
    return std::make_shared<HubClient>(limits);
}

}  // namespace loquanta::models
