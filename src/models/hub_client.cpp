// The model hub's HTTP interface, spoken directly:
//   GET {endpoint}/api/models/{repo}/revision/main     the commit of the main branch
//   GET {endpoint}/api/models/{repo}/tree/{commit}     its files with sizes and hashes
//   GET {endpoint}/{repo}/resolve/{commit}/{file}      file content (Range to resume)
// Files are verified against the published size and hash (SHA-256 for large
// files kept in LFS, the git blob id for small ones) before they enter
// blobs/, then linked from snapshots/{commit}/ as the hub's cache layout
// prescribes. A refusal (401, 403, 404) is reported as RepoUnavailable.

#include "core/logging.hpp"
#include "models/download.hpp"
#include "models/hub_cache.hpp"
#include "util/files.hpp"
#include "util/hash.hpp"
#include "util/http.hpp"
#include "util/json.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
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
    bool valid = false;  // a well-formed hash and size were published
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

// The hub cannot be reached at all: its name does not resolve, or the
// network has no route to it. Retrying at once will not change that.
bool is_offline(const util::HttpResponse& reply) {
    if (reply.error == util::HttpError::Resolve) return true;
    if (reply.error != util::HttpError::Connect) return false;
    return reply.error_message == std::strerror(ENETUNREACH) || reply.error_message == std::strerror(EHOSTUNREACH);
}

// A failed exchange that retrying cannot mend, as the error the download loop
// should see; nothing for any other failure.
void throw_if_hopeless(const util::HttpResponse& reply) {
    if (is_offline(reply)) throw DownloadStopped(DownloadStopped::Reason::Offline, std::string(OFFLINE_MESSAGE));
    if (reply.error == util::HttpError::Cancelled)
        throw DownloadStopped(DownloadStopped::Reason::Cancelled, "Download cancelled");
}

std::string megabytes(std::uint64_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB"; }

class HubClient : public SnapshotClient {
public:
    explicit HubClient(HubTransferLimits limits) : limits_(limits) {}

    fs::path snapshot_download(const std::string& repo, const fs::path& root, const FileSelection& select,
                               int max_workers, const ProgressHook* progress, const SnapshotLimits& limits) override {
        const std::string commit = main_commit(repo, limits);
        const std::vector<RemoteFile> listed = list_files(repo, commit, limits);
        std::vector<std::string> names;
        for (const auto& f : listed) names.push_back(f.name);
        const std::vector<std::string> chosen = select(names);
        if (chosen.empty()) throw RepoUnavailable(repo + " holds no model files we can use");
        std::vector<RemoteFile> files;
        for (const auto& name : chosen) {
            const auto it =
                std::find_if(listed.begin(), listed.end(), [&](const RemoteFile& f) { return f.name == name; });
            if (it == listed.end()) continue;
            // The published size bounds the transfer (without it a server could
            // send an endless body) and the hash proves the content.
            if (!it->valid) throw std::runtime_error("listing of " + repo + " has no valid size or hash for " + name);
            // Refused before a byte is written: a file far larger than the
            // model can be is a wrong listing, not something to fill the disk with.
            if (limits.max_file_bytes > 0 && it->size > limits.max_file_bytes)
                throw DownloadStopped(DownloadStopped::Reason::Refused,
                                      "The hub offers " + name + " of " + repo + " with " + megabytes(it->size) +
                                          ", far more than this model needs (at most " +
                                          megabytes(limits.max_file_bytes) + "); nothing was downloaded");
            files.push_back(*it);
        }

        const fs::path folder = repo_folder(root, repo);
        const fs::path blobs = folder / "blobs";
        const fs::path snapshot = folder / "snapshots" / commit;
        util::make_dirs(blobs, 0755);
        util::make_dirs(snapshot, 0755);

        // Files with the same content share one blob: each blob is fetched
        // once (two workers writing one partial file would corrupt it) and
        // linked under every name.
        std::vector<std::vector<const RemoteFile*>> groups;
        for (const auto& f : files) {
            auto same =
                std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.front()->hash == f.hash; });
            if (same == groups.end())
                groups.push_back({&f});
            else
                same->push_back(&f);
        }
        std::uint64_t total = 0;
        std::uint64_t still_needed = 0;  // bytes to write, counting what partial files already hold
        for (const auto& g : groups) {
            const RemoteFile& f = *g.front();
            if (blob_present(blobs / f.hash, f.size)) continue;
            total += f.size;
            fs::path partial = blobs / f.hash;
            partial += ".incomplete";
            std::error_code ec;
            std::uint64_t have = fs::file_size(partial, ec);
            if (ec || have > f.size) have = 0;
            still_needed += f.size - have;
        }
        {
            std::error_code ec;
            const fs::space_info space = fs::space(blobs, ec);
            if (!ec && still_needed + limits.reserve_bytes > space.available)
                throw DownloadStopped(DownloadStopped::Reason::Refused,
                                      "Not enough disk space: the model needs " + megabytes(still_needed) + " and " +
                                          megabytes(space.available) + " are free (" +
                                          megabytes(limits.reserve_bytes) + " must stay free)");
        }
        std::mutex progress_mutex;
        std::unique_ptr<ProgressBar> bar = progress ? progress->make_bar(total) : nullptr;
        auto advance = [&](std::uint64_t n) {
            if (!bar || n == 0) return;
            std::lock_guard lock(progress_mutex);
            bar->update(n);
        };

        std::deque<const std::vector<const RemoteFile*>*> queue;
        for (const auto& g : groups) queue.push_back(&g);
        std::mutex queue_mutex;
        std::exception_ptr first_error;
        auto worker = [&] {
            while (true) {
                const std::vector<const RemoteFile*>* group = nullptr;
                {
                    std::lock_guard lock(queue_mutex);
                    if (queue.empty() || first_error) return;
                    group = queue.front();
                    queue.pop_front();
                }
                try {
                    fetch(repo, commit, *group->front(), blobs, advance, limits);
                    for (const RemoteFile* f : *group) link(folder, snapshot, *f);
                } catch (...) {
                    std::lock_guard lock(queue_mutex);
                    if (!first_error) first_error = std::current_exception();
                }
            }
        };
        std::vector<std::thread> workers;
        const int n = std::max(1, std::min<int>(max_workers, static_cast<int>(groups.size())));
        for (int i = 0; i < n; ++i)
            workers.emplace_back([&] {
                core::set_thread_name("hub-download");
                worker();
            });
        for (auto& t : workers) t.join();
        if (first_error) std::rethrow_exception(first_error);

        util::make_dirs(folder / "refs", 0755);
        util::write_file_atomic(folder / "refs" / "main", commit);
        return snapshot;
    }

