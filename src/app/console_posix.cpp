#include "app/console.hpp"

namespace loquanta::app {

// The terminal's streams are the process's own from the start.
void attach_console() {}

}  // namespace loquanta::app
