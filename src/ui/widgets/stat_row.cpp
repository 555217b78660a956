#include "ui/widgets/stat_row.hpp"

#include "ui/theme/theme.hpp"

#include <QGridLayout>
#include <QLabel>

namespace loquanta::ui {

StatRow::StatRow(QWidget* parent, const QString& label, const QString& value, const QString& value_colour,
                 const QString& icon)
    : QWidget(parent), value_(new QLabel(value, this)) {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(12);
    auto* name = new QLabel(icon.isEmpty() ? label : icon + "  " + label, this);
    name->setFont(theme::font("body"));
    name->setStyleSheet(QString("color: %1;").arg(theme::TEXT_MUTED));
    name->setFixedWidth(120);
    grid->addWidget(name, 0, 0, Qt::AlignLeft);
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
