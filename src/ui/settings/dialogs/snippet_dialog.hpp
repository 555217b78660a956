#pragma once
// Adds or edits one snippet: the trigger (what the user says) and its
// expansion; both must be non-empty after trimming.

#include "ui/settings/dialogs/settings_dialog.hpp"

#include <optional>
#include <utility>

class QLabel;
class QLineEdit;

namespace loquanta::ui {

class SnippetDialog : public SettingsDialog {
public:
    using Result = std::optional<std::pair<QString, QString>>;  // (trigger, expansion)

    SnippetDialog(QWidget* parent, const QString& trigger, const QString& expansion, bool edit);
    const Result& result_value() const { return result_; }

    static Result ask(QWidget* parent, const QString& trigger = {}, const QString& expansion = {}, bool edit = false);

private:
    void save();

    QLineEdit* trigger_;
    QLineEdit* expansion_;
    QLabel* warning_;
    Result result_;
};

}  // namespace loquanta::ui
