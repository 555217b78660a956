#pragma once
// Asks the user to confirm an action: "Cancel" or "Confirm".

#include "ui/settings/dialogs/settings_dialog.hpp"

namespace loquanta::ui {

class ConfirmDialog : public SettingsDialog {
public:
    // A destructive confirmation shows "Confirm" as a danger button.
    ConfirmDialog(QWidget* parent, const QString& title, const QString& message, bool destructive = false);
    bool confirmed() const { return confirmed_; }

    // True when the user confirmed.
    static bool ask(QWidget* parent, const QString& title, const QString& message, bool destructive = false);
    // For deleting or clearing something.
    static bool ask_destructive(QWidget* parent, const QString& title, const QString& message) {
        return ask(parent, title, message, true);
    }

private:
    bool confirmed_ = false;
};

}  // namespace loquanta::ui
