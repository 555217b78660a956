/*
 * Shows a question with "Cancel" and "Confirm" and reports the answer as a bool; ask() runs the
 * dialog and then reads the flag that the "Confirm" handler has set.
 */
#include "ui/settings/dialogs/confirm_dialog.hpp"

#include "ui/theme/theme.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/labels.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace loquanta::ui {

ConfirmDialog::ConfirmDialog(QWidget* parent, const QString& title, const QString& message, bool destructive)
    : SettingsDialog(parent, "confirm_dialog", title, 420, 200, Resize::Fixed) {
    auto* col = column();
    col->setContentsMargins(24, 22, 24, 20);
    col->addWidget(heading(title));
    col->addSpacing(6);
    auto* text = hint_label(this, message, theme::TEXT_MUTED, 370);
    text->setObjectName("confirm_message");
    col->addWidget(text);
    col->addStretch(1);
    col->addLayout(cancel_and(
        "Confirm", "confirm_button",
        [this] {
            // Set before the dialog closes, because ask() looks at this flag and not at the
            // dialog's result code. Every other way of closing leaves it false.
            confirmed_ = true;
            accept();
        },
        destructive ? Action::Destructive : Action::Normal));
}

bool ConfirmDialog::ask(QWidget* parent, const QString& title, const QString& message, bool destructive) {
    auto dialog = run(new ConfirmDialog(parent, title, message, destructive));
    return dialog && dialog->confirmed();
}

}  // namespace loquanta::ui
