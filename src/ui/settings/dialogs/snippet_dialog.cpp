/*
 * Shows two prefilled line edits and hands back the trimmed trigger and expansion. ask() runs the
 * dialog; Save calls save(), which either shows a warning and stays open or stores the pair and
 * accepts. The caller gets an empty result both after a cancel and when the dialog went away with
 * its parent.
 */
#include "ui/settings/dialogs/snippet_dialog.hpp"

#include "ui/theme/theme.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/labels.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace loquanta::ui {

SnippetDialog::SnippetDialog(QWidget* parent, const QString& trigger, const QString& expansion, bool edit)
    : SettingsDialog(parent, "snippet_dialog", edit ? "Edit snippet" : "Add snippet", 440, 280, Resize::Fixed) {
    auto* col = column();
    col->setContentsMargins(24, 22, 24, 18);
    col->addWidget(bold_label(this, "Trigger (what you say)"));
    col->addSpacing(2);
    trigger_ = new QLineEdit(trigger, this);
    trigger_->setObjectName("snippet_trigger");
    trigger_->setPlaceholderText("e.g. brb");
    col->addWidget(trigger_);
    col->addSpacing(12);
    col->addWidget(bold_label(this, "Expansion (what you get)"));
    col->addSpacing(2);
    expansion_ = new QLineEdit(expansion, this);
    expansion_->setObjectName("snippet_expansion");
    expansion_->setPlaceholderText("e.g. be right back");
    col->addWidget(expansion_);
    col->addSpacing(8);
    warning_ = hint_label(this, "", theme::WARN, 380);
    warning_->setObjectName("snippet_warning");
    col->addWidget(warning_);
    col->addStretch(1);
    col->addSpacing(12);
    col->addLayout(cancel_and("Save", "save_button", [this] { save(); }));
    focus_later(trigger_);
}

void SnippetDialog::save() {
    const QString trigger = trigger_->text().trimmed();
    const QString expansion = expansion_->text().trimmed();
    // Input made only of spaces counts as empty, because both texts were trimmed first. Returning
    // before accept() keeps the dialog open with the typed text.
    if (trigger.isEmpty() || expansion.isEmpty()) {
        warning_->setText("Trigger and expansion can't be empty.");
        return;
    }
    // Stored before accept(), since ask() reads the result as soon as the dialog has closed.
    result_ = std::make_pair(trigger, expansion);
    accept();
}

SnippetDialog::Result SnippetDialog::ask(QWidget* parent, const QString& trigger, const QString& expansion, bool edit) {
    auto dialog = run(new SnippetDialog(parent, trigger, expansion, edit));
    return dialog ? dialog->result_value() : Result{};
}

}  // namespace loquanta::ui
