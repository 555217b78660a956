#pragma once
// The microphone as the engine sees it: open the default input device as a
// mono float32 stream at a sample rate and get each block on the audio
// thread. PortAudio serves it in the product; tests may feed their own blocks.

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

namespace loquanta::engine {

// One block of samples, on the audio thread. `status` is empty unless the
// device reported something (an overflow); the pointer is valid during the call only.
using AudioBlockCallback = std::function<void(const float* samples, std::size_t count, std::string_view status)>;

class AudioStream {
public:
    virtual ~AudioStream() = default;
    // Stops and closes the stream. When it returns, no callback is running or
    // will run. Throws when the device reports an error while closing (the
    // stream counts as closed anyway).
    virtual void close() = 0;
};

class AudioInput {
public:
    virtual ~AudioInput() = default;
    // Opens and starts the default input device: one channel, 32-bit float,
    // `sample_rate` Hz. Throws std::runtime_error with a readable description
    // when there is no usable device.
    virtual std::unique_ptr<AudioStream> open(int sample_rate, AudioBlockCallback on_block) = 0;
    // Does the slow one-time set-up (device discovery) ahead of the first
    // open, so the trigger that opens the microphone stays quick. Never throws.
    virtual void prepare() = 0;
};

}  // namespace loquanta::engine
