#pragma once
// "Report a bug": the user's message, optional diagnostics and e-mail, and
// below them the exact text that will be sent, updated as the user types.
// Sending runs on a worker thread; the dialog closes on "sent" or "mailto"
// and stays open after a failure so that the user can try again.

#include "core/config.hpp"
#include "support/bug_report.hpp"
#include "ui/settings/dialogs/settings_dialog.hpp"

#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace loquanta::ui {

class SettingsServices;
class TaskRunner;

class BugReportDialog : public SettingsDialog {
public:
    BugReportDialog(QWidget* parent, core::ConfigPtr cfg, std::shared_ptr<SettingsServices> services,
                    TaskRunner& tasks);
    // "sent", "mailto", "failed" or nullopt (closed without sending).
    const std::optional<std::string>& result_value() const { return result_; }
    bool sending() const { return sending_; }
    // The text that Send would send now.
    std::string outgoing_text() const;

    static std::optional<std::string> ask(QWidget* parent, core::ConfigPtr cfg,
                                          std::shared_ptr<SettingsServices> services, TaskRunner& tasks);

    void reject() override;  // Cancel and the window's close button

private:
    void send();
    void finish(const support::ReportOutcome& outcome);
    void refresh_preview();

    core::ConfigPtr cfg_;
    std::shared_ptr<SettingsServices> services_;
    TaskRunner& tasks_;
    support::Diagnostics diagnostics_;  // gathered once, shown and sent as they are
    QPlainTextEdit* message_;
    QCheckBox* include_;
    QLineEdit* email_;
    QPlainTextEdit* preview_;
    QLabel* status_;
    QPushButton* send_;
    bool sending_ = false;
    std::optional<std::string> result_;
};

}  // namespace loquanta::ui
