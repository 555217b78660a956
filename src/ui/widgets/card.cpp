#include "ui/widgets/card.hpp"

#include "ui/theme/theme.hpp"

#include <QGridLayout>
#include <QLabel>

namespace loquanta::ui {

Card::Card(QWidget* parent, const QString& title) : QFrame(parent), grid_(new QGridLayout(this)) {
    setProperty("kind", "card");
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setSpacing(0);
    if (!title.isEmpty()) {
        title_ = new QLabel(title, this);
        title_->setTextFormat(Qt::PlainText);  // a file's name can be a card's title
        title_->setFont(theme::font("h2"));
        title_->setStyleSheet(QString("color: %1;").arg(theme::TEXT));
        title_->setContentsMargins(18, 16, 18, 8);
        grid_->addWidget(title_, 0, 0, Qt::AlignLeft);
        grid_->setColumnStretch(0, 1);
    }
}

}  // namespace loquanta::ui
