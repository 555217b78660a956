#include "ui/widgets/level_meter.hpp"

#include "ui/theme/palette.hpp"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace loquanta::ui {

LevelMeter::LevelMeter(QWidget* parent, int segments) : QWidget(parent), segments_(std::max(1, segments)) {
    setFixedSize(segments_ * kCellWidth + (segments_ - 1) * kGap, kCellHeight);
    setObjectName("level_meter");
}

void LevelMeter::set_level(std::optional<double> level) {
    double v = level.value_or(0.0);
    if (!std::isfinite(v)) v = 0.0;
    v = std::clamp(v, 0.0, 1.0);
    const int lit = static_cast<int>(std::nearbyint(v * segments_));  // default rounding: ties to even
    if (lit == lit_) return;
    lit_ = lit;
    update();
}

QColor LevelMeter::cell_colour(int i) const {
    if (i >= lit_) return QColor(theme::SURFACE_3);
    const double f = static_cast<double>(i) / std::max(1, segments_ - 1);
    if (f < 0.6) return QColor(theme::OK);
    if (f < 0.85) return QColor(theme::WARN);
    return QColor(theme::DANGER);
}

void LevelMeter::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < segments_; ++i) {
        p.setBrush(cell_colour(i));
        p.drawRoundedRect(QRectF(i * (kCellWidth + kGap), 0, kCellWidth, kCellHeight), 2, 2);
    }
}

}  // namespace loquanta::ui
