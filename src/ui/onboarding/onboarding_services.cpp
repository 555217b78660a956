/*
 * Binds the onboarding flow's service interface to the real hardware, model, speed and GPU runtime
 * functions. The overrides forward to free functions in models and asr and keep no state between
 * calls, so an exception thrown there reaches the caller unchanged. The class is local to this
 * file, and callers get it only as an OnboardingServices pointer from make_onboarding_services.
 */
#include "ui/onboarding/onboarding_services.hpp"

#include "asr/speed_estimate.hpp"
#include "core/constants.hpp"
#include "models/gpu_runtime.hpp"
#include "models/hub_cache.hpp"

namespace loquanta::ui {

namespace {

class SystemOnboardingServices : public OnboardingServices {
public:
    models::HardwareInfo detect_hardware() override { return models::detect_hardware(); }
    std::vector<models::ModelRecommendation> recommend_models(const models::HardwareInfo& hw) override {
        return models::recommend_models(hw);
    }
    std::map<std::string, double> estimate_speeds(const std::vector<std::string>& model_ids) override {
        asr::SpeedEstimateRequest request;
        request.model_ids = model_ids;
        // The cache path comes from the data folder and not from the download root, so choosing
        // another model folder leaves it unchanged.
        request.cache_file = core::DATA_DIR() / "speed_estimates.json";
        return asr::estimate_speeds(request);
    }
    bool is_downloaded(const std::string& model_id, const std::filesystem::path& root) override {
        return models::is_downloaded(model_id, root);
    }
    std::filesystem::path download_model(const std::string& model_id, const std::filesystem::path& root,
                                         models::DownloadProgress progress,
                                         std::function<bool()> cancelled) override {
        models::DownloadOptions options;
        options.download_root = root;
        options.progress = std::move(progress);
        options.cancelled = std::move(cancelled);
        // The options own both callbacks by now, so neither parameter may be used after the moves
        // above.
        return models::download_model(model_id, std::move(options));
    }
    bool gpu_runtime_present() override { return models::gpu_runtime_present(); }
    bool can_install_gpu_runtime() override { return models::gpu_runtime_installer_available(); }
    std::pair<bool, std::string> install_gpu_runtime(std::function<void(const std::string&)> progress) override {
        return models::install_gpu_runtime(progress);
    }
};

}  // namespace

std::shared_ptr<OnboardingServices> make_onboarding_services() { return std::make_shared<SystemOnboardingServices>(); }

}  // namespace loquanta::ui
