/*
 * Builds one record of the machine's GPU, CPU, memory and system, keeps it for the whole process,
 * and turns such a record into model advice. detect_hardware copies the probe sources, runs the
 * three probes one after another behind a catch-all wrapper, and stores the result with a label
 * for each probe. The GPU probe asks NVML first and falls back to parsing nvidia-smi output; the
 * CPU and memory probes differ per system and draw on the helpers defined here. One mutex guards
 * both the cache and the sources, and it is released while the probes run.
 */
#include "models/hardware.hpp"

#include "core/logging.hpp"
#include "models/hardware_platform.hpp"
#include "util/dynamic_library.hpp"
#include "util/process.hpp"
#include "util/pyformat.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"


#include <charconv>
#include <cmath>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

namespace loquanta::models {

namespace hd = hardware_detail;

namespace {

core::Logger log() { return core::get_logger("parlino.models"); }

// Guards g_cache and g_sources. It is not recursive, so detect_hardware must let go of it before
// calling probe_sources, which locks it again.
std::mutex g_mutex;
std::optional<HardwareInfo> g_cache;
hd::ProbeSources g_sources;

GpuInfo absent_gpu() { return GpuInfo{}; }

// Ties follow the current rounding mode, by default towards the even digit: 0.25 becomes 2.5, then
// 2, then 0.2.
double round1(double v) { return std::nearbyint(v * 10.0) / 10.0; }

// Accepts the text only when the whole of it is one finite number. It is stripped first because
// from_chars does not skip leading spaces, and the end check rejects trailing text, so "8192 MiB"
// yields nothing while " 8192 " yields 8192.
std::optional<double> to_double(std::string_view text) {
    const std::string t = util::strip(text);
    double v = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}


// The returned views point into `text`, which must outlive them. Empty lines inside the text are
// kept, but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

// Splits on each comma without any quoting rules. Empty fields are kept, so "a,,b" gives three
// fields and an empty line gives one empty field.
std::vector<std::string> split_fields(std::string_view line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = line.find(',', start);
        fields.push_back(util::strip(line.substr(start, comma == std::string_view::npos ? line.npos : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return fields;
}

// The tool's standard output when it printed anything (whatever its exit
// status), else nothing; error output is discarded.
std::optional<std::string> run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
    util::ProcessOptions options;
    options.timeout = timeout;
    options.capture_stderr = false;
    const util::ProcessResult r = util::run_process(argv, options);
    // Output gathered before a timeout is dropped too, so the parsers do not see a report cut off
    // by the time limit.
    if (!r.started || r.timed_out || r.out.empty()) return std::nullopt;
    return r.out;
}

// NVIDIA's management library, loaded at run time so that machines without
// the driver need nothing of it. The few types used are declared here.
struct NvmlMemory {
    // nvmlDeviceGetMemoryInfo fills this through a pointer, so the order and width of the fields
    // must match the library's own structure. The values are in bytes.
    unsigned long long total, free, used;
};

// Ties one NVML session to the object's lifetime: probe() opens it and the destructor closes it,
// whichever return probe() takes. library_ is a member, so it still exists while the destructor
// body calls nvmlShutdown.
class Nvml {
public:
    explicit Nvml(const std::filesystem::path& library) : library_(library) {}
    ~Nvml() {
        if (initialised_) call<int()>("nvmlShutdown");
    }
    // A copy would carry initialised_ along and shut the same session down twice.
    Nvml(const Nvml&) = delete;
    Nvml& operator=(const Nvml&) = delete;

    // Describes the device at index 0 and counts them all. Name and memory are required; without
    // either the result is empty and probe_gpu goes on to nvidia-smi. Driver and CUDA versions are
    // optional and are simply left unset.
    std::optional<GpuInfo> probe() {
        if (!library_.loaded()) return std::nullopt;
        auto init = sym<int()>("nvmlInit_v2");
        // The unsuffixed name is tried when the library does not export the _v2 entry point; the
        // count and handle lookups below do the same.
        if (init == nullptr) init = sym<int()>("nvmlInit");
        if (init == nullptr || init() != 0) return std::nullopt;
        // Set only after a successful init, so that the destructor does not shut down a session
        // that was never opened.
        initialised_ = true;

        unsigned count = 0;
        auto get_count = sym<int(unsigned*)>("nvmlDeviceGetCount_v2");
        if (get_count == nullptr) get_count = sym<int(unsigned*)>("nvmlDeviceGetCount");
        if (get_count == nullptr || get_count(&count) != 0 || count < 1) return std::nullopt;
        void* device = nullptr;
        auto get_handle = sym<int(unsigned, void**)>("nvmlDeviceGetHandleByIndex_v2");
        if (get_handle == nullptr) get_handle = sym<int(unsigned, void**)>("nvmlDeviceGetHandleByIndex");
        if (get_handle == nullptr || get_handle(0, &device) != 0) return std::nullopt;

        GpuInfo gpu;
        gpu.present = true;
        gpu.count = static_cast<int>(count);
        // The calls are told the buffer is one byte shorter than it is, so the last byte stays
        // zero and the text is terminated.
        char text[256] = {};
        auto get_name = sym<int(void*, char*, unsigned)>("nvmlDeviceGetName");
        if (get_name == nullptr || get_name(device, text, sizeof text - 1) != 0) return std::nullopt;
        gpu.name = std::string(text);
        NvmlMemory memory{};
        auto get_memory = sym<int(void*, NvmlMemory*)>("nvmlDeviceGetMemoryInfo");
        if (get_memory == nullptr || get_memory(device, &memory) != 0) return std::nullopt;
        // Bytes to MiB, rounded down: 8589934592 becomes 8192.
        gpu.vram_mb = static_cast<int>(memory.total / 1048576ULL);
        // The buffer is reused, so the device name is wiped before the driver version is written
        // over it.
        std::fill(std::begin(text), std::end(text), '\0');
        auto get_driver = sym<int(char*, unsigned)>("nvmlSystemGetDriverVersion");
        if (get_driver != nullptr && get_driver(text, sizeof text - 1) == 0) gpu.driver = std::string(text);
        int cuda = 0;
        auto get_cuda = sym<int(int*)>("nvmlSystemGetCudaDriverVersion_v2");
        // Here the older entry point is tried when the newer one fails as well as when it is
        // absent. If both fail, zero leaves the CUDA field unset.
        if (get_cuda == nullptr || get_cuda(&cuda) != 0) {
            get_cuda = sym<int(int*)>("nvmlSystemGetCudaDriverVersion");
            if (get_cuda == nullptr || get_cuda(&cuda) != 0) cuda = 0;
        }
        if (cuda > 0) gpu.cuda = hd::format_cuda_version(cuda);
        return gpu;
    }

private:
    template <typename F>
    F* sym(const char* name) const {
        // F has to spell the exported function's signature exactly, because the cast carries no
        // check. Callers test the result for null before using it.
        return reinterpret_cast<F*>(library_.symbol(name));
    }
    template <typename F>
    void call(const char* name) const {
        if (auto f = sym<F>(name)) f();
    }

    util::DynamicLibrary library_;
    bool initialised_ = false;
};

std::optional<GpuInfo> probe_nvidia_smi(std::chrono::milliseconds timeout) {
    std::optional<std::filesystem::path> tool = util::find_executable("nvidia-smi");
    // These places matter only when the search path had no match, and the first existing file
    // wins. The error_code form reports an unreadable place as no file instead of throwing.
    for (const auto& place : hd::nvidia_smi_locations()) {
        std::error_code ec;
        if (!tool && std::filesystem::is_regular_file(place, ec)) tool = place;
    }
    if (!tool) return std::nullopt;
    const auto query = run_tool({tool->string(), "--query-gpu=name,memory.total,driver_version",
                                 "--format=csv,noheader,nounits"},
                                timeout);
    // The query is essential, whereas a failed plain run below costs only the CUDA version. With
    // two bounded runs, the default limit of 6000 ms adds up to about 12 seconds at worst.
    if (!query) return std::nullopt;
    // The CUDA version appears only in the plain report.
    const auto plain = run_tool({tool->string()}, timeout);
    return hd::parse_nvidia_smi(*query, plain.value_or(""));
}

// The label names the source that answered. "none" means both sources came back empty, while
// "error", set by guarded, means a probe threw.
std::pair<GpuInfo, std::string> probe_gpu(const hd::ProbeSources& sources) {
    if (auto gpu = Nvml(sources.nvml_library).probe()) return {*gpu, "nvml"};
    if (auto gpu = probe_nvidia_smi(sources.tool_timeout)) return {*gpu, "nvidia-smi"};
    return {absent_gpu(), "none"};
}


// Runs one probe and turns any exception into a logged warning plus {empty, "error"}, so one
// failing probe does not cost the results of the others. The probe must return a pair whose first
// member can be built from `empty`.
template <typename Probe, typename Empty>
auto guarded(const char* what, Probe probe, Empty empty) -> decltype(probe()) {
    try {
        return probe();
    } catch (const std::exception& e) {
        log().warning("Hardware probe %s failed: %s", what, e.what());
    } catch (...) {
        log().warning("Hardware probe %s failed.", what);
    }
    return {empty, "error"};
}

}  // namespace

namespace hardware_detail {

// Thousands hold the major version and the tens below them the minor; the last digit is dropped.
// 11080 gives 11 and 80 / 10 = 8, so "11.8".
std::string format_cuda_version(int version) {
    return std::to_string(version / 1000) + "." + std::to_string((version % 1000) / 10);
}

std::optional<GpuInfo> parse_nvidia_smi(std::string_view query_csv, std::string_view plain_output) {
    GpuInfo gpu;
    int lines = 0;
    bool named = false;
    for (std::string_view line : lines_of(query_csv)) {
        if (util::is_blank(line)) continue;
        // Counted before the name is checked, so each non-blank line adds to the GPU count, while
        // the details come from the first line that has a name. Two cards give a count of 2 and
        // the first card's data.
        ++lines;
        if (named) continue;
        const auto fields = split_fields(line);
        if (fields.empty() || fields[0].empty()) continue;
        named = true;
        gpu.name = fields[0];
        if (fields.size() > 1)
            if (const auto mib = to_double(fields[1])) gpu.vram_mb = static_cast<int>(std::nearbyint(*mib));
        if (fields.size() > 2 && !fields[2].empty()) gpu.driver = fields[2];
    }
    if (!named) return std::nullopt;
    gpu.present = true;
    gpu.count = std::max(lines, 1);
    static const util::Regex cuda_re(R"(CUDA Version:\s*([0-9]+\.[0-9]+))");
    if (const auto m = cuda_re.search(plain_output)) gpu.cuda = m->str(1);
    return gpu;
}

std::optional<double> parse_meminfo(std::string_view meminfo) {
    for (std::string_view line : lines_of(meminfo)) {
        if (!util::starts_with(line, "MemTotal:")) continue;
        // 9 is the length of "MemTotal:".
        std::string rest = util::strip(line.substr(9));
        if (util::ends_with(rest, "kB")) rest = util::strip(std::string_view(rest).substr(0, rest.size() - 2));
        const auto kb = to_double(rest);
        if (!kb || *kb <= 0) return std::nullopt;
        // kB to GiB: 16384000 / 1048576 is 15.625, reported as 15.6.
        return round1(*kb / 1048576.0);
    }
    return std::nullopt;
}

// Counts processors and distinct cores in one pass over the "key: value" lines. Two sockets with
// four cores of two threads each list 16 processors but only 8 different (physical id, core id)
// pairs.
CpuInfoText parse_cpuinfo(std::string_view cpuinfo) {
    CpuInfoText out;
    int processors = 0;
    std::set<std::pair<std::string, std::string>> cores;
    std::string physical_id;
    for (std::string_view line : lines_of(cpuinfo)) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key = util::to_lower(util::strip(line.substr(0, colon)));
        const std::string value = util::strip(line.substr(colon + 1));
        if (key == "processor") {
            ++processors;
            // Each entry starts without a socket id, so one that lacks the line does not inherit
            // the previous entry's. This relies on "physical id" coming before "core id" within an
            // entry.
            physical_id.clear();
        } else if (key == "physical id") {
            physical_id = value;
        } else if (key == "core id") {
            cores.emplace(physical_id, value);
        }
        // "model name" starts the line, compared without case.
        if (!out.model_name && util::starts_with(util::to_lower(line.substr(0, 10)), "model name") && !value.empty())
            out.model_name = value;
    }
    if (processors > 0) out.logical = processors;
    // Stays unset when no "core id" line was seen, which tells probe_cpu to use its fallback.
    if (!cores.empty() && processors > 0) out.physical = static_cast<int>(cores.size());
    return out;
}

// A positive physical count is taken as it is. Otherwise two threads per core are assumed: 8
// logical give 4, 3 give 1, and 1 stays 1. A missing or zero logical count gives nothing.
std::optional<int> physical_cores(std::optional<int> physical, std::optional<int> logical) {
    if (physical && *physical > 0) return physical;
    if (!logical || *logical < 1) return std::nullopt;
    if (*logical < 2) return logical;
    return std::max(1, *logical / 2);
}

std::string windows_os_name(std::string_view release, std::string_view version) {
    std::string rel = util::strip(release);
    if (rel == "10") {
        // The build number is the part after the last dot, or the whole text without one.
        // "10.0.22631" gives 22631, which reaches 22000 and turns the name into "Windows 11";
        // 19045 leaves it at "Windows 10".
        const std::size_t dot = version.rfind('.');
        const std::string build = util::strip(dot == std::string_view::npos ? version : version.substr(dot + 1));
        int number = 0;
        const auto [end, ec] = std::from_chars(build.data(), build.data() + build.size(), number);
        if (ec == std::errc() && end == build.data() + build.size() && number >= 22000) rel = "11";
    }
    return util::strip("Windows " + rel);
}

// Does not clear a record already cached, so new sources take effect at the next detection that
// actually probes, for instance a forced one.
void set_probe_sources(ProbeSources sources) {
    std::lock_guard lock(g_mutex);
    g_sources = std::move(sources);
}

ProbeSources probe_sources() {
    std::lock_guard lock(g_mutex);
    return g_sources;
}

}  // namespace hardware_detail


// Fills the same three detected_via keys as detect_hardware, so readers can look them up in either
// record. It neither reads nor writes the cache.
HardwareInfo fallback_hardware() {
    HardwareInfo hw;
    hw.os = os_name();
    hw.detected_via = {{"gpu", "none"}, {"cpu", "none"}, {"ram", "none"}};
    return hw;
}

HardwareInfo detect_hardware(bool force) {
    {
        std::lock_guard lock(g_mutex);
        if (!force && g_cache) return *g_cache;
    }
    // The lock is free from here until the result is stored, so slow tools do not block other
    // callers. Two threads may therefore probe at the same time, and the later one to finish sets
    // the cache.
    const hd::ProbeSources sources = hd::probe_sources();
    HardwareInfo hw;
    auto [gpu, gpu_via] = guarded("gpu", [&] { return probe_gpu(sources); }, absent_gpu());
    auto [cpu, cpu_via] = guarded("cpu", [&] { return hd::probe_cpu(sources); }, CpuInfo{});
    auto [ram, ram_via] = guarded("ram", [&] { return hd::probe_ram(sources); }, std::optional<double>{});
    hw.gpu = std::move(gpu);
    hw.cpu = std::move(cpu);
    hw.ram_gb = ram;
    hw.detected_via = {{"gpu", gpu_via}, {"cpu", cpu_via}, {"ram", ram_via}};
    hw.os = os_name();
    std::lock_guard lock(g_mutex);
    g_cache = hw;
    return hw;
}

// Chooses by the first GPU's memory in MiB, each limit belonging to the tier above it: 4096 is
// already in the second GPU tier. A card with 8192 gets medium.en and the text "8.0 GB".
std::vector<ModelRecommendation> recommend_models(const HardwareInfo& hw) {
    const auto& g = hw.gpu;
    const int v = g.vram_mb.value_or(0);
    // A GPU whose memory size is unknown gets the CPU advice as well.
    if (!g.present || v <= 0) {
        return {{"base.en", "recommended",
                 "No NVIDIA GPU detected, so transcription runs on the CPU. base.en is the best balance of speed and "
                 "accuracy for CPU dictation."},
                {"small.en", "max",
                 "More accurate than base.en, but noticeably slower on CPU (expect a short wait after you stop "
                 "speaking)."},
                {"tiny.en", "light",
                 "Fastest option and very light on resources. Lower accuracy, but great on older or low-power CPUs."}};
    }
    const std::string name = g.name && !g.name->empty() ? *g.name : "your GPU";
    const double gb = v / 1024.0;
    // Each format passed here needs %s for the name first, then %.1f for the size.
    const auto reason = [&](std::string_view fmt) { return util::pyformat(fmt, name, gb); };
    if (v < 4096) {
        return {{"small.en", "recommended",
                 reason("%s has about %.1f GB of VRAM. small.en gives accurate, fast GPU dictation and fits "
                        "comfortably.")},
                {"base.en", "light", "Even faster and uses less VRAM; slightly less accurate."},
                {"medium.en", "max",
                 "Highest accuracy in this range, but may be tight on VRAM. Falls back to CPU if it doesn't fit."}};
    }
    if (v < 6144) {
        return {{"small.en", "recommended",
                 reason("%s has about %.1f GB of VRAM. small.en is fast, accurate, and leaves headroom for other "
                        "apps.")},
                {"medium.en", "max",
                 "Most accurate model that still fits ~4 GB at int8. A little slower and uses most of the VRAM."},
                {"base.en", "light", "Fastest option with the lightest VRAM footprint."}};
    }
    if (v < 10240) {
        return {{"medium.en", "recommended",
                 reason("%s has about %.1f GB of VRAM. medium.en gives excellent accuracy with fast GPU "
                        "transcription.")},
                {"distil-large-v3", "max",
                 "Near large-v3 accuracy but much faster and lighter on VRAM - a great high-end pick for this card."},
                {"small.en", "light", "Fastest, leaves the most VRAM free for other apps."}};
    }
    return {{"large-v3", "recommended",
             reason("%s has about %.1f GB of VRAM - plenty for large-v3, the most accurate model, with fast GPU "
                    "transcription.")},
            {"distil-large-v3", "max",
             "Almost as accurate as large-v3 but noticeably faster and lighter - the best choice if you want minimal "
             "lag."},
            {"medium.en", "light", "Fast, accurate, and frees up VRAM for other GPU apps."}};
}

AiRecommendation recommend_ai(const HardwareInfo* hw) {
    const HardwareInfo detected = hw ? *hw : detect_hardware();
    const std::optional<double> known = detected.ram_gb;
    const double r = known.value_or(0.0);
    // Unknown memory is not treated as too little: r is 0 then, but this test is skipped and the
    // result is the light tier at the end.
    if (known && r < 8.0)
        return {false, std::nullopt, "none",
                "Under 8 GB RAM -- local AI editing would be too slow. Dictation and key commands work great without "
                "it."};
    // Checked from the largest down, so the first match is the highest tier reached; 31.9 falls
    // through to the 16 GB one.
    if (r >= 32.0) return {true, "qwen2.5:7b", "best", "32 GB+ RAM -- a 7B model gives the best local rewrites."};
    if (r >= 16.0) return {true, "qwen2.5:3b", "good", "16 GB+ RAM -- a 3B model balances quality and speed."};
    return {true, "qwen2.5:1.5b", "light",
            "8-16 GB RAM -- a small 1.5B model keeps edits responsive (lighter rewrites)."};
}

}  // namespace loquanta::models
