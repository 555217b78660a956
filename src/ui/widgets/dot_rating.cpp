#include "ui/widgets/dot_rating.hpp"

#include "ui/theme/theme.hpp"

#include <QHBoxLayout>
#include <QLabel>

#include <algorithm>

namespace loquanta::ui {

DotRating::DotRating(QWidget* parent, std::optional<int> value, int total, const QString& colour)
    : QWidget(parent), value_(std::clamp(value.value_or(0), 0, std::max(0, total))) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(1);
    for (int i = 0; i < total; ++i) {
        auto* dot = new QLabel(QString::fromUtf8("\u25CF"), this);
        dot->setFont(theme::font("small"));
        const QString c = i < value_ ? colour : QString(theme::SURFACE_3);
        dot->setStyleSheet(QString("color: %1;").arg(c));
        dot->setProperty("dot_colour", c);
        row->addWidget(dot);
        dots_.push_back(dot);
    }
    row->addStretch(1);
}

std::vector<QString> DotRating::dot_colours() const {
    std::vector<QString> out;
    for (QLabel* d : dots_) out.push_back(d->property("dot_colour").toString());
    return out;
}

}  // namespace loquanta::ui
