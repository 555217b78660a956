/*
 * Finds the home directory and the root of per-user data from the environment, with fallbacks when
 * a variable is missing.
 */
#include "core/constants.hpp"
#include "core/paths_platform.hpp"

#include <cstdlib>
#include <pwd.h>
#include <string>
#include <unistd.h>

namespace loquanta::core {

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    // Unset and empty variables both give an empty string, so callers need one test.
    return v ? std::string(v) : std::string();
}

}  // namespace

fs::path home_dir() {
    std::string home = env("HOME");
    if (!home.empty()) return home;
    // Without HOME, the user database entry for the real user id decides.
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return fs::current_path();
}

fs::path data_root() {
    const std::string base = env("XDG_DATA_HOME");
    return base.empty() ? home_dir() / ".local" / "share" : fs::path(base);
}

}  // namespace loquanta::core
