#include "ui/window/display.hpp"

#include "ui/background_tray.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace loquanta::ui {

bool window_display_available(std::string* reason) {
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    if (qpa != nullptr) {
        const std::string_view platform(qpa);
        if (platform.rfind("offscreen", 0) == 0 || platform.rfind("minimal", 0) == 0) return true;
    }
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    if (wayland != nullptr && *wayland != '\0') {
        std::filesystem::path socket(wayland);
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (socket.is_relative() && runtime != nullptr) socket = std::filesystem::path(runtime) / socket;
        std::error_code ec;
        if (std::filesystem::exists(socket, ec)) return true;
    }
    std::string x_reason;
    if (desktop_session_available(&x_reason)) return true;
    if (reason) *reason = wayland != nullptr && *wayland != '\0' ? "the Wayland display is not reachable and " + x_reason : x_reason;
    return false;
}

}  // namespace loquanta::ui
