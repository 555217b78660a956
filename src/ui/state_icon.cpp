#include "ui/state_icon.hpp"

namespace loquanta::ui {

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

}  // namespace loquanta::ui
