#include "engine/portaudio_library.hpp"

#include <stdexcept>

namespace loquanta::engine {

PortAudioLibrary& PortAudioLibrary::instance() {
    static PortAudioLibrary* library = new PortAudioLibrary;
    return *library;
}

void PortAudioLibrary::ensure_initialised() {
    if (initialised_) return;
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

}  // namespace loquanta::engine
