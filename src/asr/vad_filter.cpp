// Where the voice-activity network is found.

#include "asr/transcribe.hpp"
#include "util/process.hpp"

#include <cstdlib>
#include <system_error>

namespace loquanta::asr {

namespace {

constexpr const char* kVadFile = "silero_vad_v6.onnx";

std::filesystem::path executable_dir() {
    const std::filesystem::path exe = util::executable_path();
    return exe.empty() ? exe : exe.parent_path();
}

}  // namespace

std::filesystem::path default_vad_model_path() {
    if (const char* env = std::getenv("LOQUANTA_VAD_MODEL"); env != nullptr && *env != '\0') return env;
    std::vector<std::filesystem::path> candidates;
    const std::filesystem::path exe = executable_dir();
    if (!exe.empty()) {
        candidates.push_back(exe / "data" / kVadFile);
        candidates.push_back(exe.parent_path() / "share" / "loquanta" / kVadFile);
    }
#ifdef LOQUANTA_SOURCE_DATA_DIR
    candidates.push_back(std::filesystem::path(LOQUANTA_SOURCE_DATA_DIR) / kVadFile);
#endif
    std::error_code ec;
    for (const auto& candidate : candidates) {
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    }
    return candidates.empty() ? std::filesystem::path(kVadFile) : candidates.back();
}

}  // namespace loquanta::asr
