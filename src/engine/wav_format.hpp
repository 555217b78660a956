#pragma once
// Mono 16-bit PCM WAV files in memory: the feedback tones handed to the sound
// output and the recordings of the debug capture.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace loquanta::engine {

// A mono 16-bit PCM WAV file.
std::vector<std::uint8_t> wav_bytes(std::span<const std::int16_t> samples, int sample_rate);

// The samples of a 16-bit PCM WAV file (several channels are mixed down to
// one). Anything else, or a malformed file, gives nullopt.
struct DecodedWav {
    int sample_rate = 0;
    std::vector<std::int16_t> samples;
};
std::optional<DecodedWav> decode_wav(std::span<const std::uint8_t> wav);

}  // namespace loquanta::engine
