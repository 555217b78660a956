#pragma once
// Asks the user to confirm an action: "Cancel" or "Confirm".

#include "ui/settings/dialogs/settings_dialog.hpp"

namespace loquanta::ui {

class ConfirmDialog : public SettingsDialog {
public:
    ConfirmDialog(QWidget* parent, const QString& title, const QString& message);
    bool confirmed() const { return confirmed_; }

    // True when the user confirmed.
    static bool ask(QWidget* parent, const QString& title, const QString& message);

private:
    bool confirmed_ = false;
};

}  // namespace loquanta::ui
