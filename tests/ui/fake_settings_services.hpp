/*
 * Answers the view's calls from public fields that a test sets beforehand, and records calls in
 * counters and lists to check afterwards. Detection, model download and GPU install each wait at a
 * Gate; gates start open, so a test closes one before the call it wants to hold and opens it to
 * let the worker finish. The set of downloaded ids links the model methods: a finished download
 * adds to it, a deletion removes from it, and both queries read it under the mutex.
 */
#pragma once
// Scripted services for the settings view: every answer is set by the test,
// every call recorded. A download or a probe can be held until the test
// releases it, and progress is reported from the worker thread, as the real
// services do.

#include "gate.hpp"
#include "ui/settings/settings_services.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace loquanta::test {

namespace fs = std::filesystem;

class FakeSettingsServices final : public ui::SettingsServices {
public:
    // Probe.
    Gate probe_gate;
    // Raised in gpu_runtime_present(), not in detect_hardware(), so a detection that throws adds
    // nothing by itself.
    std::atomic<int> probes_finished{0};
    models::AiRecommendation ai_rec{true, "qwen2.5:3b", "good", "Your PC can run a small local model."};
    bool ai_up = false, gpu_present = false, probe_throws = false;

    // Models.
    std::mutex mutex;
    std::set<std::string> downloaded;
    Gate download_gate;
    std::vector<std::tuple<double, std::uint64_t, std::uint64_t>> progress_script;
    std::string download_error;
    std::atomic<int> downloads{0};
    std::vector<std::string> deleted;

    // Installs, updates, reports, opener, login, stores.
    bool gpu_installer = false;
    ai::SetupResult ai_result{false, "Ollama could not be started."};
    support::CheckResult check;
    bool handoff = false;
    std::optional<fs::path> installer_path;
    bool launch_ok = true;
    std::vector<std::string> opened_urls, opened_folders;
    std::vector<std::string> report_statuses;  // answered in order; the last repeats
    std::vector<std::string> sent_bodies;
    support::Diagnostics diag{{"os", "TestOS 1"}, {"version", "1.1.0"}};
    bool autostart_ok = true, autostart_on = false;
    std::atomic<int> history_clears{0};

    models::HardwareInfo detect_hardware() override {
        // The flag is read after the gate, so a test can set probe_throws while the probe is held
        // and then open it.
        probe_gate.wait();
        if (probe_throws) throw std::runtime_error("probe failed");
        return {};
    }
    models::AiRecommendation recommend_ai(const models::HardwareInfo&) override { return ai_rec; }
    bool ai_available(const core::Config&) override { return ai_up; }
    bool gpu_runtime_present() override {
        ++probes_finished;
        return gpu_present;
    }

    bool is_downloaded(const std::string& id, const fs::path&) override {
        std::lock_guard lock(mutex);
        return downloaded.count(id) > 0;
    }
    std::optional<double> model_disk_size_mb(const std::string& id, const fs::path& root) override {
        // No lock is taken here, because is_downloaded() locks the same non-recursive mutex.
        return is_downloaded(id, root) ? std::optional<double>(74.6) : std::nullopt;
    }
    void download_model(const std::string& id, const fs::path&, const models::DownloadProgress& progress,
                        const std::function<bool()>& cancelled) override {
        ++downloads;
        // Sent before the gate and with the mutex free: a held download has already reported its
        // whole script, and the callback may call is_downloaded().
        for (const auto& [f, done, total] : progress_script) progress(f, done, total, id);
        // Cancellation is polled about every 20 ms, and only while the gate is closed; with an
        // open gate the download goes on without asking.
        if (!download_gate.wait_unless([&cancelled] { return cancelled && cancelled(); }))
            throw models::DownloadStopped(models::DownloadStopped::Reason::Cancelled, "Download cancelled");
        if (!download_error.empty()) throw std::runtime_error(download_error);
        std::lock_guard lock(mutex);
        downloaded.insert(id);
    }
    void delete_model(const std::string& id, const fs::path&) override {
        std::lock_guard lock(mutex);
        deleted.push_back(id);
        downloaded.erase(id);
    }

    bool can_install_gpu_runtime() override { return gpu_installer; }
    Gate install_gate;  // holds the GPU install while closed
    std::atomic<int> gpu_installs{0};
    std::pair<bool, std::string> install_gpu_runtime(const ui::LineSink& progress) override {
        ++gpu_installs;
        progress("Collecting nvidia-cublas-cu12");
        // The count and the first line are out before this wait, so a test can check both during a
        // held install. Only opening the gate ends it.
        install_gate.wait();
        return {true, "GPU runtime installed."};
    }
    ai::SetupResult ai_setup(const std::string&, const ui::LineSink& progress, const core::Config&) override {
        progress("pulling manifest");
        return ai_result;
    }

    support::CheckResult check_for_updates(core::Config&) override { return check; }
    bool installer_handoff_supported() override { return handoff; }
    std::optional<fs::path> download_installer(const std::string&, const std::string&,
                                               const support::InstallerProgress& progress) override {
        progress(0.5, 1, 2);
        return installer_path;
    }
    bool launch_installer_and_exit(const fs::path&) override { return launch_ok; }

    support::Diagnostics diagnostics(const core::Config&) override { return diag; }
    support::ReportOutcome send_report(const std::string& message, const support::Diagnostics& d,
                                       const std::string& email, const core::Config&) override {
        std::lock_guard lock(mutex);
        sent_bodies.push_back(support::format_body(message, d, email));
        // The body is already stored, so the size is this report's number counted from 1. With two
        // statuses, reports 1, 2 and 3 take indices 0, 1 and 1. At least one status is required:
        // with none the index wraps round and at() throws.
        const std::size_t i = std::min(sent_bodies.size(), report_statuses.size()) - 1;
        return {report_statuses.at(i), "detail"};
    }

    std::string open_folder(const fs::path& dir) override {
        opened_folders.push_back(dir.string());
        return {};
    }
    bool open_url(const std::string& url) override {
        opened_urls.push_back(url);
        return true;
    }

    bool autostart_enabled() override { return autostart_on; }
    // Reports the scripted outcome only; autostart_on keeps the value the test gave it.
    bool set_autostart(bool) override { return autostart_ok; }
    void clear_history() override { ++history_clears; }
    bool clear_learned() override { return true; }
};

}  // namespace loquanta::test
