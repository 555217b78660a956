#pragma once
// The default microphone through PortAudio.

#include "engine/audio_input.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace loquanta::engine {

// Blocks are asked for in 256-sample units, so every block carries a
// meaningful level and the recording cap holds whatever the host would
// otherwise deliver.
inline constexpr unsigned long PORTAUDIO_BLOCK_SAMPLES = 256;

// The microphone named by `device_name()` (read at every open; empty: the
// system's default). A chosen device that is missing or cannot be opened
// falls back to the default; `on_fallback(name, reason)` hears about it.
struct InputChoice {
    std::function<std::string()> device_name;
    std::function<void(const std::string& name, const std::string& reason)> on_fallback;
};
std::shared_ptr<AudioInput> make_portaudio_input(InputChoice choice = {});

// The names of the input devices PortAudio offers now, the default first
// (discovered afresh when no stream is open). Empty when there is none or
// PortAudio cannot start.
struct InputDevices {
    std::vector<std::string> names;
    std::string default_name;  // empty when there is no default input
    std::string error;         // why the list is empty, when it is
};
InputDevices list_input_devices();

}  // namespace loquanta::engine
