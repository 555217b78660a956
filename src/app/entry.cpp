#include "app/entry.hpp"

#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/logging.hpp"

#include <iostream>

namespace loquanta::app {

int main_entry(const std::vector<std::string>& args, Frontend default_frontend) {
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

int run_background() {
    core::Logger log = core::setup_logging();
    auto config = core::load_config();
    log.info(std::string(60, '='));
    log.info("Loquanta %s starting (background runtime).", core::APP_VERSION);
    if (!config->parse_warn().empty()) log.warning("%s", config->parse_warn());
    for (const auto& c : config->config_corrections()) log.warning("config correction: %s", c);
    // The dictation engine is not part of this build yet.
    log.info("Configuration loaded from %s; the dictation engine is not available in this build.",
             core::CONFIG_PATH().string());
    return 0;
}

int run_gui() {
    core::Logger log = core::setup_logging();
    log.info("Loquanta %s starting (GUI).", core::APP_VERSION);
    log.error("Could not start the GUI:\nthe window is not part of this build");
    std::cout << "Could not start the GUI: the window is not part of this build\n"
              << "Run the headless runtime with:  parlino-cli --background" << std::endl;
    return 1;
}

}  // namespace loquanta::app
