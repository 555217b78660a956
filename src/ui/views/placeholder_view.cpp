#include "ui/views/placeholder_view.hpp"

#include "ui/theme/theme.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/card.hpp"
#include "ui/widgets/labels.hpp"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace loquanta::ui {

PlaceholderView::PlaceholderView(QWidget* parent, const QString& object_name, const QString& title, const QString& text,
                                 const QString& action_text, std::function<void()> action)
    : QWidget(parent) {
    setObjectName(object_name);
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QString("QWidget#%1 { background: %2; }").arg(object_name, theme::BG));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    auto* card = new Card(this, title);
    auto* body = hint_label(card, text, theme::TEXT_MUTED);
    body->setFont(theme::font("body"));
    body->setContentsMargins(18, 0, 18, 12);
    card->grid()->addWidget(body, 1, 0);
    auto* button = accent_button(card, action_text, std::move(action));
    button->setObjectName("placeholder_action");
    auto* row = new QHBoxLayout();
    row->setContentsMargins(18, 0, 18, 18);
    row->addWidget(button);
    row->addStretch(1);
    card->grid()->addLayout(row, 2, 0);
    outer->addWidget(card);
    outer->addStretch(1);
}

}  // namespace loquanta::ui
