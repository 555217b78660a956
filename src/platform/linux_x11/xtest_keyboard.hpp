#pragma once
// The in-process keyboard controller that stands behind xdotool: key presses
// sent through the XTest extension of the X server named by DISPLAY. libX11
// and libXtst are loaded at first use, so the program still starts (and
// reports the controller unavailable) where they are missing.

#include <string>
#include <vector>

namespace loquanta::platform::linux_x11 {

class XTestKeyboard {
public:
    // The libraries load, the display opens and it offers XTest. On false,
    // `reason` (when given) says why.
    static bool available(std::string* reason = nullptr);

    // Presses the chord's modifier tokens in order, presses and releases its
    // main key (the first other token, "v" when there is none), then releases
    // the modifiers in reverse order. Throws std::runtime_error with the
    // reason when a key cannot be sent.
    static void press_chord(const std::vector<std::string>& tokens);

    // The X key symbol name of a chord token: "Control_L", "Insert", "v" ...
    static std::string keysym_name(const std::string& token);
};

}  // namespace loquanta::platform::linux_x11
