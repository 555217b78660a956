#include "ui/widgets/stat_row.hpp"

#include "ui/theme/theme.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>

namespace loquanta::ui {

StatRow::StatRow(QWidget* parent, const QString& label, const QString& value, const QString& value_colour,
                 const QString& icon)
    : QWidget(parent), value_(new QLabel(value, this)) {
    value_->setTextFormat(Qt::PlainText);
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    // The icon has a cell of its own: glyphs differ in width, and the labels
    // of a column of rows should start at one edge.
    auto* name_box = new QHBoxLayout();
    name_box->setContentsMargins(0, 0, 0, 0);
    name_box->setSpacing(6);
    if (!icon.isEmpty()) {
        auto* glyph = new QLabel(icon, this);
        glyph->setFont(theme::font("body"));
        glyph->setStyleSheet(QString("color: %1;").arg(theme::TEXT_MUTED));
        glyph->setFixedWidth(22);
        glyph->setAlignment(Qt::AlignCenter);
        name_box->addWidget(glyph);
    }
    auto* name = new QLabel(label, this);
    name->setFont(theme::font("body"));
    name->setStyleSheet(QString("color: %1;").arg(theme::TEXT_MUTED));
    name->setFixedWidth(icon.isEmpty() ? 120 : 120 - 22 - 6);
    name_box->addWidget(name);
    grid->addLayout(name_box, 0, 0, Qt::AlignLeft);
    value_->setFont(theme::font("body_bold"));
    set_value(value, value_colour);
    grid->addWidget(value_, 0, 1, Qt::AlignLeft);
    grid->setColumnStretch(1, 1);
}

void StatRow::set_value(const QString& text, const QString& colour) {
    value_->setText(text);
    if (!colour.isEmpty()) value_->setStyleSheet(QString("color: %1;").arg(colour));
}

}  // namespace loquanta::ui
