#include "app/entry.hpp"

#include "app/notify.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/logging.hpp"
#include "models/gpu_runtime.hpp"
#include "util/pyformat.hpp"

#include <iostream>

namespace loquanta::app {

int main_entry(const std::vector<std::string>& args, Frontend default_frontend) {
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
    return default_frontend == Frontend::Gui ? run_gui() : run_background();
}

int run_gui() {
    core::Logger log = core::setup_logging();
    log.info("Loquanta %s starting (GUI).", core::APP_VERSION);
    // The window is not part of this build yet: take the "cannot start" path.
    const std::string reason = "the window is not part of this build";
    log.error("Could not start the GUI:\n%s", reason);
    _notify(std::string(core::APP_DISPLAY_NAME),
            util::pyformat("The Loquanta window could not start (%s). You can still run the dictation runtime with:  "
                           "parlino-cli --background",
                           reason));
    std::cout << util::pyformat("Could not start the GUI: %s", reason) << "\n"
              << "Run the headless runtime with:  parlino-cli --background" << std::endl;
    return 1;
}

}  // namespace loquanta::app
