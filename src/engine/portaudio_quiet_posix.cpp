#include "engine/portaudio_library.hpp"

#include <dlfcn.h>

namespace loquanta::engine {

namespace {

void ignore_alsa_message(const char*, int, const char*, int, const char*, ...) {}
void ignore_jack_message(const char*) {}

}  // namespace

// PortAudio's ALSA and JACK layers print a line to stderr for every device
// and server they probe and do not find (dozens on a machine without a
// sound card or JACK): noise in the user's terminal, not news. The failures
// that matter still come back from PortAudio as error codes. Both libraries
// are loaded with PortAudio, so their hooks are looked up, not linked.
void quiet_host_libraries() {
    using AlsaHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetAlsaHandler = int (*)(AlsaHandler);
    if (auto set = reinterpret_cast<SetAlsaHandler>(dlsym(RTLD_DEFAULT, "snd_lib_error_set_handler"))) {
        set(&ignore_alsa_message);
    }
    using SetJackHandler = void (*)(void (*)(const char*));
    for (const char* name : {"jack_set_error_function", "jack_set_info_function"}) {
        if (auto set = reinterpret_cast<SetJackHandler>(dlsym(RTLD_DEFAULT, name))) set(&ignore_jack_message);
    }
}

}  // namespace loquanta::engine
