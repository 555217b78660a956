#include "ui/widgets/buttons.hpp"

#include "ui/theme/theme.hpp"

#include <QStyle>

namespace loquanta::ui {

namespace {

QPushButton* make(QWidget* parent, const QString& text, Command command, const char* kind, const char* role,
                  int height) {
    auto* b = new QPushButton(text, parent);
    b->setFont(theme::font(role));
    // The kind's height as a default: a caller's setFixedSize or setFixedHeight
    // replaces it (the stylesheet sets no height, so it cannot win over the caller).
    b->setFixedHeight(height);
    b->setCursor(Qt::PointingHandCursor);
    b->setProperty("kind", kind);
    if (command) QObject::connect(b, &QPushButton::clicked, b, [command = std::move(command)] { command(); });
    return b;
}

}  // namespace

QPushButton* accent_button(QWidget* parent, const QString& text, Command command) {
    return make(parent, text, std::move(command), "accent", "body_bold", 40);
}
QPushButton* secondary_button(QWidget* parent, const QString& text, Command command) {
    return make(parent, text, std::move(command), "secondary", "body_bold", 40);
}
QPushButton* ghost_button(QWidget* parent, const QString& text, Command command) {
    return make(parent, text, std::move(command), "ghost", "body", 32);
}
QPushButton* danger_button(QWidget* parent, const QString& text, Command command) {
    return make(parent, text, std::move(command), "danger", "body_bold", 36);
}

void set_button_kind(QPushButton* button, const char* kind) {
    button->setProperty("kind", kind);
    // A dynamic property does not restyle by itself.
    button->style()->unpolish(button);
    button->style()->polish(button);
    button->update();
}

}  // namespace loquanta::ui
