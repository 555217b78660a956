#pragma once
// The default microphone through PortAudio.

#include "engine/audio_input.hpp"

#include <memory>

namespace loquanta::engine {

// Blocks are asked for in 256-sample units, so every block carries a
// meaningful level and the recording cap holds whatever the host would
// otherwise deliver.
inline constexpr unsigned long PORTAUDIO_BLOCK_SAMPLES = 256;

std::shared_ptr<AudioInput> make_portaudio_input();

}  // namespace loquanta::engine
