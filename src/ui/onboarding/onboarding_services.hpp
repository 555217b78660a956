#pragma once
// What the first-run flow asks of the rest of the system: the hardware scan
// and its recommendations, the measured speed of each recommended model, the
// model store and the GPU runtime. Every call may block and is made on a
// background thread; tests script these answers while the view's worker
// threads stay real.

#include "models/download.hpp"
#include "models/hardware.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace loquanta::ui {

class OnboardingServices {
public:
    virtual ~OnboardingServices() = default;

    virtual models::HardwareInfo detect_hardware() = 0;
    virtual std::vector<models::ModelRecommendation> recommend_models(const models::HardwareInfo& hw) = 0;
    // Model id -> seconds per five seconds of speech; ids without a measurement are left out.
    virtual std::map<std::string, double> estimate_speeds(const std::vector<std::string>& model_ids) = 0;

    virtual bool is_downloaded(const std::string& model_id, const std::filesystem::path& root) = 0;
    // Throws with the reason after the last failed attempt (models::DownloadStopped
    // at once when offline, refused or cancelled); `cancelled` is polled while it runs.
    virtual std::filesystem::path download_model(const std::string& model_id, const std::filesystem::path& root,
                                                  models::DownloadProgress progress,
                                                  std::function<bool()> cancelled) = 0;

    virtual bool gpu_runtime_present() = 0;
    // Whether this build can install the runtime itself.
    virtual bool can_install_gpu_runtime() = 0;
    virtual std::pair<bool, std::string> install_gpu_runtime(std::function<void(const std::string&)> progress) = 0;
};

// The real services: models::detect_hardware, asr::estimate_speeds (cached in
// the data folder), models::download_model and the GPU runtime module.
std::shared_ptr<OnboardingServices> make_onboarding_services();

}  // namespace loquanta::ui
