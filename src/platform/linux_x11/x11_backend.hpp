#pragma once
// The "linux-x11" backend: the shared Linux input layer (evdev triggers,
// permissions) with the xclip clipboard and the xdotool / XTest paste chord.
// No Typer: text is only ever inserted by a paste.

#include "platform/backend_module.hpp"
#include "platform/linux_common/evdev_listener.hpp"
#include "platform/linux_common/input_environment.hpp"
#include "platform/linux_common/linux_backend.hpp"

#include <memory>

namespace loquanta::platform::linux_x11 {

class X11Backend : public linux_common::LinuxBackendBase {
public:
    explicit X11Backend(linux_common::InputEnvironment env = {},
                        std::shared_ptr<linux_common::EvdevListener> listener = nullptr);

    std::unique_ptr<ClipboardBackend> Clipboard() override;  // X11Clipboard with the default delays
    std::unique_ptr<Paster> PasterImpl() override;          // X11Paster
    ClipboardManagerPtr make_clipboard(double restore_delay_ms, double read_timeout_ms) override;
    std::unique_ptr<linux_common::LinuxPermissions> make_linux_permissions() override;
    // Chords through the paste chord's tools, text through the clipboard
    // paste; null when no key tool can work here.
    std::unique_ptr<Typer> make_typer() override;
    // The focused window's executable (or, when its process is unknown, its class instance).
    std::optional<std::string> foreground_app() override;
    std::optional<std::uint64_t> focused_window() override;
    bool focus_window(std::uint64_t id) override;
};

BackendModulePtr make_x11_backend(linux_common::InputEnvironment env = {},
                                  std::shared_ptr<linux_common::EvdevListener> listener = nullptr);

}  // namespace loquanta::platform::linux_x11
