#include "models/hardware.hpp"

#include <mutex>
#include <sys/utsname.h>
#include <thread>

namespace loquanta::models {

namespace {
std::mutex g_cache_mutex;
std::optional<HardwareInfo> g_cache;

std::string os_string() {
    utsname u{};
    if (uname(&u) != 0) return "linux";
    return std::string(u.sysname) + " " + u.release;
}
}  // namespace

HardwareInfo detect_hardware(bool force) {
    {
        std::lock_guard lock(g_cache_mutex);
        if (!force && g_cache) return *g_cache;
    }
    HardwareInfo hw;
    const int logical = static_cast<int>(std::thread::hardware_concurrency());
    if (logical > 0) {
        hw.cpu.threads = logical;
        hw.cpu.cores = logical < 2 ? logical : logical / 2;
    }
    hw.os = os_string();
    hw.detected_via = {{"gpu", "none"}, {"cpu", "os"}, {"ram", "none"}};
    std::lock_guard lock(g_cache_mutex);
    g_cache = hw;
    return hw;
}

std::vector<ModelRecommendation> recommend_models(const HardwareInfo&) {
    return {{"base.en", "recommended", ""}, {"small.en", "max", ""}, {"tiny.en", "light", ""}};
}

AiRecommendation recommend_ai(const HardwareInfo* hw) {
    const HardwareInfo detected = hw ? *hw : detect_hardware();
    (void)detected;
    return {true, "qwen2.5:1.5b", "light", ""};
}

}  // namespace loquanta::models