private:
    // A reply to a listing request, as JSON; refusals and failures throw.
    static util::Json get_listing(const std::string& repo, const std::string& url, const SnapshotLimits& limits) {
        util::HttpRequest request;
        request.url = url;
        request.timeout = 30.0;
        request.cancelled = limits.cancelled;
        const util::HttpResponse reply = util::http_request(request);
        throw_if_hopeless(reply);
        if (reply.replied() && (reply.status == 401 || reply.status == 403 || reply.status == 404))
            throw RepoUnavailable("listing " + repo + " failed: " + reply.describe());
        if (!reply.ok()) throw std::runtime_error("listing " + repo + " failed: " + reply.describe());
        auto parsed = util::parse_json_reply(reply);
        if (!parsed.value) throw std::runtime_error("listing " + repo + " is not JSON: " + parsed.error);
        return std::move(*parsed.value);
    }

    static std::string main_commit(const std::string& repo, const SnapshotLimits& limits) {
        const util::Json info =
            get_listing(repo, endpoint() + "/api/models/" + url_encode_path(repo) + "/revision/main", limits);
        const std::string commit = info.is_object() ? util::string_or(info, "sha", "") : "";
        if (!is_hex(commit, 40)) throw std::runtime_error("listing " + repo + " has no valid revision");
        return commit;
    }

    // The files of the commit's top folder with their published sizes and hashes.
    static std::vector<RemoteFile> list_files(const std::string& repo, const std::string& commit,
                                              const SnapshotLimits& limits) {
        const util::Json tree =
            get_listing(repo, endpoint() + "/api/models/" + url_encode_path(repo) + "/tree/" + commit, limits);
        if (!tree.is_array()) throw std::runtime_error("listing of " + repo + " is not a file list");
        std::vector<RemoteFile> files;
        for (const auto& entry : tree) {
            if (!entry.is_object() || util::string_or(entry, "type", "") != "file") continue;
            RemoteFile f;
            f.name = util::string_or(entry, "path", "");
            if (!is_safe_file_name(f.name)) {
                log().warning("Ignoring unsafe file name in the listing of %s: %r", repo, f.name);
                continue;
            }
            const util::Json* lfs = util::find_member(entry, "lfs");
            std::optional<std::int64_t> size;
            if (lfs != nullptr && lfs->is_object()) {
                f.hash = util::string_or(*lfs, "oid", util::string_or(*lfs, "sha256", ""));
                f.sha256 = true;
                size = util::get_int(*lfs, "size");
            } else {
                f.hash = util::string_or(entry, "oid", "");
                size = util::get_int(entry, "size");
            }
            f.valid = is_hex(f.hash, f.sha256 ? 64 : 40) && size && *size >= 0;
            if (f.valid) f.size = static_cast<std::uint64_t>(*size);
            files.push_back(std::move(f));
        }
        return files;
    }

    static bool blob_present(const fs::path& blob, std::uint64_t size) {
        std::error_code ec;
        return fs::is_regular_file(blob, ec) && fs::file_size(blob, ec) == size && !ec;
    }

    void fetch(const std::string& repo, const std::string& commit, const RemoteFile& f, const fs::path& blobs,
               const std::function<void(std::uint64_t)>& advance, const SnapshotLimits& limits) const {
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
        request.cancelled = limits.cancelled;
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
            throw_if_hopeless(result.response);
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
