#include "app/notify.hpp"

#include <cstdio>

namespace loquanta::app {

void _notify(const std::string& title, const std::string& message) {
    // Off Windows a notice is a line on standard output (no modal box to dismiss).
    std::printf("%s: %s\n", title.c_str(), message.c_str());
    std::fflush(stdout);
}

void wait_for_notices() {}

}  // namespace loquanta::app
