#pragma once
// Whether the window can open at all: Qt aborts the process when it finds no
// display, so the entry asks first and explains.

#include <string>

namespace loquanta::ui {

// True for a reachable X display, a Wayland socket, or a display-less Qt
// platform chosen on purpose (QT_QPA_PLATFORM=offscreen); else false with
// the reason.
bool window_display_available(std::string* reason = nullptr);

}  // namespace loquanta::ui
