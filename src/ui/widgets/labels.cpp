/*
 * Builds the plain-text labels and gives WrapLabel its geometry. WrapLabel's size hint, height and
 * painting all go through text_width, so the height a layout reserves matches the lines that are
 * drawn. A wrap width of 0 or less turns this off and leaves plain QLabel behaviour.
 */
#include "ui/widgets/labels.hpp"

#include "ui/theme/theme.hpp"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>

namespace loquanta::ui {

QLabel* text_label(QWidget* parent, const QString& text, const char* role, const QString& colour, const char* name) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(theme::font(role));
    label->setStyleSheet(QString("color: %1; background: transparent;").arg(colour));
    if (name) label->setObjectName(name);
    return label;
}

QLabel* bold_label(QWidget* parent, const QString& text) {
    return text_label(parent, text, "body_bold", theme::TEXT);
}

Badge::Badge(QWidget* parent, const QString& text, const QString& fill, const QString& text_colour)
    : QLabel(text, parent) {
    setTextFormat(Qt::PlainText);
    setFont(theme::font("small_bold"));
    // Maximum lets the badge shrink but not grow past its hint, so the fill stays close around the
    // text.
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    set_colours(fill, text_colour);
}

void Badge::set_colours(const QString& fill, const QString& text_colour) {
    fill_ = fill;
    text_colour_ = text_colour;
    // Qt draws no rounding when the radius exceeds half the height: 9 px
    // keeps the pill shape at this font's height.
    setStyleSheet(QString("background: %1; color: %2; border-radius: 9px; padding: 3px 10px;").arg(fill, text_colour));
}

WrapLabel::WrapLabel(QWidget* parent, const QString& text, int wrap_width) : QLabel(text, parent), wrap_(wrap_width) {
    setWordWrap(true);
}

// Takes and returns full widget widths, margins included. With a wrap of 400 and margins of 10 on
// each side, a width of 900 gives 420, while 300 stays 300.
int WrapLabel::text_width(int width) const {
    if (wrap_ <= 0 || !wordWrap()) return width;
    const QMargins m = contentsMargins();
    return std::min(width, wrap_ + m.left() + m.right());
}

QSize WrapLabel::sizeHint() const {
    const QSize hint = QLabel::sizeHint();
    const int width = text_width(hint.width());
    // The height is worked out again, since fewer pixels per line can mean more lines than
    // QLabel's own hint allowed for.
    return {width, heightForWidth(width)};
}

int WrapLabel::heightForWidth(int width) const { return QLabel::heightForWidth(text_width(width)); }

void WrapLabel::paintEvent(QPaintEvent* event) {
    if (wrap_ <= 0 || width() <= text_width(width())) {
        QLabel::paintEvent(event);
        return;
    }
    // Drawn as the label does, in a text rectangle no wider than the wrap width.
    QPainter painter(this);
    QStyleOption opt;
    opt.initFrom(this);
    QRect text_rect = contentsRect();
    // The margins come off again: 420 - 20 leaves a measure of 400. In a contents rectangle from x
    // = 10, 880 wide, centred text starts at 10 + 240 = 250 and right-aligned text at 889 + 1 -
    // 400 = 490.
    const int measure = text_width(width()) - contentsMargins().left() - contentsMargins().right();
    // The measure sits where the alignment puts the text: left, centred or right.
    if (alignment() & Qt::AlignHCenter) text_rect.setLeft(text_rect.left() + (text_rect.width() - measure) / 2);
    else if (alignment() & Qt::AlignRight) text_rect.setLeft(text_rect.right() + 1 - measure);
    // setLeft keeps the right edge and so changes the width; the measure must therefore be set
    // last.
    text_rect.setWidth(measure);
    style()->drawItemText(&painter, text_rect, static_cast<int>(alignment()) | Qt::TextWordWrap, opt.palette,
                          isEnabled(), text(), foregroundRole());
}

QLabel* hint_label(QWidget* parent, const QString& text, const QString& colour, int wrap_width) {
    auto* label = new WrapLabel(parent, text, wrap_width);
    label->setTextFormat(Qt::PlainText);
    label->setFont(theme::font("small"));
    label->setStyleSheet(QString("color: %1;").arg(colour));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

}  // namespace loquanta::ui
