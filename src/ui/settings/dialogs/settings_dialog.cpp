/*
 * Prepares window-modal dialogs whose content is stacked in one zero-margin column, and supplies
 * the pieces they share: a heading, a right-aligned button row, a Cancel/action pair and delayed
 * focus. The constructor sets up the window and queues the centring; a subclass then fills the
 * column. Cancel rejects directly, while the action button only runs the caller's command, which
 * has to close the dialog itself.
 */
#include "ui/settings/dialogs/settings_dialog.hpp"

#include "ui/theme/theme.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/labels.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace loquanta::ui {

SettingsDialog::SettingsDialog(QWidget* parent, const QString& object_name, const QString& title, int width,
                               int height, Resize mode)
    : QDialog(parent ? parent->window() : nullptr) {
    setObjectName(object_name);
    setWindowTitle(title);
    setWindowModality(Qt::WindowModal);
    setAttribute(Qt::WA_StyledBackground, true);
    // The selector needs the object name set above and limits the background to the dialog, so it
    // does not cascade into the child widgets.
    setStyleSheet(QString("QDialog#%1 { background: %2; }").arg(object_name, theme::BG));
    resize(width, height);
    if (mode == Resize::Fixed) setFixedSize(width, height);
    else if (mode == Resize::Vertical) {
        setMinimumWidth(width);
        setMaximumWidth(width);
    }
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(0);
    // Centred over the parent once the window system placed both.
    QTimer::singleShot(10, this, [this] {
        QWidget* p = parentWidget();
        if (!p) return;
        const QRect outer = p->frameGeometry();
        // A parent at x 100 that is 1000 wide and a 440 wide dialog give 100 + 560 / 2 = 380. The
        // lower bound of 0 matters when the dialog is larger than its parent.
        move(std::max(0, outer.x() + (outer.width() - this->width()) / 2),
             std::max(0, outer.y() + (outer.height() - this->height()) / 2));
    });
}

QLabel* SettingsDialog::heading(const QString& text) {
    return text_label(this, text, "h2", theme::TEXT);
}

QHBoxLayout* SettingsDialog::button_row(std::initializer_list<QPushButton*> buttons) {
    auto* row = new QHBoxLayout();
    row->setSpacing(12);
    row->addStretch(1);
    for (QPushButton* b : buttons) row->addWidget(b);
    return row;
}

QHBoxLayout* SettingsDialog::cancel_and(const QString& action, const char* action_name, std::function<void()> command,
                                        Action kind) {
    auto* cancel = secondary_button(this, "Cancel", [this] { reject(); });
    cancel->setObjectName("cancel_button");
    cancel->setFixedWidth(100);
    auto* act = kind == Action::Destructive ? danger_button(this, action, std::move(command))
                                            : accent_button(this, action, std::move(command));
    act->setObjectName(action_name);
    act->setFixedWidth(110);
    make_default(act);
    return button_row({cancel, act});
}

void SettingsDialog::make_default(QPushButton* button) {
    // Enter in a text entry presses this button (which checks the input
    // first); without it Qt presses the first button, Cancel, and what the
    // user typed is lost.
    button->setDefault(true);
}

void SettingsDialog::focus_later(QWidget* widget) {
    // The widget is also the timer's context, so the call is dropped if the widget is destroyed
    // within the 60 ms.
    QTimer::singleShot(60, widget, [widget] { widget->setFocus(Qt::OtherFocusReason); });
}

void set_label_colour(QLabel* label, const char* colour) {
    label->setStyleSheet(QString("color: %1;").arg(colour));
    label->setProperty("colour", QString(colour));
}

}  // namespace loquanta::ui
