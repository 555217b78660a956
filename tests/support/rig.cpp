/*
 * Finds out from the environment whether a piece of the test rig is up, and words the message a
 * test gives when it is not.
 */
#include "support/rig.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace loquanta::test {

std::optional<std::string> rig_value(const std::string& piece) {
    std::string name = "LOQUANTA_RIG_" + piece;
    // For example "tls_ca" is looked up as LOQUANTA_RIG_TLS_CA, and a dash in a name becomes an
    // underscore.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) {
        return c == '-' ? '_' : static_cast<char>(std::toupper(c));
    });
    const char* v = std::getenv(name.c_str());
    // A variable that is set but empty counts as not running.
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

bool in_ci() {
    const char* v = std::getenv("CI");
    return v != nullptr && std::string(v) == "true";
}

std::string rig_missing_reason(const std::string& piece) {
    return "test rig piece '" + piece + "' is not running (start it with tests/rig/start, or run make test)";
}

}  // namespace loquanta::test
