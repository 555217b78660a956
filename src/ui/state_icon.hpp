#pragma once
// The tray's state dots: a 64 x 64 dark square with a disc of radius 20 in
// the colour of the engine state.

#include "ui/state_colours.hpp"

#include <QImage>

#include <string_view>

namespace loquanta::ui {

QImage make_state_icon(std::string_view label);

}  // namespace loquanta::ui
