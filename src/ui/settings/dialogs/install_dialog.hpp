#pragma once
// A long install with a live log: the GPU runtime ("Enable GPU acceleration")
// and the local AI runtime ("Enable smart AI editing"). The work starts when
// the dialog opens, on a worker thread that outlives the dialog if the user
// closes it early; each kind of install runs at most once at a time.

#include "ui/settings/dialogs/settings_dialog.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace loquanta::ui {

class TaskRunner;

using InstallWork = std::function<std::pair<bool, std::string>(const std::function<void(const std::string&)>&)>;

class InstallDialog : public SettingsDialog {
public:
    struct Texts {
        QString object_name, title, heading, hint;
        std::string failure_format;  // "Install failed: %s"
        int width = 560, height = 420;
    };
    // `running` is the install kind's flag: set while its work runs.
    InstallDialog(QWidget* parent, Texts texts, InstallWork work, std::shared_ptr<std::atomic<bool>> running,
                  TaskRunner& tasks);

    bool finished() const { return finished_; }
    bool succeeded() const { return ok_; }

    // The GPU runtime install; true once it finished (successfully or not).
    static bool run_gpu_install(QWidget* parent, InstallWork work, TaskRunner& tasks);
    // The local AI set-up for `model`; true only when it succeeded.
    static bool run_ai_setup(QWidget* parent, const QString& model, InstallWork work, TaskRunner& tasks);
    static bool gpu_install_running();
    static bool ai_setup_running();

private:
    void append(const QString& line);
    void finish(bool ok, const std::string& message);

    QPlainTextEdit* log_;
    QProgressBar* bar_;
    QPushButton* close_;
    bool finished_ = false;
    bool ok_ = false;
};

}  // namespace loquanta::ui
