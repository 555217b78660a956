#pragma once
// Asynchronous playback of short in-memory sounds (the feedback tones).

#include <cstdint>
#include <span>

namespace loquanta::engine {

class SoundOutput {
public:
    virtual ~SoundOutput() = default;
    // Starts playing a WAV file held in memory and returns without waiting
    // for it to end; a sound still playing is cut off. False when the sound
    // cannot be played (no output device, a sound system error, a malformed
    // file). The bytes are not used after the call returns.
    virtual bool play(std::span<const std::uint8_t> wav) = 0;
    // A plain system beep; false where the platform has none.
    virtual bool beep(int frequency_hz, int duration_ms) = 0;
};

}  // namespace loquanta::engine
