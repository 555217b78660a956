/*
 * Runs an install function on a worker thread and shows its output lines, a progress bar and the
 * final message. The constructor builds the widgets, raises the flag of this kind of install and
 * starts the work; the worker sends each line to append() and the outcome to finish() through a
 * post target, so it does not touch widgets itself. The two static run functions supply the texts
 * and the flag, and differ in what they count as a positive result.
 */
#include "ui/settings/dialogs/install_dialog.hpp"

#include "ui/theme/theme.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/window/task_runner.hpp"
#include "util/pyformat.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

namespace loquanta::ui {

namespace {

// One flag per kind of install for the whole process, so the GPU and AI installs do not block each
// other's state. The worker holds its own shared reference, which lets it lower the flag even when
// the dialog is gone.
std::shared_ptr<std::atomic<bool>> gpu_flag() {
    static auto flag = std::make_shared<std::atomic<bool>>(false);
    return flag;
}
std::shared_ptr<std::atomic<bool>> ai_flag() {
    static auto flag = std::make_shared<std::atomic<bool>>(false);
    return flag;
}

QString bar_style(const char* chunk) {
    return QString("QProgressBar { background: %1; border: none; border-radius: 4px; }"
                   "QProgressBar::chunk { background: %2; border-radius: 4px; }")
        .arg(theme::SURFACE_2, chunk);
}

}  // namespace

InstallDialog::InstallDialog(QWidget* parent, Texts texts, InstallWork work, std::shared_ptr<std::atomic<bool>> running,
                             TaskRunner& tasks)
    : SettingsDialog(parent, texts.object_name, texts.title, texts.width, texts.height, Resize::Vertical) {
    auto* col = column();
    col->setContentsMargins(22, 20, 22, 16);
    col->addWidget(heading(texts.heading));
    col->addSpacing(4);
    col->addWidget(hint_label(this, texts.hint, theme::TEXT_MUTED, texts.width - 60));
    col->addSpacing(12);
    log_ = new QPlainTextEdit(this);
    log_->setObjectName("install_log");
    log_->setReadOnly(true);
    log_->setProperty("kind", "textbox");
    log_->setFont(theme::font("mono"));
    log_->setStyleSheet(QString("color: %1;").arg(theme::TEXT_MUTED));
    col->addWidget(log_, 1);
    col->addSpacing(12);
    bar_ = new QProgressBar(this);
    bar_->setObjectName("install_progress");
    bar_->setTextVisible(false);
    bar_->setFixedHeight(8);
    bar_->setRange(0, 0);  // busy: animating until the outcome arrives
    bar_->setStyleSheet(bar_style(theme::ACCENT));
    col->addWidget(bar_);
    col->addSpacing(8);
    close_ = secondary_button(this, "Close", [this] { reject(); });
    close_->setObjectName("close_button");
    close_->setFixedWidth(110);
    close_->setEnabled(false);
    col->addLayout(button_row({close_}));

    // Raised here and not in the worker, so that the matching ..._running() query is already true
    // when the constructor returns, however late the thread gets going.
    running->store(true);
    auto target = PostTarget::create(this);
    // Copied because the worker may need it long after the constructor's `texts` parameter has
    // ceased to exist.
    const std::string failure_format = texts.failure_format;
    tasks.start("install", [this, target, work = std::move(work), running, failure_format] {
        std::pair<bool, std::string> outcome;
        // A throwing install ends like one that returned false: with the format "Install failed:
        // %s" and an exception text of "disk full", the log's last line reads "Install failed:
        // disk full" after the cross.
        try {
            outcome = work([this, target](const std::string& line) {
                target->post([this, line] { append(QString::fromStdString(line)); });
            });
        } catch (const std::exception& e) {
            outcome = {false, util::pyformat(failure_format, e.what())};
        } catch (...) {
            outcome = {false, util::pyformat(failure_format, "unknown error")};
        }
        // Lowered before the outcome is posted, so the flag is already false when finish() runs,
        // and it does not depend on the dialog still being there.
        running->store(false);
        target->post([this, outcome] { finish(outcome.first, outcome.second); });
    });
}

// insertPlainText() writes at the cursor, which the user can move by clicking in the log, so the
// cursor goes to the end first. The scroll bar then follows the newest line.
void InstallDialog::append(const QString& line) {
    log_->moveCursor(QTextCursor::End);
    log_->insertPlainText(line + "\n");
    log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

void InstallDialog::finish(bool ok, const std::string& message) {
    finished_ = true;
    ok_ = ok;
    // A real range ends the busy animation that the 0 to 0 range stands for; the bar is then full
    // after success and empty after a failure.
    bar_->setRange(0, 100);
    bar_->setValue(ok ? 100 : 0);
    bar_->setStyleSheet(bar_style(ok ? theme::OK : theme::DANGER));
    bar_->setProperty("colour", QString(ok ? theme::OK : theme::DANGER));
    append(QString());
    append(QString::fromUtf8(ok ? "\u2713 " : "\u2717 ") + QString::fromStdString(message));
    close_->setEnabled(true);
}

bool InstallDialog::gpu_install_running() { return gpu_flag()->load(); }
bool InstallDialog::ai_setup_running() { return ai_flag()->load(); }

// True also after a failed install, since only finished() is asked; false when the user closed the
// dialog before the outcome arrived.
bool InstallDialog::run_gpu_install(QWidget* parent, InstallWork work, TaskRunner& tasks) {
    Texts texts{"gpu_install_dialog", "Enable GPU acceleration", "Installing GPU runtime",
                "Downloading the NVIDIA CUDA libraries (cuBLAS + cuDNN). Restart Loquanta afterward to use the GPU.",
                "Install failed: %s", 560, 420};
    auto dialog = run(new InstallDialog(parent, texts, std::move(work), gpu_flag(), tasks));
    return dialog && dialog->finished();
}

// Stricter than the GPU variant: the set-up must have both finished and succeeded. Closing early
// gives false even if the work later succeeds in the background.
bool InstallDialog::run_ai_setup(QWidget* parent, const QString& model, InstallWork work, TaskRunner& tasks) {
    Texts texts{"ai_setup_dialog", "Enable smart AI editing", "Setting up local AI",
                QString::fromStdString(util::pyformat(
                    "Installing Ollama (if needed) and downloading the '%s' model. This is a one-time download "
                    "(~1-2 GB) and runs entirely on your PC \u2014 free and private.",
                    model.toStdString())),
                "Setup failed: %s", 580, 440};
    auto dialog = run(new InstallDialog(parent, texts, std::move(work), ai_flag(), tasks));
    return dialog && dialog->finished() && dialog->succeeded();
}

}  // namespace loquanta::ui
