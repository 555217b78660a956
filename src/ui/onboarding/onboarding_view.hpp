#pragma once
// OnboardingView: the first-run flow. Welcome, a hardware scan, a choice
// among the recommended speech models (with their measured speed on this
// machine), the download with a real progress bar, and, where a GPU's
// runtime is missing, the GPU step; then it saves the choice, marks the first
// run done and hands back to the window.
//
// Threads: the scan, the download and the GPU install each run on a worker
// of the given TaskRunner and post to the UI thread through a PostTarget, so
// a result that arrives after the view is gone is dropped. Only one of them
// runs at a time: each is started from the page that the next one replaces.

#include "core/config.hpp"
#include "models/hardware.hpp"
#include "ui/onboarding/onboarding_services.hpp"
#include "ui/onboarding/onboarding_text.hpp"

#include <QPointer>
#include <QString>
#include "platform/notifier.hpp"
#include "ui/model_folder/model_folder_import.hpp"

#include <QWidget>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QFrame;
class QGridLayout;
class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QVBoxLayout;

namespace loquanta::ui {

class PostTarget;
class TaskRunner;

class OnboardingView : public QWidget {
public:
    enum class Step { Welcome, Scanning, Choice, Download, DownloadFailed, GpuOffer, GpuUnavailable, GpuInstalling,
                      GpuResult, Finished };
    // (chosen model id, GPU enabled); called once, on the UI thread.
    using Done = std::function<void(const std::string&, bool)>;

    OnboardingView(QWidget* parent, core::ConfigPtr cfg, std::shared_ptr<OnboardingServices> services,
                   TaskRunner& tasks, Done done);
    ~OnboardingView() override;

    Step step() const { return step_; }
    const std::string& selected_model() const { return selected_; }
    // The rows of the model choice, in the order shown.
    const std::vector<models::ModelRecommendation>& rows() const { return rows_; }
    const std::map<std::string, double>& speed_estimates() const { return speeds_; }
    const std::optional<models::HardwareInfo>& hardware() const { return hardware_; }

    void show_welcome();
    void select_model(const std::string& model_id);
    // Where the view sends what a user away from the window must know
    // (a download finished or failed).
    void set_notify(std::function<void(const platform::Notice&)> notify) { notify_ = std::move(notify); }
    void set_folder_hooks(FolderImportHooks hooks) { folder_hooks_ = std::move(hooks); }
    // "Use a model folder…" on the choice page: a model already on disk, no download.
    void use_model_folder();

private:
    struct ScanResult {
        models::HardwareInfo hardware;
        std::vector<models::ModelRecommendation> recommendations;
        std::map<std::string, double> speeds;
    };

    // A fresh page for `step`; content goes into the returned layout (a
    // centred column unless `centred` is false).
    QVBoxLayout* new_page(Step step, const char* name, bool centred = true);
    void start_scan();
    void show_choice(ScanResult scan);
    QFrame* model_row(QWidget* parent, const models::ModelRecommendation& rec);
    void mark_selection();
    void start_download();
    void on_progress(const onboarding::DownloadMeter::Shown& shown);
    void show_failed(const QString& error);
    void after_download();
    QVBoxLayout* gpu_page(Step step, const char* name, const char* heading, const std::string& text,
                          const char* text_name);
    void show_gpu_offer();
    void show_gpu_unavailable();
    void start_gpu_install();
    void show_gpu_result(bool ok, const QString& message);
    void finish(bool gpu_enabled);
    // Runs `fn` on the UI thread if the flow is still on the page it was posted from.
    std::function<void(std::function<void()>)> page_poster();

    core::ConfigPtr cfg_;
    std::shared_ptr<OnboardingServices> services_;
    TaskRunner& tasks_;
    Done done_;
    std::filesystem::path download_root_;
    std::shared_ptr<PostTarget> post_;
    std::function<void(const platform::Notice&)> notify_;
    FolderImportHooks folder_hooks_ = default_folder_import_hooks();
    QPointer<QLabel> folder_error_;
    void adopt_model_folder(const std::filesystem::path& folder);
    // Set by Cancel on the download page; each download has its own.
    std::shared_ptr<std::atomic<bool>> cancel_download_;

    Step step_ = Step::Welcome;
    int page_serial_ = 0;
    QGridLayout* grid_;
    QPointer<QWidget> page_;

    std::optional<ScanResult> scan_;
    std::optional<models::HardwareInfo> hardware_;
    std::vector<models::ModelRecommendation> rows_;
    std::map<std::string, double> speeds_;
    std::string selected_;
    bool gpu_present_ = false;
    struct RowWidgets {
        QPointer<QFrame> frame;
        QPointer<QLabel> dot;
    };
    std::map<std::string, RowWidgets> row_widgets_;

    QPointer<QProgressBar> bar_;
    QPointer<QLabel> percent_;
    QPointer<QLabel> detail_;
    QPointer<QPlainTextEdit> gpu_log_;
};

}  // namespace loquanta::ui
