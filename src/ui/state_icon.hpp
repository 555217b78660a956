#pragma once
// The tray's state dots: a 64 x 64 dark square with a disc of radius 20 in
// the colour of the engine state.

#include <QImage>

#include <string>
#include <string_view>

namespace loquanta::ui {

struct Rgb {
    int r, g, b;
};

// The dot colour of an engine label ("idle", "recording", "transcribing");
// any other label shows as idle.
Rgb state_colour(std::string_view label);
QImage make_state_icon(std::string_view label);
// "Loquanta: <label>"
std::string state_tooltip(std::string_view label);

}  // namespace loquanta::ui
