/*
 * Answers the same probes through the Win32 API: the registry for the processor name, the topology
 * call for core counts, GlobalMemoryStatusEx for memory and RtlGetVersion for the system name. The
 * CPU and memory probes ignore the probe sources, so pointing those at fakes changes nothing here.
 */
#include "models/hardware_platform.hpp"

#include "util/text.hpp"
#include "util/win32_text.hpp"

#include <windows.h>

#include <cmath>
#include <cstdlib>
#include <thread>

namespace loquanta::models {

namespace hardware_detail {

namespace {

// A variable that is set but empty counts as missing, so the paths built from it do not lose their
// root.
std::filesystem::path env_or(const wchar_t* name, const wchar_t* fallback) {
    const wchar_t* v = ::_wgetenv(name);
    return std::filesystem::path(v != nullptr && *v != L'\0' ? v : fallback);
}

std::optional<std::string> registry_processor_name() {
    wchar_t buffer[256] = {};
    // One wide character is held back, so the zero-filled buffer still ends in a terminator.
    DWORD bytes = sizeof buffer - sizeof(wchar_t);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0",
                       L"ProcessorNameString", RRF_RT_REG_SZ, nullptr, buffer, &bytes) != ERROR_SUCCESS)
        return std::nullopt;
    const std::string name = util::strip(util::narrow(buffer));
    if (name.empty()) return std::nullopt;
    return name;
}

// Physical cores and logical processors from the system's processor
// topology; nothing when the call fails.
std::optional<std::pair<int, int>> processor_topology() {
    // The first call is meant to fail: with no buffer it only reports the number of bytes needed.
    // Any other error means there is no topology to read.
    DWORD bytes = 0;
    ::GetLogicalProcessorInformationEx(RelationProcessorCore, nullptr, &bytes);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0) return std::nullopt;
    std::vector<unsigned char> buffer(bytes);
    auto* first = reinterpret_cast<SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data());
    if (!::GetLogicalProcessorInformationEx(RelationProcessorCore, first, &bytes)) return std::nullopt;
    int cores = 0, logical = 0;
    // Records vary in length, so each step advances by the record's own Size rather than by
    // sizeof.
    for (DWORD offset = 0; offset < bytes;) {
        const auto* info = reinterpret_cast<const SYSTEM_LOGICAL_PROCESSOR_INFORMATION_EX*>(buffer.data() + offset);
        // There is one record per physical core, and each bit set in its group masks is a logical
        // processor. Eight cores with two threads give 8 records and 16 bits.
        if (info->Relationship == RelationProcessorCore) {
            ++cores;
            for (WORD g = 0; g < info->Processor.GroupCount; ++g)
                logical += __builtin_popcountll(static_cast<unsigned long long>(info->Processor.GroupMask[g].Mask));
        }
        offset += info->Size;
    }
    if (cores < 1 || logical < 1) return std::nullopt;
    return std::pair{cores, logical};
}

}  // namespace

std::filesystem::path default_nvml_library() { return "nvml.dll"; }

std::pair<CpuInfo, std::string> probe_cpu(const ProbeSources&) {
    CpuInfo cpu;
    cpu.name = registry_processor_name();
    if (!cpu.name) {
        const std::filesystem::path arch = env_or(L"PROCESSOR_ARCHITECTURE", L"");
        if (!util::is_blank(arch.string())) cpu.name = util::strip(arch.string());
    }
    std::string via;
    if (const auto topology = processor_topology()) {
        cpu.cores = topology->first;
        cpu.threads = topology->second;
        via = "windows processor information";
    } else {
        // Only the logical count is available here, so the cores are estimated from it: 12 threads
        // give 6.
        const unsigned n = std::thread::hardware_concurrency();
        if (n > 0) cpu.threads = static_cast<int>(n);
        cpu.cores = physical_cores(std::nullopt, cpu.threads);
        via = "os processor count";
    }
    return {cpu, via};
}

std::pair<std::optional<double>, std::string> probe_ram(const ProbeSources&) {
    MEMORYSTATUSEX status{};
    // The call fails unless the structure's size is filled in beforehand.
    status.dwLength = sizeof status;
    if (!::GlobalMemoryStatusEx(&status) || status.ullTotalPhys == 0) return {std::nullopt, "none"};
    // Bytes to GiB, then one decimal: 34282147840 is about 31.93 and gives 31.9.
    const double gib = static_cast<double>(status.ullTotalPhys) / 1073741824.0;
    return {std::nearbyint(gib * 10.0) / 10.0, "GlobalMemoryStatusEx"};
}

std::vector<std::filesystem::path> nvidia_smi_locations() {
    return {env_or(L"SystemRoot", L"C:\\Windows") / "System32" / "nvidia-smi.exe",
            env_or(L"ProgramFiles", L"C:\\Program Files") / "NVIDIA Corporation" / "NVSMI" / "nvidia-smi.exe"};
}

}  // namespace hardware_detail

// The version as the system reports it (not the compatibility value that
// GetVersionEx gives programs without a manifest): RtlGetVersion.
std::string os_name() {
    using GetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    // Looked up at run time in ntdll, which is loaded in every Windows process. If the lookup or
    // the call fails, the name is plain "win32".
    const auto get_version = reinterpret_cast<GetVersion>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion")));
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (get_version == nullptr || get_version(&info) != 0) return "win32";
    // The major number alone serves as the release: "10" with "10.0.22631" becomes "Windows 11".
    const std::string release = std::to_string(info.dwMajorVersion);
    const std::string version = release + "." + std::to_string(info.dwMinorVersion) + "." +
                                std::to_string(info.dwBuildNumber);
    return hardware_detail::windows_os_name(release, version);
}

}  // namespace loquanta::models
