#pragma once
// The speech models the application offers, in display order, and the
// mapping from a model id ("small.en", "distil-large-v3") to its repositories
// on the model hub: a CTranslate2 conversion first, the original checkpoint
// second.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::models {

struct ModelInfo {
    std::string id;         // the value of the configuration key "model"
    std::string label;      // display name
    std::string repo;       // hub repository id
    std::string params;     // parameter count as display text
    int disk_mb = 0;        // approximate download size
    int vram_mb_int8 = 0;   // approximate GPU memory at int8
    std::string languages;  // "en" or "multi"
    int quality = 0;        // 1..5, higher is better
    int speed = 0;          // 1..5, higher is faster
    std::string notes;
    // The original checkpoint (Transformers layout), fetched when the hub
    // refuses or lacks `repo`.
    std::string original_repo;
};

const std::vector<ModelInfo>& MODEL_CATALOG();
const ModelInfo* get_model(std::string_view model_id);
std::vector<std::string> catalog_ids();

// The repository of a model id, or nullopt for a blank id. Ids outside the
// catalog map to Systran's conversions ("small" -> "Systran/faster-whisper-small").
std::optional<std::string> repo_for(std::string_view model_id);

// The repositories a model id may be fetched from, in the order they are
// tried: a catalog entry's conversion and then its original checkpoint; any
// other id its repo_for alone. Only safe repository ids are returned, so an
// id without one gives an empty list.
std::vector<std::string> sources_for(std::string_view model_id);

// True for an "owner/name" repository id made only of letters, digits, '.',
// '_' and '-' (and neither part "." or ".."): the only ids whose cache
// folders we create, read or delete.
bool is_safe_repo_id(std::string_view repo);

}  // namespace loquanta::models
