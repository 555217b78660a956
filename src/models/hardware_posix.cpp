/*
 * Reads CPU and memory details from the proc directory named in the probe sources and the system
 * name from uname. Whatever cannot be read falls back to a coarser source or stays unset, and the
 * label returned with each result tells which source was used.
 */
#include "models/hardware_platform.hpp"

#include "util/text.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace loquanta::models {

namespace hardware_detail {

namespace {

// Reads to the end of the stream instead of asking for the size, since files under /proc report a
// size of zero.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

std::filesystem::path default_nvml_library() { return "libnvidia-ml.so.1"; }

std::pair<CpuInfo, std::string> probe_cpu(const ProbeSources& sources) {
    CpuInfo cpu;
    const auto text = read_text(sources.proc_dir / "cpuinfo");
    const CpuInfoText parsed = parse_cpuinfo(text.value_or(""));
    cpu.name = parsed.model_name;
    utsname u{};
    if (!cpu.name && ::uname(&u) == 0 && !util::is_blank(u.machine)) cpu.name = util::strip(u.machine);
    std::string via;
    // Without core ids both counts come from the fallback, so 8 threads are reported as 4 cores.
    if (parsed.physical) {
        cpu.threads = parsed.logical;
        via = "/proc/cpuinfo";
    } else {
        const unsigned n = std::thread::hardware_concurrency();
        // Zero means the count is unknown, so the field stays unset.
        if (n > 0) cpu.threads = static_cast<int>(n);
        via = "os processor count";
    }
    cpu.cores = physical_cores(parsed.physical, cpu.threads);
    return {cpu, via};
}

std::pair<std::optional<double>, std::string> probe_ram(const ProbeSources& sources) {
    if (const auto text = read_text(sources.proc_dir / "meminfo"))
        if (auto gb = parse_meminfo(*text)) return {gb, "/proc/meminfo"};
    return {std::nullopt, "none"};
}

std::vector<std::filesystem::path> nvidia_smi_locations() { return {}; }

}  // namespace hardware_detail

std::string os_name() {
    utsname u{};
    if (::uname(&u) != 0) {
#if defined(__APPLE__)
        return "darwin";
#else
        return "linux";
#endif
    }
    return util::strip(std::string(u.sysname) + " " + u.release);
}

}  // namespace loquanta::models
