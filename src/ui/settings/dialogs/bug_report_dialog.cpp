/*
 * Collects a problem report, shows its text as it is edited and hands it to a worker thread for
 * sending. The preview comes from outgoing_text(), which reads the message box, the tick box and
 * the e-mail field afresh on each change; send() reads the same three widgets and passes their
 * values on separately. finish() receives the outcome and either closes the dialog or makes it
 * ready for another try. The sending_ flag ties these steps together: while it is set, a second
 * send and every reject() are refused.
 */
#include "ui/settings/dialogs/bug_report_dialog.hpp"

#include "ui/settings/settings_services.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/window/task_runner.hpp"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace loquanta::ui {

namespace {

// The body font set here is only a starting point: the preview box replaces it with the monospaced
// one after the call.
QPlainTextEdit* text_box(QWidget* parent, const char* name, int height) {
    auto* box = new QPlainTextEdit(parent);
    box->setObjectName(name);
    box->setProperty("kind", "textbox");
    box->setFont(theme::font("body"));
    box->setFixedHeight(height);
    return box;
}

}  // namespace

BugReportDialog::BugReportDialog(QWidget* parent, core::ConfigPtr cfg, std::shared_ptr<SettingsServices> services,
                                 TaskRunner& tasks)
    : SettingsDialog(parent, "bug_report_dialog", "Report a bug", 520, 640, Resize::Vertical),
      cfg_(std::move(cfg)), services_(std::move(services)), tasks_(tasks) {
    // A failure to gather diagnostics must not keep the user from reporting a bug: the exception
    // is dropped, diagnostics_ stays default-constructed and the dialog opens as usual.
    try {
        diagnostics_ = services_->diagnostics(*cfg_);
    } catch (...) {
    }
    auto* col = column();
    col->setContentsMargins(24, 20, 24, 18);
    col->addWidget(heading("What went wrong?"));
    col->addSpacing(2);
    col->addWidget(hint_label(this, "Describe the problem and what you were doing when it happened.",
                              theme::TEXT_MUTED, 460));
    col->addSpacing(6);
    message_ = text_box(this, "report_message", 120);
    col->addWidget(message_);
    col->addSpacing(10);
    include_ = new QCheckBox(QString::fromUtf8("Include diagnostics (app version, OS, model, recent log \u2014 no "
                                               "audio or text)"),
                             this);
    include_->setObjectName("include_diagnostics");
    include_->setFont(theme::font("small"));
    include_->setStyleSheet(QString("color: %1;").arg(theme::TEXT_MUTED));
    include_->setChecked(true);
    col->addWidget(include_);
    col->addSpacing(8);
    auto* email_label = new QLabel(QString::fromUtf8("Your email (so we can follow up) \u2014 optional"), this);
    email_label->setFont(theme::font("body_bold"));
    email_label->setStyleSheet(QString("color: %1;").arg(theme::TEXT));
    col->addWidget(email_label);
    col->addSpacing(2);
    email_ = new QLineEdit(this);
    email_->setObjectName("report_email");
    email_->setPlaceholderText("you@example.com");
    col->addWidget(email_);
    col->addSpacing(8);
    auto* preview_label = new QLabel("What will be sent:", this);
    preview_label->setFont(theme::font("small_bold"));
    preview_label->setStyleSheet(QString("color: %1;").arg(theme::TEXT_MUTED));
    col->addWidget(preview_label);
    col->addSpacing(2);
    preview_ = text_box(this, "report_preview", 140);
    preview_->setReadOnly(true);
    preview_->setFont(theme::font("mono"));
    col->addWidget(preview_, 1);
    col->addSpacing(6);
    col->addWidget(hint_label(this, "This sends your message + optional diagnostics to the developer over the internet.",
                              theme::TEXT_FAINT, 460));
    col->addSpacing(6);
    status_ = hint_label(this, "", theme::ACCENT, 460);
    status_->setObjectName("report_status");
    col->addWidget(status_);
    col->addSpacing(10);
    col->addLayout(cancel_and("Send", "send_button", [this] { send(); }));
    // cancel_and() gives back a layout, not the button, so the button is found by its object name.
    // findChild() searches the dialog's descendants, hence the lookup comes after the row has been
    // added.
    send_ = findChild<QPushButton*>("send_button");

    connect(message_, &QPlainTextEdit::textChanged, this, [this] { refresh_preview(); });
    connect(email_, &QLineEdit::textChanged, this, [this] { refresh_preview(); });
    connect(include_, &QCheckBox::toggled, this, [this] { refresh_preview(); });
    // The box was ticked before its signal was connected and no field has been edited yet, so the
    // preview is still empty. The first fill is made by hand, once every widget that
    // outgoing_text() reads exists.
    refresh_preview();
    focus_later(message_);
}

