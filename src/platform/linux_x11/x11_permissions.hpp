#pragma once
// What an X11 session allows: the Linux session facts plus whether the
// clipboard and paste tools are there ("xclip", "xdotool"), "can_paste" and
// "paste_hint" (null when nothing is missing).

#include "platform/linux_common/linux_permissions.hpp"
#include "util/json.hpp"

#include <functional>

namespace loquanta::platform::linux_x11 {

class X11Permissions : public linux_common::LinuxPermissions {
public:
    // `xtest_available` says whether the in-process keyboard controller can
    // paste (the XTest probe of the current display by default).
    explicit X11Permissions(linux_common::InputEnvironment env = {},
                            std::function<bool()> xtest_available = {});

    util::Json diagnostics() override;

private:
    std::function<bool()> xtest_available_;
};

}  // namespace loquanta::platform::linux_x11
