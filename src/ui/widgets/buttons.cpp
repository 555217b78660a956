#include "ui/widgets/buttons.hpp"

#include "ui/theme/theme.hpp"

#include <QApplication>
#include <QEvent>
#include <QStyle>

namespace loquanta::ui {

namespace {

// The stylesheet pads labels by 12 px on each side. A caller's fixed width
// can be narrower than label and padding together, and Qt then clips the
// label on both sides (")elete"): such a button is marked "tight", which the
// stylesheet answers with a small padding.
class LabelFit : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Resize || event->type() == QEvent::FontChange)
            if (auto* b = qobject_cast<QPushButton*>(watched)) update_fit(b);
        return false;
    }
    static void update_fit(QPushButton* b) {
        const int needed = b->fontMetrics().horizontalAdvance(b->text()) + 2 * 12 + 2;
        const bool tight = b->width() < needed;
        if (b->property("tight").toBool() == tight) return;
        b->setProperty("tight", tight);
        b->style()->unpolish(b);
        b->style()->polish(b);
    }
};

QPushButton* make(QWidget* parent, const QString& text, Command command, const char* kind, const char* role,
                  int height) {
    auto* b = new QPushButton(text, parent);
    b->setFont(theme::font(role));
    // The kind's height as a default: a caller's setFixedSize or setFixedHeight
    // replaces it (the stylesheet sets no height, so it cannot win over the caller).
    b->setFixedHeight(height);
    b->setCursor(Qt::PointingHandCursor);
    b->setProperty("kind", kind);
    static LabelFit* fit = new LabelFit(qApp);
    b->installEventFilter(fit);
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
