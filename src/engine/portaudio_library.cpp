#include "engine/portaudio_library.hpp"

#include <stdexcept>

namespace loquanta::engine {

PortAudioLibrary& PortAudioLibrary::instance() {
    static PortAudioLibrary* library = new PortAudioLibrary;
    return *library;
}

void PortAudioLibrary::ensure_initialised() {
    if (initialised_) return;
    quiet_host_libraries();
    const PaError error = Pa_Initialize();
    if (error != paNoError) throw std::runtime_error("cannot initialise PortAudio: " + describe_pa_error(error));
    initialised_ = true;
}

void PortAudioLibrary::forget_devices_if_idle() {
    if (initialised_ && open_streams_ == 0) {
        Pa_Terminate();
        initialised_ = false;
    }
}

std::string describe_pa_error(PaError error) {
    if (error == paUnanticipatedHostError) {
        if (const PaHostErrorInfo* info = Pa_GetLastHostErrorInfo(); info && info->errorText && *info->errorText) {
            return std::string(Pa_GetErrorText(error)) + ": " + info->errorText;
        }
    }
    return Pa_GetErrorText(error);
}

MonoDevice default_mono_device(Direction direction, PaSampleFormat format) {
    const bool input = direction == Direction::input;
    const PaDeviceIndex device = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    if (device == paNoDevice) {
        throw std::runtime_error(input ? "no default input device (no microphone found)" : "no default output device");
    }
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    if (info == nullptr) {
        throw std::runtime_error(std::string("the default ") + (input ? "input" : "output") +
                                 " device cannot be queried");
    }
    MonoDevice chosen;
    chosen.params.device = device;
    chosen.params.channelCount = 1;
    chosen.params.sampleFormat = format;
    chosen.params.suggestedLatency = input ? info->defaultHighInputLatency : info->defaultHighOutputLatency;
    chosen.params.hostApiSpecificStreamInfo = nullptr;
    chosen.name = info->name ? info->name : "?";
    return chosen;
}

std::optional<MonoDevice> named_mono_input(const std::string& name, PaSampleFormat format) {
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < count; ++i) {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
        if (info == nullptr || info->maxInputChannels < 1 || info->name == nullptr || name != info->name) continue;
        MonoDevice chosen;
        chosen.params.device = i;
        chosen.params.channelCount = 1;
        chosen.params.sampleFormat = format;
        chosen.params.suggestedLatency = info->defaultHighInputLatency;
        chosen.params.hostApiSpecificStreamInfo = nullptr;
        chosen.name = info->name;
        return chosen;
    }
    return std::nullopt;
}

std::string describe_open_error(PaError error, const MonoDevice& device, int sample_rate) {
    return describe_pa_error(error) + " (device '" + device.name + "', " + std::to_string(sample_rate) + " Hz)";
}

}  // namespace loquanta::engine
