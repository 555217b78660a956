#include "app/entry.hpp"

#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/logging.hpp"
#include "models/gpu_runtime.hpp"
#include "ui/window/display.hpp"
#include "ui/window/parlino_app.hpp"
#include "util/pyformat.hpp"

#include <iostream>

namespace loquanta::app {

int main_entry(int argc, char** argv, Frontend default_frontend) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Before anything loads the recogniser: make the GPU runtime's libraries findable.
    models::enable_cuda_dlls();
    for (const auto& a : args) {
        if (a == "--version" || a == "-V") {
            std::cout << "Loquanta " << core::APP_VERSION << std::endl;
            return 0;
        }
    }
    for (const auto& a : args) {
        if (a == "--background" || a == "--headless") return run_background();
    }
    return default_frontend == Frontend::Gui ? run_gui(argc, argv) : run_background();
}

int run_gui(int argc, char** argv) {
    std::string reason;
    if (!ui::window_display_available(&reason)) {
        // One clear line instead of the toolkit's abort (before logging
        // starts, whose console copy would repeat it).
        std::cerr << util::pyformat(
                         "Loquanta cannot open its window: %s. Run the headless runtime with: parlino-cli --background",
                         reason)
                  << std::endl;
        return 1;
    }
    core::Logger log = core::setup_logging();
    log.info("Loquanta %s starting (GUI).", core::APP_VERSION);
    return ui::launch(argc, argv);
}

}  // namespace loquanta::app
