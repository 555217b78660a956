#pragma once
// Operating-system permission state.

#include <map>
#include <string>

namespace loquanta::platform {

// Every platform reports at least "accessibility" (may synthesise the paste
// keystroke), "input_monitoring" (may observe global input) and "mic".
using PermissionMap = std::map<std::string, bool>;

class Permissions {
public:
    virtual ~Permissions() = default;

    // The current state; never prompts.
    virtual PermissionMap check() = 0;
    // Opens the settings pane or triggers the system prompt for one permission.
    virtual void request(const std::string& name) = 0;
    // Every permission this platform needs is granted.
    virtual bool all_ok() = 0;
};

}  // namespace loquanta::platform
