#pragma once
// Scripted answers for the first-run flow: a machine, its recommendations and
// speed estimates, a model store and a GPU runtime. Calls arrive on the view's
// real worker threads; a download can be held at a gate so that a test sees
// the bar mid-way, and it reports from several threads like the hub client's
// workers.

#include "gate.hpp"
#include "models/hardware.hpp"
#include "ui/onboarding/onboarding_services.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace loquanta::test {

struct ScriptedOnboarding : ui::OnboardingServices {
    using Report = std::tuple<double, std::uint64_t, std::uint64_t, std::string>;

    std::mutex mutex;
    models::HardwareInfo machine = cpu_machine();
    bool detection_fails = false;
    std::optional<std::vector<models::ModelRecommendation>> recommendations;  // unset: the real table
    std::map<std::string, double> speeds;
    std::set<std::string> downloaded;
    // Each download reports these (first half from one thread, the rest from
    // another), then fails with the next error in `failures` if there is one.
    std::vector<Report> reports = {{0.25, 250000000, 1000000000, "tiny.en"},
                                   {0.5, 500000000, 1000000000, "tiny.en"}};
    std::deque<std::string> failures;
    bool runtime_present = false;
    bool installer = true;
    std::pair<bool, std::string> install_result{true, "GPU runtime installed. Restart Loquanta to enable GPU acceleration."};

    Gate scan_gate, download_gate, install_gate;
    std::atomic<int> scans{0}, downloads{0}, installs{0};
    std::vector<std::string> download_ids;  // guarded by mutex

    static models::HardwareInfo cpu_machine() {
        models::HardwareInfo hw;
        hw.cpu.name = "Test CPU 3000";
        hw.cpu.cores = 4;
        hw.cpu.threads = 8;
        hw.ram_gb = 15.6;
        hw.os = models::os_name();
        return hw;
    }
    static models::HardwareInfo gpu_machine(int vram_mb) {
        models::HardwareInfo hw = cpu_machine();
        hw.gpu.present = true;
        hw.gpu.name = "NVIDIA GeForce RTX 4070";
        hw.gpu.vram_mb = vram_mb;
        hw.gpu.cuda = "12.4";
        hw.gpu.count = 1;
        return hw;
    }

    models::HardwareInfo detect_hardware() override {
        ++scans;
        scan_gate.wait();
        if (detection_fails) throw std::runtime_error("no /proc here");
        return machine;
    }
    std::vector<models::ModelRecommendation> recommend_models(const models::HardwareInfo& hw) override {
        return recommendations ? *recommendations : models::recommend_models(hw);
    }
    std::map<std::string, double> estimate_speeds(const std::vector<std::string>&) override { return speeds; }
    bool is_downloaded(const std::string& model_id, const std::filesystem::path&) override {
        std::lock_guard lock(mutex);
        return downloaded.count(model_id) > 0;
    }
    std::filesystem::path download_model(const std::string& model_id, const std::filesystem::path& root,
                                         models::DownloadProgress progress,
                                         std::function<bool()> cancelled) override {
        ++downloads;
        std::vector<Report> script;
        {
            std::lock_guard lock(mutex);
            download_ids.push_back(model_id);
            script = reports;
        }
        const auto half = static_cast<std::ptrdiff_t>(script.size() / 2);
        auto send = [&](auto from, auto to) {
            for (auto it = from; it != to; ++it) progress(std::get<0>(*it), std::get<1>(*it), std::get<2>(*it), std::get<3>(*it));
        };
        std::thread other([&] { send(script.begin(), script.begin() + half); });
        other.join();
        send(script.begin() + half, script.end());
        if (!download_gate.wait_unless([&cancelled] { return cancelled && cancelled(); }))
            throw models::DownloadStopped(models::DownloadStopped::Reason::Cancelled, "Download cancelled");
        {
            std::lock_guard lock(mutex);
            if (!failures.empty()) {
                const std::string error = failures.front();
                failures.pop_front();
                throw std::runtime_error(error);
            }
            downloaded.insert(model_id);
        }
        progress(1.0, 0, 0, "done");
        return root / model_id;
    }
    bool gpu_runtime_present() override { return runtime_present; }
    bool can_install_gpu_runtime() override { return installer; }
    std::pair<bool, std::string> install_gpu_runtime(std::function<void(const std::string&)> progress) override {
        ++installs;
        progress("Installing GPU runtime: nvidia-cublas-cu12 nvidia-cudnn-cu12==9.*");
        progress("Collecting nvidia-cublas-cu12");
        install_gate.wait();
        return install_result;
    }
};

}  // namespace loquanta::test
