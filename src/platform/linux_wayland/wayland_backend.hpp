#pragma once
// The "linux-wayland" backend: the shared Linux input layer (evdev triggers,
// permissions) with the wl-clipboard clipboard and the ydotool / wtype paste
// chord. No Typer: text is only ever inserted by a paste.

#include "platform/backend_module.hpp"
#include "platform/linux_common/evdev_listener.hpp"
#include "platform/linux_common/input_environment.hpp"
#include "platform/linux_common/linux_backend.hpp"

#include <memory>

namespace loquanta::platform::linux_wayland {

class WaylandBackend : public linux_common::LinuxBackendBase {
public:
    explicit WaylandBackend(linux_common::InputEnvironment env = {},
                            std::shared_ptr<linux_common::EvdevListener> listener = nullptr);

    std::unique_ptr<ClipboardBackend> Clipboard() override;  // WaylandClipboard with the default delays
    std::unique_ptr<Paster> PasterImpl() override;          // WaylandPaster
    ClipboardManagerPtr make_clipboard(double restore_delay_ms, double read_timeout_ms) override;
    std::unique_ptr<linux_common::LinuxPermissions> make_linux_permissions() override;
    // Chords through the paste chord's tools, text through the clipboard
    // paste; null when no key tool can work here.
    std::unique_ptr<Typer> make_typer() override;
    // The focused window's program on sway; null on other compositors.
    std::optional<std::string> foreground_app() override;
};

BackendModulePtr make_wayland_backend(linux_common::InputEnvironment env = {},
                                      std::shared_ptr<linux_common::EvdevListener> listener = nullptr);

}  // namespace loquanta::platform::linux_wayland
