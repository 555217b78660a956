#pragma once
// What this machine is (NVIDIA GPU, CPU, memory, operating system) and the
// advice drawn from it: which speech models suit it and whether a local AI
// editor can run. Detection never throws; each probe falls back to the next.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace loquanta::models {

struct GpuInfo {
    bool present = false;
    std::optional<std::string> name;
    std::optional<int> vram_mb;
    std::optional<std::string> cuda;    // "12.4"
    std::optional<std::string> driver;
    int count = 0;
};

struct CpuInfo {
    std::optional<std::string> name;
    std::optional<int> cores;    // physical
    std::optional<int> threads;  // logical
};

struct HardwareInfo {
    GpuInfo gpu;
    CpuInfo cpu;
    std::optional<double> ram_gb;  // GiB, one decimal
    std::string os;                // "Linux 6.8.0-45-generic", "Windows 11"
    std::map<std::string, std::string> detected_via;  // "gpu", "cpu", "ram" -> probe label
};

struct ModelRecommendation {
    std::string model_id;
    std::string tier;    // "recommended", "max", "light"
    std::string reason;
};

struct AiRecommendation {
    bool capable = false;
    std::optional<std::string> model;  // an Ollama tag
    std::string tier;                  // "best", "good", "light", "none"
    std::string reason;
};

// The cached record unless `force`; otherwise probes (seconds when cold) and
// replaces the process-wide cache. Safe to call from any thread.
HardwareInfo detect_hardware(bool force = false);

// Exactly three, best first.
std::vector<ModelRecommendation> recommend_models(const HardwareInfo& hw);

// Detects first when `hw` is null.
AiRecommendation recommend_ai(const HardwareInfo* hw = nullptr);

}  // namespace loquanta::models
