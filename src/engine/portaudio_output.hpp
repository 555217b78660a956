#pragma once
// Sound output through PortAudio's default output device.

#include "engine/sound_output.hpp"

#include <chrono>
#include <memory>

namespace loquanta::engine {

// play() opens a stream on the calling thread, so the result says whether
// the sound started; a short-lived thread of the output's own ("tone-out")
// waits for the end and closes the stream. A new sound aborts the one still
// sounding. The destructor cuts off the sound and joins that thread.
// When no device can be opened, play() fails at once without looking for
// devices again until `retry_after` has passed (a sound server started
// later is found then). Linux offers no plain system beep: beep() returns false.
std::shared_ptr<SoundOutput> make_portaudio_output(std::chrono::milliseconds retry_after = std::chrono::seconds(30));

}  // namespace loquanta::engine
