#include "models/catalog.hpp"

#include "util/text.hpp"

namespace loquanta::models {

const std::vector<ModelInfo>& MODEL_CATALOG() {
    static const std::vector<ModelInfo> catalog = {
        {"tiny.en", "Tiny (English)", "Systran/faster-whisper-tiny.en", "39M", 75, 350, "en", 2, 5,
         "Fastest and lightest. Good on weak CPUs; lower accuracy."},
        {"base.en", "Base (English)", "Systran/faster-whisper-base.en", "74M", 145, 500, "en", 3, 5,
         "Great speed/accuracy balance for CPU dictation. Recommended default when there is no GPU."},
        {"small.en", "Small (English)", "Systran/faster-whisper-small.en", "244M", 480, 1100, "en", 4, 4,
         "Accurate and still fast, especially on a GPU. The sweet spot for most modern PCs with a 4 GB+ NVIDIA "
         "card."},
        {"distil-small.en", "Distil-Small (English)", "Systran/faster-distil-whisper-small.en", "166M", 340, 900,
         "en", 4, 5, "Distilled small model: near small.en accuracy but faster and lighter. Good low-latency English pick."},
        {"medium.en", "Medium (English)", "Systran/faster-whisper-medium.en", "769M", 1530, 2600, "en", 5, 3,
         "Very high accuracy. Comfortable on 6 GB+ GPUs; fits ~4 GB at int8 but uses most of the VRAM. Slow on CPU."},
        {"distil-large-v3", "Distil-Large v3 (English)", "Systran/faster-distil-whisper-large-v3", "756M", 1520,
         2800, "en", 5, 4,
         "Distilled large-v3: close to large-v3 accuracy but much faster and lighter. Best high-end English pick."},
        {"large-v3", "Large v3 (Multilingual)", "Systran/faster-whisper-large-v3", "1.55B", 3090, 4700, "multi", 5,
         2, "Best accuracy and full multilingual support. Needs a 6 GB+ (ideally 8-10 GB) GPU; very slow on CPU."},
    };
    return catalog;
}

const ModelInfo* get_model(std::string_view model_id) {
    for (const auto& m : MODEL_CATALOG())
        if (m.id == model_id) return &m;
    return nullptr;
}

std::vector<std::string> catalog_ids() {
    std::vector<std::string> ids;
    for (const auto& m : MODEL_CATALOG()) ids.push_back(m.id);
    return ids;
}

std::optional<std::string> repo_for(std::string_view model_id) {
    if (const ModelInfo* m = get_model(model_id)) return m->repo;
    const std::string id = util::strip(model_id);
    if (id.empty()) return std::nullopt;
    if (util::to_lower(id.substr(0, 7)) == "distil-") return "Systran/faster-distil-whisper-" + id.substr(7);
    if (id.find('/') != std::string::npos) return id;
    return "Systran/faster-whisper-" + id;
}

bool is_safe_repo_id(std::string_view repo) {
    const std::size_t slash = repo.find('/');
    if (slash == std::string_view::npos || repo.find('/', slash + 1) != std::string_view::npos) return false;
    for (std::string_view part : {repo.substr(0, slash), repo.substr(slash + 1)}) {
        if (part.empty() || part == "." || part == ".." || part.size() > 96) return false;
        for (char c : part) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                            c == '_' || c == '-';
            if (!ok) return false;
        }
    }
    return true;
}

}  // namespace loquanta::models
