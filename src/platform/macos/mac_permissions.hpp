#pragma once
// The privacy permissions Loquanta needs on macOS (Accessibility to post the
// paste keystroke, Input Monitoring to hear global triggers, Microphone to
// record), the System Settings panes that grant them, and the backend's
// diagnostics map. Stateless: every check asks the system afresh, so a grant
// made in System Settings shows at the next check.

#include "platform/macos/mac_bridge.hpp"
#include "platform/permissions.hpp"
#include "util/json.hpp"

#include <string>

namespace loquanta::platform::macos {

inline constexpr const char* ACCESSIBILITY_PANE =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
inline constexpr const char* INPUT_MONITORING_PANE =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ListenEvent";
inline constexpr const char* MICROPHONE_PANE =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone";

class MacPermissions : public Permissions {
public:
    explicit MacPermissions(MacBridgePtr bridge);

    PermissionMap check() override;
    void request(const std::string& name) override;
    bool all_ok() override;

    void open_accessibility_pane();
    void open_input_monitoring_pane();
    void open_microphone_pane();

private:
    MacBridgePtr bridge_;
};

// The diagnostics map: "session", the three grants, "can_paste",
// "framework_bridge" and "hints". Never throws.
util::Json mac_diagnostics(const MacBridgePtr& bridge);

}  // namespace loquanta::platform::macos
