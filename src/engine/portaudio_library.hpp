#pragma once
// PortAudio as one process-wide resource shared by the microphone and the
// tone output. It is initialised on first use and kept while any stream is
// open; after a failure with nothing open it is shut down again, so the next
// attempt discovers devices afresh (a device plugged in, a sound server
// started meanwhile). Pa_Initialize, Pa_Terminate and opening streams are not
// safe to run concurrently, so they happen under `mutex`.

#include <portaudio.h>

#include <mutex>
#include <optional>
#include <string>

namespace loquanta::engine {

class PortAudioLibrary {
public:
    // Never destroyed: streams may still be closed from threads that run
    // while static objects are being torn down.
    static PortAudioLibrary& instance();

    std::mutex mutex;

    // Caller holds `mutex`. Throws std::runtime_error when PortAudio cannot start.
    void ensure_initialised();
    // Caller holds `mutex`: shuts PortAudio down when no stream is open.
    void forget_devices_if_idle();
    // Caller holds `mutex`: count the streams that keep PortAudio alive.
    void stream_opened() { ++open_streams_; }
    void stream_closed() { --open_streams_; }
    // Caller holds `mutex`: whether any stream is open.
    bool idle() const { return open_streams_ == 0; }

private:
    PortAudioLibrary() = default;
    bool initialised_ = false;
    int open_streams_ = 0;
};

// PortAudio's text for an error, with the host API's own text where it has one.
std::string describe_pa_error(PaError error);

// One mono channel of `format` on the default input or output device, at the
// device's high latency. Caller holds PortAudioLibrary's mutex and has
// initialised it; throws std::runtime_error when there is no such device.
enum class Direction { input, output };
struct MonoDevice {
    PaStreamParameters params{};
    std::string name;
};
MonoDevice default_mono_device(Direction direction, PaSampleFormat format);
// The input device of that name, as default_mono_device would open it;
// nothing when no input device has that name. Caller holds the mutex.
std::optional<MonoDevice> named_mono_input(const std::string& name, PaSampleFormat format);

// Silences what the system's sound libraries print on their own while
// PortAudio probes them (portaudio_quiet_posix.cpp, portaudio_quiet_windows.cpp).
void quiet_host_libraries();

// Why Pa_OpenStream failed on that device: "<reason> (device '<name>', <rate> Hz)".
std::string describe_open_error(PaError error, const MonoDevice& device, int sample_rate);

}  // namespace loquanta::engine
