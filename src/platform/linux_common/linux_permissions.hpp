#pragma once
// Linux permission state, from the session diagnostics. Nothing can be
// granted from inside the program: the diagnostics carry the hints that say
// what the user must do. The X11 and Wayland backends override diagnostics()
// with their paste facts; check() and all_ok() always use the override.

#include "platform/linux_common/input_environment.hpp"
#include "platform/permissions.hpp"
#include "util/json.hpp"

#include <string>

namespace loquanta::platform::linux_common {

class LinuxPermissions : public Permissions {
public:
    explicit LinuxPermissions(InputEnvironment env = {}) : env_(std::move(env)) {}

    // "input_monitoring" (event nodes readable), "accessibility" (can paste),
    // "mic" (always true), and "input_readable", "in_input_group",
    // "uinput_accessible", "ydotoold_running" as in the diagnostics.
    PermissionMap check() override;
    // Logs that the permission must be granted by hand.
    void request(const std::string& name) override;
    // Input readable and paste possible.
    bool all_ok() override;

    // The base diagnostics plus "can_paste" false (no paste tools here).
    virtual util::Json diagnostics();

protected:
    const InputEnvironment& environment() const { return env_; }

private:
    InputEnvironment env_;
};

}  // namespace loquanta::platform::linux_common
