#pragma once
// The synthesised paste keystroke.

#include <string>

namespace loquanta::platform {

class Paster {
public:
    virtual ~Paster() = default;

    // Sends the paste chord to the focused window; never types the text itself.
    virtual void paste() = 0;
    // The chord for later paste() calls ("ctrl+v", "shift+cmd+v"); empty means
    // the platform default ("ctrl+v", or "cmd+v" on macOS).
    virtual void set_chord(const std::string& chord) = 0;
};

}  // namespace loquanta::platform
