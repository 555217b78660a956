#include "models/catalog.hpp"

#include "util/text.hpp"
#include <algorithm>

namespace loquanta::models {

const std::vector<ModelInfo>& MODEL_CATALOG() {
    static const std::vector<ModelInfo> catalog = {
        {"tiny.en", "Tiny (English)", "Systran/faster-whisper-tiny.en", "39M", 75, 350, "en", 2, 5,
         "Fastest and lightest. Good on weak CPUs; lower accuracy.", "openai/whisper-tiny.en"},
        {"base.en", "Base (English)", "Systran/faster-whisper-base.en", "74M", 145, 500, "en", 3, 5,
         "Great speed/accuracy balance for CPU dictation. Recommended default when there is no GPU.",
         "openai/whisper-base.en"},
        {"small.en", "Small (English)", "Systran/faster-whisper-small.en", "244M", 480, 1100, "en", 4, 4,
         "Accurate and still fast, especially on a GPU. The sweet spot for most modern PCs with a 4 GB+ NVIDIA "
         "card.",
         "openai/whisper-small.en"},
        {"distil-small.en", "Distil-Small (English)", "Systran/faster-distil-whisper-small.en", "166M", 340, 900, "en",
         4, 5, "Distilled small model: near small.en accuracy but faster and lighter. Good low-latency English pick.",
         "distil-whisper/distil-small.en"},
        {"medium.en", "Medium (English)", "Systran/faster-whisper-medium.en", "769M", 1530, 2600, "en", 5, 3,
         "Very high accuracy. Comfortable on 6 GB+ GPUs; fits ~4 GB at int8 but uses most of the VRAM. Slow on CPU.",
         "openai/whisper-medium.en"},
        {"distil-large-v3", "Distil-Large v3 (English)", "Systran/faster-distil-whisper-large-v3", "756M", 1520, 2800,
         "en", 5, 4,
         "Distilled large-v3: close to large-v3 accuracy but much faster and lighter. Best high-end English pick.",
         "distil-whisper/distil-large-v3"},
        {"large-v3", "Large v3 (Multilingual)", "Systran/faster-whisper-large-v3", "1.55B", 3090, 4700, "multi", 5, 2,
         "Best accuracy and full multilingual support. Needs a 6 GB+ (ideally 8-10 GB) GPU; very slow on CPU.",
         "openai/whisper-large-v3"},
        // Multilingual light models for users of other languages.
        {"tiny", "Tiny (Multilingual)", "Systran/faster-whisper-tiny", "39M", 75, 350, "multi", 2, 5,
         "Fastest and lightest, for many languages. Good on weak CPUs; lower accuracy.", "openai/whisper-tiny"},
        {"base", "Base (Multilingual)", "Systran/faster-whisper-base", "74M", 145, 500, "multi", 3, 5,
         "Balanced speed and accuracy on a CPU, for many languages.", "openai/whisper-base"},
        {"small", "Small (Multilingual)", "Systran/faster-whisper-small", "244M", 485, 1100, "multi", 4, 4,
         "Accurate multilingual model, still fast on a modern CPU or any GPU.", "openai/whisper-small"},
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

std::vector<std::string> sources_for(std::string_view model_id) {
    std::vector<std::string> out;
    std::vector<std::string> candidates;
    if (const ModelInfo* m = get_model(model_id)) {
        candidates = {m->repo, m->original_repo};
    } else if (auto repo = repo_for(model_id)) {
        candidates = {*repo};
    }
    for (auto& repo : candidates) {
        if (is_safe_repo_id(repo) && std::find(out.begin(), out.end(), repo) == out.end())
            out.push_back(std::move(repo));
    }
    return out;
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
