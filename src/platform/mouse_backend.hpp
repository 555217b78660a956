#pragma once
// Global mouse-button and chord triggers.

#include "platform/trigger_callback.hpp"

#include <string>

namespace loquanta::platform {

class MouseBackend {
public:
    virtual ~MouseBackend() = default;

    // The one default of the platform interfaces: side buttons are not
    // supported unless an implementation says so.
    virtual bool supports_side_buttons() const { return false; }

    // Records a button ("x1") or a whole trigger ("mouse:x1", "mouse:left+right");
    // implementations prefix "mouse:" when it is missing. `on_release` may be empty.
    virtual void register_button(const std::string& button, TriggerCallback on_press,
                                 TriggerCallback on_release = {}) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};

}  // namespace loquanta::platform
