#include "ui/widgets/toggle_switch.hpp"

#include "ui/theme/theme.hpp"

#include <QPainter>

namespace loquanta::ui {

namespace {
constexpr int kTrackW = 40;
constexpr int kTrackH = 22;
}  // namespace

ToggleSwitch::ToggleSwitch(QWidget* parent, const QString& text, bool on) : QAbstractButton(parent) {
    setCheckable(true);
    setChecked(on);
    setText(text);
    setFont(theme::font("body"));
    setCursor(Qt::PointingHandCursor);
}

QSize ToggleSwitch::sizeHint() const {
    const int text_w = text().isEmpty() ? 0 : fontMetrics().horizontalAdvance(text()) + 10;
    return {kTrackW + text_w, std::max(kTrackH, fontMetrics().height())};
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const int y = (height() - kTrackH) / 2;
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(isChecked() ? theme::ACCENT : theme::SURFACE_3));
    if (!isEnabled()) p.setOpacity(0.5);
    p.drawRoundedRect(QRectF(0, y, kTrackW, kTrackH), kTrackH / 2.0, kTrackH / 2.0);
    p.setBrush(QColor(theme::TEXT));
    const int knob = kTrackH - 6;
    p.drawEllipse(QRectF(isChecked() ? kTrackW - knob - 3 : 3, y + 3, knob, knob));
    if (!text().isEmpty()) {
        p.setPen(QColor(theme::TEXT));
        p.drawText(QRect(kTrackW + 10, 0, width() - kTrackW - 10, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
    }
}

}  // namespace loquanta::ui
