#pragma once
// What this machine is (NVIDIA GPU, CPU, memory, operating system) and the
// advice drawn from it: which speech models suit it and whether a local AI
// editor can run. Detection never throws; each probe falls back to the next.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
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

// The running system and its release ("Linux 6.8.0-45-generic", "Windows 11");
// never throws. Also what a record that could not be probed reports.
std::string os_name();

// A record for a machine that could not be probed: no GPU, no CPU or memory
// details, the running system.
HardwareInfo fallback_hardware();

// The pieces of detection, exposed for tests.
namespace hardware_detail {

// NVML's CUDA driver version as "major.minor": 12040 -> "12.4".
std::string format_cuda_version(int version);
// nvidia-smi's "--query-gpu=name,memory.total,driver_version" CSV (no header,
// no units) and, when it ran, its plain output (for the CUDA version).
// Nothing when no line names a GPU.
std::optional<GpuInfo> parse_nvidia_smi(std::string_view query_csv, std::string_view plain_output);
// MemTotal of /proc/meminfo in GiB, one decimal.
std::optional<double> parse_meminfo(std::string_view meminfo);

struct CpuInfoText {
    std::optional<std::string> model_name;  // the first "model name" line
    std::optional<int> logical;             // "processor" entries
    std::optional<int> physical;            // distinct (physical id, core id) pairs
};
CpuInfoText parse_cpuinfo(std::string_view cpuinfo);
// Physical cores when only the logical count is known: half of it, at least
// one, or the logical count itself below two.
std::optional<int> physical_cores(std::optional<int> physical, std::optional<int> logical);
// Windows reports release "10" for Windows 11 too; the build number tells them apart.
std::string windows_os_name(std::string_view release, std::string_view version);

// NVIDIA's management library by its system name: "libnvidia-ml.so.1" on
// Linux, "nvml.dll" (from the system folder) on Windows.
std::filesystem::path default_nvml_library();

// Where the probes look; tests point them at fakes. An empty NVML path
// disables that probe.
struct ProbeSources {
    std::filesystem::path nvml_library = default_nvml_library();
    std::filesystem::path proc_dir = "/proc";
    // Every tool run is bounded: a hung nvidia-smi costs at most this per run.
    std::chrono::milliseconds tool_timeout{6000};
};
void set_probe_sources(ProbeSources sources);
ProbeSources probe_sources();

}  // namespace hardware_detail

}  // namespace loquanta::models
