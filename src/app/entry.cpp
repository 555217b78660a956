#include "app/entry.hpp"

#include "app/console.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/logging.hpp"
#include "models/gpu_runtime.hpp"
#include "util/process.hpp"

#include <algorithm>
#include <iostream>

namespace loquanta::app {

namespace {

std::string usage_line(Frontend frontend) {
    return std::string("usage: ") + program_name(frontend) + " [-h] [-V] [--background]";
}

std::string help_text(Frontend frontend) {
    const bool gui = frontend == Frontend::Gui;
    return usage_line(frontend) + "\n\n" +
           "Loquanta: local speech-to-text dictation.\n\n"
           "options:\n"
           "  -h, --help            show this help message and exit\n"
           "  -V, --version         print the version and exit\n"
           "  --background, --headless\n"
           "                        run the background dictation runtime without a window" +
           (gui ? std::string("\n                        (without this flag the window opens)\n")
                : std::string(" (the default)\n"));
}

bool is_known_flag(const std::string& a) {
    return a == "--version" || a == "-V" || a == "--background" || a == "--headless" || a == "--help" || a == "-h";
}

}  // namespace

const char* program_name(Frontend frontend) { return frontend == Frontend::Gui ? "parlino" : "parlino-cli"; }

int main_entry(int argc, char** argv, Frontend default_frontend) {
    attach_console();
    std::vector<std::string> args = util::program_arguments(argc, argv);
    if (!args.empty()) args.erase(args.begin());
    // Before anything loads the recogniser: make the GPU runtime's libraries findable.
    models::enable_cuda_dlls();
    for (const auto& a : args) {
        if (a == "--version" || a == "-V") {
            std::cout << "Loquanta " << core::APP_VERSION << std::endl;
            return 0;
        }
    }
    if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "--help" || a == "-h"; })) {
        std::cout << help_text(default_frontend) << std::flush;
        return 0;
    }
    // A mistyped flag must not quietly start a runtime: refuse it the way
    // command-line parsers do (usage on standard error, exit status 2).
    std::vector<std::string> unknown;
    for (const auto& a : args)
        if (!is_known_flag(a)) unknown.push_back(a);
    if (!unknown.empty()) {
        std::string joined;
        for (const auto& a : unknown) joined += (joined.empty() ? "" : " ") + a;
        std::cerr << usage_line(default_frontend) << "\n"
                  << program_name(default_frontend) << ": error: unrecognized arguments: " << joined << std::endl;
        return 2;
    }
    for (const auto& a : args) {
        if (a == "--background" || a == "--headless") return run_background();
    }
    return default_frontend == Frontend::Gui ? run_gui(argc, argv) : run_background();
}

}  // namespace loquanta::app
