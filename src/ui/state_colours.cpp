#include "ui/state_colours.hpp"

#include "core/constants.hpp"

namespace loquanta::ui {

Rgb state_colour(std::string_view label) {
    if (label == "recording") return {220, 40, 40};
    if (label == "transcribing") return {230, 180, 30};
    // Not listening: told apart from idle at a glance.
    if (label == "paused") return {96, 165, 250};
    if (label == "not armed") return {217, 70, 239};
    return {120, 120, 120};
}

std::string state_tooltip(std::string_view label) {
    return std::string(core::APP_DISPLAY_NAME) + ": " + std::string(label);
}

}  // namespace loquanta::ui
