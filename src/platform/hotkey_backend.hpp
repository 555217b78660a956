#pragma once
// Global keyboard-combo triggers.

#include "platform/trigger_callback.hpp"

#include <string>

namespace loquanta::platform {

class HotkeyBackend {
public:
    virtual ~HotkeyBackend() = default;

    // Records the combo ("ctrl+shift+space"); nothing is installed before start().
    // `on_release` may be empty. (Named register_combo: "register" is a C++ keyword.)
    virtual void register_combo(const std::string& combo, TriggerCallback on_press,
                                TriggerCallback on_release = {}) = 0;
    // Installs every recorded combo.
    virtual void start() = 0;
    // Removes every installed combo; start() may be called again.
    virtual void stop() = 0;
    // True when on_release arrives on the real key release (push-to-talk is possible).
    virtual bool supports_hold_mode() const = 0;
};

}  // namespace loquanta::platform
