#pragma once
// The services the settings view and its dialogs call: hardware and AI
// probes, model downloads, GPU runtime and AI set-up, update checks, bug
// reports, the desktop's opener, start at login and the personal stores.
// Behind one interface so that the view is tested with a scripted fake while
// its worker threads stay real. Unless noted, a call may block and runs on a
// worker thread; none touches a widget.

#include "ai/ollama_setup.hpp"
#include "core/config.hpp"
#include "models/download.hpp"
#include "models/hardware.hpp"
#include "support/bug_report.hpp"
#include "support/updater.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace loquanta::ui {

namespace fs = std::filesystem;

using LineSink = std::function<void(const std::string&)>;

class SettingsServices {
public:
    virtual ~SettingsServices() = default;

    // The probe ("settings-probe"): each may throw; the view falls back.
    virtual models::HardwareInfo detect_hardware() = 0;
    virtual models::AiRecommendation recommend_ai(const models::HardwareInfo& hw) = 0;
    virtual bool ai_available(const core::Config& cfg) = 0;
    virtual bool gpu_runtime_present() = 0;

    // Models. The two queries are cheap and called on the UI thread.
    virtual bool is_downloaded(const std::string& model_id, const fs::path& root) = 0;
    virtual std::optional<double> model_disk_size_mb(const std::string& model_id, const fs::path& root) = 0;
    // Throws on failure (models::DownloadStopped at once when offline, refused
    // or cancelled); `cancelled` is polled while it runs.
    virtual void download_model(const std::string& model_id, const fs::path& root,
                                const models::DownloadProgress& progress, const std::function<bool()>& cancelled) = 0;
    // UI thread; throws on failure.
    virtual void delete_model(const std::string& model_id, const fs::path& root) = 0;

    // GPU runtime: whether this build has an installer at all (UI thread).
    virtual bool can_install_gpu_runtime() = 0;
    virtual std::pair<bool, std::string> install_gpu_runtime(const LineSink& progress) = 0;

    // Local AI set-up.
    virtual ai::SetupResult ai_setup(const std::string& model, const LineSink& progress, const core::Config& cfg) = 0;

    // Updates.
    virtual support::CheckResult check_for_updates(core::Config& cfg) = 0;
    virtual bool installer_handoff_supported() = 0;  // UI thread
    virtual std::optional<fs::path> download_installer(const std::string& url, const std::string& sha256,
                                                       const support::InstallerProgress& progress) = 0;
    // UI thread; false when the installer could not be started.
    virtual bool launch_installer_and_exit(const fs::path& path) = 0;

    // Bug reports: the diagnostics shown in the dialog are the ones sent.
    virtual support::Diagnostics diagnostics(const core::Config& cfg) = 0;  // UI thread
    virtual support::ReportOutcome send_report(const std::string& message, const support::Diagnostics& diag,
                                               const std::string& email, const core::Config& cfg) = 0;

    // The desktop's opener (UI thread): empty on success, else the reason.
    virtual std::string open_folder(const fs::path& dir) = 0;
    virtual bool open_url(const std::string& url) = 0;

    // Start at login and the personal stores (UI thread).
    virtual bool autostart_enabled() = 0;
    virtual bool set_autostart(bool enabled) = 0;
    virtual void clear_history() = 0;  // throws on failure
    virtual bool clear_learned() = 0;  // true when neither learned file remains
};

// The product's services.
std::shared_ptr<SettingsServices> make_settings_services();

}  // namespace loquanta::ui
