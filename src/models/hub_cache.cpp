#include "models/hub_cache.hpp"

#include "core/constants.hpp"
#include "models/catalog.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <stdexcept>

namespace loquanta::models {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// The repository of a model id, only when it is safe to use as a folder name.
std::optional<std::string> safe_repo(std::string_view model_id) {
    auto repo = repo_for(model_id);
    if (!repo || !is_safe_repo_id(*repo)) return std::nullopt;
    return repo;
}

std::vector<fs::path> snapshot_candidates(std::string_view repo, const std::optional<fs::path>& download_root) {
    struct Candidate {
        fs::path path;
        std::optional<fs::file_time_type> mtime;
    };
    std::vector<Candidate> found;
    for (const auto& root : lookup_roots(download_root)) {
        std::error_code ec;
        fs::directory_iterator it(repo_folder(root, repo) / "snapshots", ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::error_code dir_ec;
            if (!it->is_directory(dir_ec)) continue;
            std::error_code time_ec;
            auto t = fs::last_write_time(it->path(), time_ec);
            found.push_back({it->path(), time_ec ? std::nullopt : std::optional(t)});
        }
    }
    // Newest first; a candidate whose time cannot be read keeps its place.
    std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        return a.mtime && b.mtime && *a.mtime > *b.mtime;
    });
    std::vector<fs::path> out;
    for (auto& c : found) out.push_back(std::move(c.path));
    return out;
}

double round_half_even_1(double mb) {
    const int old = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const double r = std::nearbyint(mb * 10.0) / 10.0;
    std::fesetround(old);
    return r;
}

}  // namespace

fs::path standard_hub_cache() {
    for (const char* name : {"HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE"}) {
        const std::string v = env(name);
        if (!v.empty()) return v;
    }
    const std::string hf_home = env("HF_HOME");
    if (!hf_home.empty()) return fs::path(hf_home) / "hub";
    return core::home_dir() / ".cache" / "huggingface" / "hub";
}

fs::path write_root(const std::optional<fs::path>& download_root) {
    if (download_root && !download_root->empty()) return *download_root;
    return core::MODELS_DIR();
}

std::vector<fs::path> lookup_roots(const std::optional<fs::path>& download_root) {
    if (download_root && !download_root->empty()) return {*download_root};
    std::vector<fs::path> roots;
    for (const fs::path& p : {core::MODELS_DIR(), standard_hub_cache()}) {
        if (!p.empty() && std::find(roots.begin(), roots.end(), p) == roots.end()) roots.push_back(p);
    }
    return roots;
}

fs::path repo_folder(const fs::path& root, std::string_view repo) {
    return root / ("models--" + util::replace_all(std::string(repo), "/", "--"));
}

bool is_complete_snapshot(const fs::path& snapshot) {
    std::error_code ec;
    // A dangling or empty model.bin can never load, and a download would
    // never repair it if we called it complete.
    const fs::path model = snapshot / "model.bin";
    if (!fs::is_regular_file(model, ec) || fs::file_size(model, ec) == 0 || ec) return false;
    for (const char* name : {"tokenizer.json", "vocabulary.txt", "vocabulary.json"}) {
        if (fs::exists(snapshot / name, ec)) return true;
    }
    return false;
}

std::optional<fs::path> local_model_path(std::string_view model_id, const std::optional<fs::path>& download_root) {
    const auto repo = safe_repo(model_id);
    if (!repo) return std::nullopt;
    for (const auto& candidate : snapshot_candidates(*repo, download_root)) {
        if (is_complete_snapshot(candidate)) return candidate;
    }
    return std::nullopt;
}

bool is_downloaded(std::string_view model_id, const std::optional<fs::path>& download_root) {
    return local_model_path(model_id, download_root).has_value();
}

std::optional<double> model_disk_size_mb(std::string_view model_id, const std::optional<fs::path>& download_root) {
    const auto snapshot = local_model_path(model_id, download_root);
    if (!snapshot) return std::nullopt;
    std::error_code ec;
    std::set<fs::path> seen;
    std::uintmax_t total = 0;
    fs::recursive_directory_iterator it(*snapshot, ec);
    if (ec) return std::nullopt;
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        std::error_code file_ec;
        if (!it->is_regular_file(file_ec)) continue;  // follows links
        const fs::path real = fs::canonical(it->path(), file_ec);
        if (file_ec || !seen.insert(real).second) continue;
        const auto size = fs::file_size(real, file_ec);
        if (!file_ec) total += size;
    }
    return round_half_even_1(static_cast<double>(total) / 1048576.0);
}

std::vector<InstalledModel> list_installed(const std::optional<fs::path>& download_root) {
    std::vector<InstalledModel> out;
    for (const auto& m : MODEL_CATALOG()) {
        const auto path = local_model_path(m.id, download_root);
        if (!path) continue;
        out.push_back({m.id, m.label, m.repo, *path, model_disk_size_mb(m.id, download_root)});
    }
    return out;
}

bool delete_model(std::string_view model_id, const std::optional<fs::path>& download_root) {
    const auto repo = safe_repo(model_id);
    if (!repo) throw std::invalid_argument("Not a model id that can be deleted: " + std::string(model_id));
    bool removed = false;
    for (const auto& root : lookup_roots(download_root)) {
        const fs::path folder = repo_folder(root, *repo);
        if (!fs::exists(fs::symlink_status(folder))) continue;
        fs::remove_all(folder);  // throws on failure, for the caller to show
        removed = true;
    }
    return removed;
}

}  // namespace loquanta::models
