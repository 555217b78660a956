#include "core/constants.hpp"

#include "core/paths_platform.hpp"
#include "util/text.hpp"

#include <mutex>

namespace loquanta::core {

namespace {

fs::path compute_data_dir() { return data_root() / std::string(APP_NAME); }

std::mutex g_dir_mutex;
fs::path g_data_dir;
bool g_data_dir_set = false;

}  // namespace

std::string state_label(std::string_view state) {
    if (state == IDLE) return "idle";
    if (state == RECORDING) return "recording";
    if (state == TRANSCRIBING) return "transcribing";
    return util::to_lower(state);
}

const fs::path& DATA_DIR() {
    std::lock_guard lock(g_dir_mutex);
    if (!g_data_dir_set) {
        g_data_dir = compute_data_dir();
        g_data_dir_set = true;
    }
    return g_data_dir;
}

void recompute_data_dir_for_testing() {
    std::lock_guard lock(g_dir_mutex);
    g_data_dir = compute_data_dir();
    g_data_dir_set = true;
}

fs::path CONFIG_PATH() { return DATA_DIR() / "config.json"; }
fs::path LOG_PATH() { return DATA_DIR() / "parlino.log"; }
fs::path MODELS_DIR() { return DATA_DIR() / "models"; }
fs::path RECORDINGS_DIR() { return DATA_DIR() / "recordings"; }
fs::path HISTORY_PATH() { return DATA_DIR() / "history.jsonl"; }
fs::path CORRECTIONS_PATH() { return DATA_DIR() / "corrections.json"; }
fs::path PERSONAL_VOCAB_PATH() { return DATA_DIR() / "personal_vocab.json"; }
fs::path SNIPPETS_PATH() { return DATA_DIR() / "snippets.json"; }
fs::path MODES_PATH() { return DATA_DIR() / "modes.json"; }

}  // namespace loquanta::core
