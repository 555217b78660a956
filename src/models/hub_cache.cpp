#include "models/hub_cache.hpp"

#include "core/constants.hpp"
#include "models/catalog.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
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

// One component of a folder: no separator, not "." or "..".
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool non_empty_file(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return false;
    const auto size = fs::file_size(p, ec);
    return !ec && size > 0;
}

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool is_complete_conversion(const fs::path& snapshot) {
    // A dangling or empty model.bin can never load, and a download would
    // never repair it if we called it complete.
    if (!non_empty_file(snapshot / "model.bin")) return false;
    for (const char* name : {"tokenizer.json", "vocabulary.txt", "vocabulary.json"}) {
        if (present(snapshot / name)) return true;
    }
    return false;
}

// Every shard the index names is present and non-empty; an index that cannot
// be read, names no shard or names a path outside the folder is incomplete.
bool shards_complete(const fs::path& snapshot) {
    const auto text = util::read_file(snapshot / "model.safetensors.index.json");
    if (!text.data) return false;
    const auto parsed = util::parse_json(*text.data);
    if (!parsed.value || !parsed.value->is_object()) return false;
    const util::Json* map = util::find_member(*parsed.value, "weight_map");
    if (map == nullptr || !map->is_object() || map->empty()) return false;
    std::set<std::string> shards;
    for (const auto& [tensor, shard] : map->items()) {
        if (!shard.is_string()) return false;
        shards.insert(shard.get<std::string>());
    }
    for (const auto& shard : shards) {
        if (!is_plain_file_name(shard) || !non_empty_file(snapshot / shard)) return false;
    }
    return true;
}

bool is_complete_checkpoint(const fs::path& snapshot) {
    if (!present(snapshot / "config.json")) return false;
    const bool tokenizer =
        present(snapshot / "tokenizer.json") || (present(snapshot / "vocab.json") && present(snapshot / "merges.txt"));
    if (!tokenizer) return false;
    return non_empty_file(snapshot / "model.safetensors") || shards_complete(snapshot);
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
    return is_complete_conversion(snapshot) || is_complete_checkpoint(snapshot);
}

bool is_model_folder_path(std::string_view model_id) {
    if (model_id.empty()) return false;
    const fs::path p{std::string(model_id)};
    std::error_code ec;
    return p.is_absolute() || fs::is_directory(p, ec);
}

namespace {

struct Found {
    fs::path path;
    std::string repo;  // empty for a folder given by path
};

// The complete copy of a model: the folder itself when the id is a path,
// else the first source (in source order) with a complete snapshot.
std::optional<Found> find_local(std::string_view model_id, const std::optional<fs::path>& download_root) {
    if (is_model_folder_path(model_id)) {
        const fs::path folder{std::string(model_id)};
        if (is_complete_snapshot(folder)) return Found{folder, {}};
        return std::nullopt;
    }
    for (const auto& repo : sources_for(model_id)) {
        for (const auto& candidate : snapshot_candidates(repo, download_root)) {
            if (is_complete_snapshot(candidate)) return Found{candidate, repo};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<fs::path> local_model_path(std::string_view model_id, const std::optional<fs::path>& download_root) {
    if (auto found = find_local(model_id, download_root)) return found->path;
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
        const auto found = find_local(m.id, download_root);
        if (!found) continue;
        out.push_back({m.id, m.label, found->repo, found->path, model_disk_size_mb(m.id, download_root)});
    }
    return out;
}

bool delete_model(std::string_view model_id, const std::optional<fs::path>& download_root) {
    if (is_model_folder_path(model_id))
        throw std::invalid_argument("A model folder given by path is not deleted by the application: " +
                                    std::string(model_id));
    const auto repos = sources_for(model_id);
    if (repos.empty()) throw std::invalid_argument("Not a model id that can be deleted: " + std::string(model_id));
    bool removed = false;
    for (const auto& repo : repos) {
        for (const auto& root : lookup_roots(download_root)) {
            const fs::path folder = repo_folder(root, repo);
            if (!fs::exists(fs::symlink_status(folder))) continue;
            fs::remove_all(folder);  // throws on failure, for the caller to show
            removed = true;
        }
    }
    return removed;
}

}  // namespace loquanta::models
