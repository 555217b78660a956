#include "app/entry.hpp"

#include "app/notify.hpp"

#include <iostream>

namespace loquanta::app {

// The Windows build has no window (no Qt for mingw-w64): say so, and how to
// run the headless runtime instead.
int run_gui(int, char**) {
    std::cerr << "Loquanta's window is not part of this Windows build. Run the headless runtime with: "
                 "parlino-cli --background"
              << std::endl;
    return 1;
}

}  // namespace loquanta::app