// With the box unticked, an empty Diagnostics goes through the same format_body() call. Both sides
// of the choice are const lvalues of one type, so no copy is made on each keystroke; a temporary
// in place of `none` would force one.
std::string BugReportDialog::outgoing_text() const {
    static const support::Diagnostics none;
    return support::format_body(message_->toPlainText().trimmed().toStdString(),
                                include_->isChecked() ? diagnostics_ : none, email_->text().trimmed().toStdString());
}

void BugReportDialog::refresh_preview() { preview_->setPlainText(QString::fromStdString(outgoing_text())); }

void BugReportDialog::send() {
    if (sending_) return;
    // The check is made on the trimmed text, so a message of only spaces and line breaks counts as
    // empty and leaves the dialog open with a warning.
    const std::string message = message_->toPlainText().trimmed().toStdString();
    if (message.empty()) {
        status_->setText("Please describe the problem first.");
        set_label_colour(status_, theme::WARN);
        return;
    }
    // Set before the task starts, so that from here on neither another send() nor Cancel can get
    // in between; finish() clears it.
    sending_ = true;
    send_->setEnabled(false);
    status_->setText(QString::fromUtf8("Sending\u2026"));
    set_label_colour(status_, theme::ACCENT);
    // The widgets are read here, on the UI thread, and the worker gets copies. What it sends is
    // the state at the moment of the click, even if the user goes on typing.
    const support::Diagnostics diag = include_->isChecked() ? diagnostics_ : support::Diagnostics{};
    const std::string email = email_->text().trimmed().toStdString();
    tasks_.run_async<support::ReportOutcome>(
        this, "bug-report",
        [services = services_, cfg = cfg_, message, diag, email]() -> support::ReportOutcome {
            // Each exception becomes a "failed" outcome, so finish() runs in this case too.
            // Without that, sending_ could stay set and the dialog would refuse to close.
            try {
                return services->send_report(message, diag, email, *cfg);
            } catch (const std::exception& e) {
                return {"failed", e.what()};
            } catch (...) {
                return {"failed", "unknown error"};
            }
        },
        [this](support::ReportOutcome outcome) { finish(outcome); });
}

void BugReportDialog::finish(const support::ReportOutcome& outcome) {
    result_ = outcome.status;
    sending_ = false;
    if (outcome.status == "sent" || outcome.status == "mailto") {
        accept();
        return;
    }
    // Whatever status is neither "sent" nor "mailto" is recorded as "failed", which keeps result_
    // within the values that callers expect. The typed text is left alone for the next try.
    result_ = "failed";
    send_->setEnabled(true);
    status_->setText("Couldn't send. Please try again or email us directly.");
    set_label_colour(status_, theme::DANGER);
}

// QDialog also routes the Escape key here. Ignoring the call while a report is under way keeps the
// dialog open to show the outcome.
void BugReportDialog::reject() {
    if (sending_) return;
    QDialog::reject();
}

std::optional<std::string> BugReportDialog::ask(QWidget* parent, core::ConfigPtr cfg,
                                                std::shared_ptr<SettingsServices> services, TaskRunner& tasks) {
    auto dialog = run(new BugReportDialog(parent, std::move(cfg), std::move(services), tasks));
    return dialog ? dialog->result_value() : std::optional<std::string>{};
}

}  // namespace loquanta::ui
