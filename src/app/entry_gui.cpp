#include "app/entry.hpp"

#include "core/constants.hpp"
#include "core/logging.hpp"
#include "ui/window/display.hpp"
#include "ui/window/parlino_app.hpp"
#include "util/pyformat.hpp"

#include <iostream>

namespace loquanta::app {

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
