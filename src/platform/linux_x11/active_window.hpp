#pragma once
// The window that has the keyboard focus on the X display named by DISPLAY,
// and the program behind it: its WM_CLASS (instance and class) and, through
// _NET_WM_PID, its process and executable. The focus window itself may be a
// child without a class, so the walk goes up to the first window that has
// one; without any, the window manager's _NET_ACTIVE_WINDOW is asked.

#include <optional>
#include <string>
#include <vector>

namespace loquanta::platform::linux_x11 {

struct ActiveWindow {
    unsigned long id = 0;
    std::string instance;  // WM_CLASS res_name ("xterm")
    std::string klass;     // WM_CLASS res_class ("XTerm")
    long pid = 0;          // 0 when the window does not say
    std::string exe;       // the process's executable file name, "" when unknown

    // Every name the program goes by, for matching against tables.
    std::vector<std::string> names() const;
};

// Null when the display cannot be reached or no window has the focus.
std::optional<ActiveWindow> active_window();

// Gives the focus to a window noted earlier (when it still exists); false
// when it could not.
bool focus_window(unsigned long id);

}  // namespace loquanta::platform::linux_x11
