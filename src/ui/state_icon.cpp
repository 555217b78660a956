#include "ui/state_icon.hpp"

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

QImage make_state_icon(std::string_view label) {
    const Rgb c = state_colour(label);
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(QColor(32, 32, 32));
    for (int y = 0; y < 64; ++y) {
        for (int x = 0; x < 64; ++x) {
            const int dx = x - 32;
            const int dy = y - 32;
            if (dx * dx + dy * dy <= 400) image.setPixelColor(x, y, QColor(c.r, c.g, c.b));
        }
    }
    return image;
}

std::string state_tooltip(std::string_view label) {
    return std::string(core::APP_DISPLAY_NAME) + ": " + std::string(label);
}

}  // namespace loquanta::ui
