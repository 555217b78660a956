#include "platform/linux_common/terminal_paste.hpp"

#include "util/text.hpp"

#include <algorithm>

namespace loquanta::platform::linux_common {

const std::vector<std::string_view>& CTRL_SHIFT_V_TERMINALS() {
    static const std::vector<std::string_view> names{
        "gnome-terminal", "gnome-terminal-server", "org.gnome.terminal", "org.gnome.console", "kgx",
        "konsole", "org.kde.konsole", "kitty", "alacritty", "org.wezfurlong.wezterm", "wezterm",
        "wezterm-gui", "foot", "footclient", "xfce4-terminal", "lxterminal", "mate-terminal", "terminator",
        "tilix", "com.gexperts.tilix", "qterminal", "terminology", "sakura", "guake", "tilda", "st",
        "st-256color", "stterm", "deepin-terminal", "x-terminal-emulator", "ptyxis", "org.gnome.ptyxis",
        "blackbox", "com.raggesilver.blackbox", "cool-retro-term", "contour", "yakuake", "terminal"};
    return names;
}

const std::vector<std::string_view>& SHIFT_INSERT_TERMINALS() {
    static const std::vector<std::string_view> names{"xterm", "uxterm", "koi8rxterm", "lxterm", "urxvt",
                                                     "rxvt", "urxvtd", "urxvtc", "rxvt-unicode", "aterm",
                                                     "eterm", "mrxvt"};
    return names;
}

AppPaste paste_for_app(const std::vector<std::string>& names) {
    auto listed = [&](const std::vector<std::string_view>& table) {
        return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
            const std::string lower = util::to_lower(util::strip(name));
            return !lower.empty() && std::find(table.begin(), table.end(), lower) != table.end();
        });
    };
    AppPaste paste;
    if (listed(SHIFT_INSERT_TERMINALS())) {
        paste.chord = "shift+insert";
        paste.set_primary = true;
        paste.terminal = true;
    } else if (listed(CTRL_SHIFT_V_TERMINALS())) {
        paste.chord = "ctrl+shift+v";
        paste.terminal = true;
    }
    return paste;
}

}  // namespace loquanta::platform::linux_common
