#pragma once
// How text is pasted into the foreground program on Linux. Terminal
// emulators do not take Ctrl+V as paste (the shell receives a literal ^V):
// most paste on Ctrl+Shift+V; xterm and the rxvt family paste the PRIMARY
// selection on Shift+Insert, so that selection is set too.

#include <string>
#include <string_view>
#include <vector>

namespace loquanta::platform::linux_common {

struct AppPaste {
    std::string chord = "ctrl+v";
    bool set_primary = false;  // also put the text in the PRIMARY selection
    bool terminal = false;
};

// The paste for a program known by any of `names` (its window class, class
// instance, executable file name), compared case-insensitively.
AppPaste paste_for_app(const std::vector<std::string>& names);

// The program names of terminal emulators that paste on Ctrl+Shift+V, and of
// those that paste PRIMARY on Shift+Insert.
const std::vector<std::string_view>& CTRL_SHIFT_V_TERMINALS();
const std::vector<std::string_view>& SHIFT_INSERT_TERMINALS();

}  // namespace loquanta::platform::linux_common
