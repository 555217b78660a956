#pragma once
// Downloaded models in the model hub's cache layout:
//   <root>/models--<owner>--<name>/{blobs,refs,snapshots/<revision>/<files>}
// A snapshot holds one of two layouts. A CTranslate2 conversion is complete
// when its model.bin resolves to a non-empty file and it has a
// tokenizer.json, vocabulary.txt or vocabulary.json. An original
// (Transformers) checkpoint is complete when it has config.json, a tokenizer
// (tokenizer.json, or vocab.json with merges.txt) and its weights: a
// non-empty model.safetensors, or model.safetensors.index.json with every
// shard it names present and non-empty.
//
// Everywhere a model id is taken, a model folder given by path (absolute, or
// an existing directory) stands for itself, and an "owner/name" repository
// id for that repository.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::models {

namespace fs = std::filesystem;

// HF_HUB_CACHE, HUGGINGFACE_HUB_CACHE, $HF_HOME/hub or ~/.cache/huggingface/hub.
fs::path standard_hub_cache();

// Where downloads go: the explicit root, else the application's models directory.
fs::path write_root(const std::optional<fs::path>& download_root);
// Where lookups and deletions look: only the explicit root when given, else the
// models directory and then the standard hub cache.
std::vector<fs::path> lookup_roots(const std::optional<fs::path>& download_root);

// "<root>/models--Systran--faster-whisper-small.en"
fs::path repo_folder(const fs::path& root, std::string_view repo);

bool is_complete_snapshot(const fs::path& snapshot);

// True when the id names a folder on disk rather than a catalog model or a
// repository: an absolute path or an existing directory.
bool is_model_folder_path(std::string_view model_id);

std::optional<fs::path> local_model_path(std::string_view model_id,
                                         const std::optional<fs::path>& download_root = std::nullopt);
bool is_downloaded(std::string_view model_id, const std::optional<fs::path>& download_root = std::nullopt);
// Size on disk in MB (2^20 bytes, one decimal), each real file counted once.
std::optional<double> model_disk_size_mb(std::string_view model_id,
                                         const std::optional<fs::path>& download_root = std::nullopt);

struct InstalledModel {
    std::string id;
    std::string label;
    std::string repo;  // the repository the snapshot came from
    fs::path path;
    std::optional<double> disk_mb;
};
std::vector<InstalledModel> list_installed(const std::optional<fs::path>& download_root = std::nullopt);

// Removes the model's repository folders (conversion and original) under
// every lookup root. Returns whether one was present; throws
// std::filesystem::filesystem_error on a file-system failure, and
// std::invalid_argument for an id that does not name a safe repository. A
// folder given by path belongs to the user and is never deleted (also
// std::invalid_argument).
bool delete_model(std::string_view model_id, const std::optional<fs::path>& download_root = std::nullopt);

}  // namespace loquanta::models
