#include "ui/widgets/labels.hpp"

#include "ui/theme/theme.hpp"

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

QLabel* hint_label(QWidget* parent, const QString& text, const QString& colour, int wrap_width) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(theme::font("small"));
    label->setStyleSheet(QString("color: %1;").arg(colour));
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setWordWrap(true);
    if (wrap_width > 0) label->setMaximumWidth(wrap_width);
    return label;
}

}  // namespace loquanta::ui
