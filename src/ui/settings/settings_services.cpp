/*
 * Connects the settings page to the rest of the program by forwarding its requests to the models,
 * ai, support, personal and autostart modules. The single implementation holds no data, so calls
 * made from the UI thread and from worker threads share nothing here but the arguments they are
 * given. Arguments are adapted where a module expects another form, and two calls change how
 * failure is told: clearing the history throws, opening a folder returns a text. What a module
 * throws is not caught here and reaches the view.
 */
#include "ui/settings/settings_services.hpp"

#include "ai/text_service.hpp"
#include "models/gpu_runtime.hpp"
#include "models/hub_cache.hpp"
#include "personal/history.hpp"
#include "personal/learn.hpp"
#include "support/url_opener.hpp"
#include "ui/autostart/autostart.hpp"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include <stdexcept>

namespace loquanta::ui {

namespace {

class ProductServices final : public SettingsServices {
public:
    models::HardwareInfo detect_hardware() override { return models::detect_hardware(); }
    models::AiRecommendation recommend_ai(const models::HardwareInfo& hw) override { return models::recommend_ai(&hw); }
    bool ai_available(const core::Config& cfg) override { return ai::is_available(cfg); }
    bool gpu_runtime_present() override { return models::gpu_runtime_present(); }

    bool is_downloaded(const std::string& model_id, const fs::path& root) override {
        return models::is_downloaded(model_id, root);
    }
    std::optional<double> model_disk_size_mb(const std::string& model_id, const fs::path& root) override {
        return models::model_disk_size_mb(model_id, root);
    }
    void download_model(const std::string& model_id, const fs::path& root,
                        const models::DownloadProgress& progress, const std::function<bool()>& cancelled) override {
        // Both callbacks arrive as const references, so they are copied into the options; the
        // finished options are then moved into the call.
        models::DownloadOptions options;
        options.progress = progress;
        options.cancelled = cancelled;
        options.download_root = root;
        models::download_model(model_id, std::move(options));
    }
    void delete_model(const std::string& model_id, const fs::path& root) override {
        models::delete_model(model_id, root);
    }

    bool can_install_gpu_runtime() override { return models::gpu_runtime_installer_available(); }
    std::pair<bool, std::string> install_gpu_runtime(const LineSink& progress) override {
        return models::install_gpu_runtime(progress);
    }

    ai::SetupResult ai_setup(const std::string& model, const LineSink& progress, const core::Config& cfg) override {
        return ai::setup(model, progress, cfg);
    }

    support::CheckResult check_for_updates(core::Config& cfg) override { return support::check_for_updates(cfg, true); }
    bool installer_handoff_supported() override { return support::installer_handoff_supported(); }
    std::optional<fs::path> download_installer(const std::string& url, const std::string& sha256,
                                               const support::InstallerProgress& progress) override {
        return support::download(url, sha256, std::nullopt, progress);
    }
    bool launch_installer_and_exit(const fs::path& path) override { return support::launch_installer_and_exit(path); }

    // The module takes a pointer; the address of the caller's reference is passed, so it is not
    // null on this path.
    support::Diagnostics diagnostics(const core::Config& cfg) override { return support::get_diagnostics(&cfg); }
    support::ReportOutcome send_report(const std::string& message, const support::Diagnostics& diag,
                                       const std::string& email, const core::Config& cfg) override {
        // A new reporter is made for each report, so no member state carries over from one report
        // to the next.
        return support::BugReporter().report_with(message, diag, email, cfg);
    }

    std::string open_folder(const fs::path& dir) override {
        // Building the URL from a path, rather than parsing it as a URL string, keeps characters
        // such as '#' or '%' in a folder name part of the path.
        const QUrl url = QUrl::fromLocalFile(QString::fromStdString(dir.string()));
        // The empty string means success, so callers test for emptiness; the text below is the
        // reason to show.
        if (QDesktopServices::openUrl(url)) return {};
        return "no file browser accepted " + dir.string();
    }
    bool open_url(const std::string& url) override { return support::open_with_desktop(url); }

    bool autostart_enabled() override { return autostart::is_enabled(); }
    bool set_autostart(bool enabled) override { return autostart::set_enabled(enabled); }
    void clear_history() override {
        // Turns the store's false into an exception, because the interface returns nothing here.
        // The view adds what() to its own text: "Could not clear history: the history file could
        // not be deleted".
        if (!personal::HistoryStore().clear()) throw std::runtime_error("the history file could not be deleted");
    }
    // Unlike clear_history, a failure is passed on as false, and the view words it as a partial
    // clear.
    bool clear_learned() override { return personal::clear_learned(); }
};

}  // namespace

// Shared ownership lets a background job keep its own copy of the pointer and finish after the
// view that started it is gone.
std::shared_ptr<SettingsServices> make_settings_services() { return std::make_shared<ProductServices>(); }

}  // namespace loquanta::ui
