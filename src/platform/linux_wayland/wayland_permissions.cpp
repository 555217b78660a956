#include "platform/linux_wayland/wayland_permissions.hpp"

#include "platform/linux_common/environment_probes.hpp"
#include "util/text.hpp"

#include <string>
#include <utility>
#include <vector>

namespace loquanta::platform::linux_wayland {

WaylandPermissions::WaylandPermissions(linux_common::InputEnvironment env) : LinuxPermissions(std::move(env)) {}

util::Json WaylandPermissions::diagnostics() {
    util::Json map = linux_common::base_diagnostics(environment());
    const bool wl_copy = linux_common::tool_present("wl-copy");
    const bool wl_paste = linux_common::tool_present("wl-paste");
    const bool ydotool = linux_common::tool_present("ydotool");
    const bool wtype = linux_common::tool_present("wtype");
    const bool daemon = util::get_bool(map, "ydotoold_running").value_or(false);
    const bool uinput = util::get_bool(map, "uinput_accessible").value_or(false);
    const bool ydotool_usable = ydotool && daemon && uinput;

    map["wl_copy"] = wl_copy;
    map["wl_paste"] = wl_paste;
    map["ydotool"] = ydotool;
    map["wtype"] = wtype;
    map["can_paste"] = wl_copy && (ydotool_usable || wtype);

    std::vector<std::string> hints;
    if (!wl_copy || !wl_paste) hints.emplace_back("Install wl-clipboard: sudo apt install wl-clipboard");
    if (!ydotool_usable && !wtype) {
        if (ydotool && !daemon) {
            hints.emplace_back("Start the ydotoold daemon (and add /dev/uinput access) so ydotool can paste.");
        } else if (ydotool && !uinput) {
            hints.emplace_back("Make /dev/uinput writable (udev rule / group) for ydotool.");
        } else {
            hints.emplace_back(
                "Install ydotool (+ydotoold) or, on sway/Hyprland, wtype, to synthesize the paste keystroke.");
        }
    }
    if (hints.empty()) map["paste_hint"] = nullptr;
    else map["paste_hint"] = util::join(hints, " ");
    return map;
}

}  // namespace loquanta::platform::linux_wayland
