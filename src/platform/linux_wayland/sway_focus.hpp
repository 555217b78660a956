#pragma once
// The focused window on sway, asked through its IPC (swaymsg -t get_tree):
// the node with "focused" set, its Wayland app_id, or for an XWayland window
// its X class and instance, and the process behind it. Other compositors
// offer no such query; there the result is null.

#include <optional>
#include <string>
#include <vector>

#include "util/json.hpp"

namespace loquanta::platform::linux_wayland {

struct FocusedApp {
    std::string app_id;  // Wayland app_id, or the X class of an XWayland window
    std::string instance;
    long pid = 0;
    std::string exe;  // the process's executable file name, "" when unknown

    std::vector<std::string> names() const;
};

// The focused node of a sway tree (the JSON of get_tree), or null.
std::optional<FocusedApp> focused_in_tree(const util::Json& tree);

// Asks the running sway (SWAYSOCK, else the socket in XDG_RUNTIME_DIR); null
// when swaymsg or sway is not there.
std::optional<FocusedApp> sway_focused_app();

}  // namespace loquanta::platform::linux_wayland
