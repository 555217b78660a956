#pragma once
// The brand mark: a PNG compiled into the program as a Qt resource, with a
// drawn fallback so that every icon exists even when decoding fails.

#include <QImage>
#include <QPixmap>
#include <QString>

namespace loquanta::ui {

inline constexpr const char* BRAND_ICON_RESOURCE = ":/loquanta/brand_icon.png";

// The brand mark as a size x size RGBA image (smooth resampling); the drawn
// fallback when the image cannot be read. `resource` lets tests point it at
// something unreadable.
QImage make_icon_image(int size = 256, const QString& resource = BRAND_ICON_RESOURCE);
// The teal rounded square with a white microphone.
QImage draw_fallback_icon(int size);
// For in-window headers: drawn at twice the size, shown at size x size.
QPixmap make_header_icon(int size = 64);

}  // namespace loquanta::ui
