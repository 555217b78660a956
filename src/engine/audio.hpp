#pragma once
// Audio as the engine passes it around: mono 32-bit float samples at the
// engine's sample rate, and the work item the control thread hands to the worker.

#include <string>
#include <string_view>
#include <vector>

namespace loquanta::engine {

using Audio = std::vector<float>;

// What a recording was for.
inline constexpr std::string_view KIND_DICTATION = "dictation";
inline constexpr std::string_view KIND_COMMAND = "command";

// Once queued, the audio belongs to the worker.
struct WorkItem {
    Audio audio;
    std::string kind;  // KIND_DICTATION or KIND_COMMAND
};

}  // namespace loquanta::engine
