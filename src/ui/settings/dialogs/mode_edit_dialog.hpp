#pragma once
// Adds or edits one per-application mode: name, the programs it applies to,
// its prompt, tone and whether it is enabled. The mode named "Default" keeps
// its name.

#include "ui/settings/dialogs/settings_dialog.hpp"
#include "util/json.hpp"

#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace loquanta::ui {

class ToggleSwitch;

class ModeEditDialog : public SettingsDialog {
public:
    // `mode` null: a new mode.
    ModeEditDialog(QWidget* parent, const util::Json* mode);
    const std::optional<util::Json>& result_value() const { return result_; }

    static std::optional<util::Json> ask(QWidget* parent, const util::Json* mode);

private:
    void save();

    bool is_default_ = false;
    QLineEdit* name_;
    QLineEdit* apps_;
    QPlainTextEdit* prompt_;
    QComboBox* tone_;
    ToggleSwitch* enabled_;
    QLabel* warning_;
    std::optional<util::Json> result_;
};

}  // namespace loquanta::ui
