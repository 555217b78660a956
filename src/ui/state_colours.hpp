#pragma once
// What the tray shows for an engine state, apart from any toolkit: the dot's
// colour and the tooltip (the Qt tray and the Win32 tray share them).

#include <string>
#include <string_view>

namespace loquanta::ui {

struct Rgb {
    int r, g, b;
};

// The dot colour of an engine label ("idle", "recording", "transcribing",
// "paused", "not armed"); any other label shows as idle.
Rgb state_colour(std::string_view label);
// "Loquanta: <label>"
std::string state_tooltip(std::string_view label);

}  // namespace loquanta::ui
