#pragma once
// What a Wayland session allows: the Linux session facts plus whether the
// clipboard and paste tools are there ("wl_copy", "wl_paste", "ydotool",
// "wtype"), "can_paste" and "paste_hint" (the hints that apply, or null).

#include "platform/linux_common/linux_permissions.hpp"
#include "util/json.hpp"

namespace loquanta::platform::linux_wayland {

class WaylandPermissions : public linux_common::LinuxPermissions {
public:
    explicit WaylandPermissions(linux_common::InputEnvironment env = {});

    util::Json diagnostics() override;
};

}  // namespace loquanta::platform::linux_wayland
