#include "ui/icon/brand_icon.hpp"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>

// The resource lives in this static library; register it before first use.
static void init_brand_resource() { Q_INIT_RESOURCE(brand); }

namespace loquanta::ui {

QImage make_icon_image(int size, const QString& resource) {
    static const bool registered = (init_brand_resource(), true);
    (void)registered;
    QImage image(resource);
    if (image.isNull() || size <= 0) return draw_fallback_icon(std::max(size, 1));
    image = image.convertToFormat(QImage::Format_ARGB32);
    if (image.width() != size || image.height() != size)
        image = image.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return image;
}

QImage draw_fallback_icon(int size) {
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const int pad = static_cast<int>(0.06 * size);
    const int radius = static_cast<int>(0.22 * size);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(20, 184, 166));
    p.drawRoundedRect(QRectF(pad, pad, size - 2 * pad, size - 2 * pad), radius, radius);
    p.setBrush(QColor(45, 212, 191));
    p.drawRoundedRect(QRectF(pad, pad, size - 2 * pad, static_cast<int>(0.62 * size) - pad), radius, radius);

    const double cx = size / 2.0, w = 0.2 * size, t = 0.22 * size, b = 0.55 * size;
    const int line = std::max(3, static_cast<int>(0.035 * size));
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(cx - w / 2, t, w, b - t), static_cast<int>(w / 2), static_cast<int>(w / 2));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(Qt::white, line));
    // The holder: the lower half of the ellipse, 20 to 160 degrees clockwise from 3 o'clock.
    const QRectF holder(cx - 0.17 * size, t + 0.04 * size, 0.34 * size, (b + 0.06 * size) - (t + 0.04 * size));
    p.drawArc(holder, -20 * 16, -140 * 16);
    p.drawLine(QPointF(cx, b + 0.06 * size), QPointF(cx, 0.74 * size));
    p.drawLine(QPointF(cx - 0.1 * size, 0.74 * size), QPointF(cx + 0.1 * size, 0.74 * size));
    return image;
}

QPixmap make_header_icon(int size) {
    QPixmap pixmap = QPixmap::fromImage(make_icon_image(size * 2));
    pixmap.setDevicePixelRatio(2.0);
    return pixmap;
}

}  // namespace loquanta::ui
