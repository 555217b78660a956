#include "platform/linux_x11/x11_permissions.hpp"

#include "platform/linux_common/environment_probes.hpp"
#include "platform/linux_x11/xtest_keyboard.hpp"

#include <utility>

namespace loquanta::platform::linux_x11 {

X11Permissions::X11Permissions(linux_common::InputEnvironment env, std::function<bool()> xtest_available)
    : LinuxPermissions(std::move(env)), xtest_available_(std::move(xtest_available)) {
    if (!xtest_available_) xtest_available_ = [] { return XTestKeyboard::available(); };
}

util::Json X11Permissions::diagnostics() {
    util::Json map = linux_common::base_diagnostics(environment());
    const bool xclip = linux_common::tool_present("xclip");
    const bool xdotool = linux_common::tool_present("xdotool");
    // The display is only probed when xdotool is missing.
    const bool keystroke = xdotool || xtest_available_();
    map["xclip"] = xclip;
    map["xdotool"] = xdotool;
    map["can_paste"] = xclip && keystroke;
    if (!xclip) {
        map["paste_hint"] = "Install xclip (clipboard) and xdotool (paste): e.g. sudo apt install xclip xdotool";
    } else if (!keystroke) {
        map["paste_hint"] = "Install xdotool for a reliable paste: sudo apt install xdotool";
    } else {
        map["paste_hint"] = nullptr;
    }
    return map;
}

}  // namespace loquanta::platform::linux_x11
