#include "engine/portaudio_library.hpp"

namespace loquanta::engine {

// WASAPI and WinMM print nothing of their own: there is nothing to quiet.
void quiet_host_libraries() {}

}  // namespace loquanta::engine
