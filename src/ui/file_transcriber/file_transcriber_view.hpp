#pragma once
// FileTranscriberView: "Transcribe file". The user picks audio or video
// files and an output format; one batch at a time runs on the
// "file-transcribe" thread with dictation paused, and the results are shown
// per file with Save and Copy. Pages: input -> progress -> results.
//
// Threads: the batch worker touches no widget; its progress and results are
// posted to this view and dropped once the view is gone. The cancel flag is
// shared with the worker, which stops at the next recognised segment.

#include "ui/file_transcriber/file_batch.hpp"
#include "ui/file_transcriber/file_dialogs.hpp"
#include "ui/widgets/view_shell.hpp"

#include <QElapsedTimer>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class QButtonGroup;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

namespace loquanta::ui {

class EngineController;
class PostTarget;

class FileTranscriberView : public ViewShell {
public:
    FileTranscriberView(QWidget* parent, EngineController& controller, std::function<void()> show_dashboard);
    ~FileTranscriberView() override;  // a running batch stops at its next segment

    // The dialogs used by "Select files…" and "Save file" (the platform's by default).
    void set_dialogs(std::shared_ptr<FileDialogs> dialogs) { dialogs_ = std::move(dialogs); }

    const QStringList& files() const { return files_; }
    QString format() const { return format_; }
    bool busy() const { return busy_; }
    const std::vector<FileResult>& results() const { return results_; }

    // "Select files…": the dialog, then add_files with what was chosen.
    void select_files();
    // Adds paths in order, skipping duplicates and stopping at the batch limit.
    void add_files(const QStringList& chosen);
    void start_batch();   // "Transcribe"
    void cancel_batch();  // "Cancel"
    void go_back();       // "←  Back"

private:
    void show_input_page();
    void show_progress_page();
    void show_results_page(bool cancelled);
    void redraw_file_list();
    void update_transcribe_button();
    void on_progress(const BatchProgress& progress);
    void on_batch_done(std::vector<FileResult> results);
    void add_result_card(const FileResult& result);
    void save_result(const QString& source, const QString& body);
    void copy_result(const QString& body);
    int batch_limit() const;
    QString type_pattern() const;
    // Where "Select files…" opens: the last folder files came from, else home.
    QString start_folder() const;
    void remember(const std::string& key, const QString& value);
    void show_time_left(double fraction);

    EngineController& controller_;
    std::function<void()> show_dashboard_;
    std::shared_ptr<FileDialogs> dialogs_;
    std::shared_ptr<PostTarget> post_;

    QStringList files_;
    QString format_ = "text";
    QString batch_format_;
    bool busy_ = false;
    std::shared_ptr<std::atomic<bool>> cancel_ = std::make_shared<std::atomic<bool>>(false);
    std::vector<FileResult> results_;

    // Widgets of the current page (null on other pages).
    QVBoxLayout* file_list_ = nullptr;
    QWidget* file_list_box_ = nullptr;
    QPushButton* transcribe_ = nullptr;
    QProgressBar* bar_ = nullptr;
    QLabel* progress_line_ = nullptr;
    QLabel* time_left_ = nullptr;
    QElapsedTimer batch_clock_;
};

}  // namespace loquanta::ui
