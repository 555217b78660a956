#include "models/gpu_runtime.hpp"

#include "core/constants.hpp"
#include "util/process.hpp"
#include "util/pyformat.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#endif

namespace loquanta::models {

namespace {

#ifdef _WIN32
constexpr const char* kLibFolder = "bin";
constexpr char kPathSeparator = ';';
#else
constexpr const char* kLibFolder = "lib";
#endif

std::mutex g_mutex;
std::optional<std::vector<fs::path>> g_roots;
GpuRegistration g_last;
std::optional<bool> g_present;
std::vector<std::string> g_installer;

// key (package folder name, lower case) -> library folder; the first root wins.
std::map<std::string, fs::path> scan_packages() {
    std::map<std::string, fs::path> found;
    for (const auto& root : gpu_runtime_roots()) {
        std::error_code ec;
        fs::directory_iterator it(root, ec);
        if (ec) continue;
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            const fs::path lib = it->path() / kLibFolder;
            std::error_code dir_ec;
            if (!fs::is_directory(lib, dir_ec)) continue;
            found.emplace(util::to_lower(it->path().filename().string()), lib);
        }
    }
    return found;
}

std::vector<std::string> missing_of(const std::map<std::string, fs::path>& found) {
    std::vector<std::string> missing;
    for (const char* key : {"cublas", "cudnn"})
        if (!found.count(key)) missing.emplace_back(key);
    return missing;
}

#ifdef _WIN32
// Wide throughout: a data folder under a user name outside the ANSI code
// page must reach PATH intact.
void add_to_loader(const fs::path& folder) {
    ::AddDllDirectory(folder.wstring().c_str());
    const wchar_t* old = ::_wgetenv(L"PATH");
    const std::wstring path = folder.wstring() + static_cast<wchar_t>(kPathSeparator) + (old ? old : L"");
    ::_wputenv_s(L"PATH", path.c_str());
}
#endif

}  // namespace

const std::vector<std::string>& GPU_RUNTIME_PACKAGES() {
    static const std::vector<std::string> packages = {"nvidia-cublas-cu12", "nvidia-cudnn-cu12==9.*"};
    return packages;
}

std::vector<fs::path> gpu_runtime_roots() {
    {
        std::lock_guard lock(g_mutex);
        if (g_roots) return *g_roots;
    }
    return {core::DATA_DIR() / "gpu-runtime" / "nvidia"};
}

void set_gpu_runtime_roots(std::vector<fs::path> roots) {
    std::lock_guard lock(g_mutex);
    g_roots = std::move(roots);
    g_present.reset();
}

GpuRegistration scan_cuda_dlls() {
    const auto found = scan_packages();
    std::vector<std::pair<std::string, fs::path>> ordered;
    for (const char* key : {"cublas", "cudnn"})
        if (auto it = found.find(key); it != found.end()) ordered.emplace_back(*it);
    for (const auto& entry : found)
        if (entry.first != "cublas" && entry.first != "cudnn") ordered.push_back(entry);

    GpuRegistration reg;
    for (const auto& entry : ordered) reg.folders.push_back(entry.second);
    reg.missing = missing_of(found);
    return reg;
}

GpuRegistration register_cuda_dlls() {
#ifdef _WIN32
    GpuRegistration reg = scan_cuda_dlls();
    // Walking backwards and prepending leaves PATH starting with cuBLAS, then cuDNN.
    std::vector<std::string> handled;
    for (auto it = reg.folders.rbegin(); it != reg.folders.rend(); ++it) {
        const std::string key = util::to_lower(fs::absolute(*it).lexically_normal().string());
        if (std::find(handled.begin(), handled.end(), key) != handled.end()) continue;
        handled.push_back(key);
        add_to_loader(*it);
    }
#else
    const GpuRegistration reg;
#endif
    std::lock_guard lock(g_mutex);
    g_last = reg;
    return reg;
}

GpuRegistration enable_cuda_dlls() {
#ifdef _WIN32
    return register_cuda_dlls();
#else
    return {};
#endif
}

GpuRegistration last_registration() {
    std::lock_guard lock(g_mutex);
    return g_last;
}

bool gpu_runtime_present(bool force) {
    {
        std::lock_guard lock(g_mutex);
        if (g_present && !force) return *g_present;
    }
    const bool present = missing_of(scan_packages()).empty();
    std::lock_guard lock(g_mutex);
    g_present = present;
    return present;
}

std::vector<std::string> missing_gpu_packages() { return missing_of(scan_packages()); }

void set_gpu_runtime_installer(std::vector<std::string> argv) {
    std::lock_guard lock(g_mutex);
    g_installer = std::move(argv);
}

bool gpu_runtime_installer_available() {
    std::lock_guard lock(g_mutex);
    return !g_installer.empty();
}

std::pair<bool, std::string> install_gpu_runtime(const std::function<void(const std::string&)>& progress) {
    auto report = [&](const std::string& line) {
        if (!progress) return;
        try {
            progress(line);
        } catch (...) {
        }
    };
    report(util::pyformat("Installing GPU runtime: %s", util::join(GPU_RUNTIME_PACKAGES(), " ")));
    std::vector<std::string> argv;
    {
        std::lock_guard lock(g_mutex);
        argv = g_installer;
    }
    auto fail = [&](const std::string& error) {
        report(util::pyformat("GPU runtime install failed: %s", error));
        return std::pair<bool, std::string>{false, util::pyformat("GPU runtime install failed: %s", error)};
    };
    if (argv.empty()) return fail("this build has no GPU runtime installer");
    argv.push_back("install");
    argv.push_back("--upgrade");
    for (const auto& p : GPU_RUNTIME_PACKAGES()) argv.push_back(p);

    util::ProcessOptions options;
    options.merge_stderr = true;
    options.timeout = std::chrono::hours(24);  // large downloads: no practical limit
    options.on_line = [&](std::string_view line) { report(util::sanitize_utf8(line)); };
    const util::ProcessResult result = util::run_process(argv, options);
    if (!result.started) return fail(result.error);
    if (result.exit_code != 0) {
        return {false, util::pyformat("The GPU runtime installer exited with code %d. See the log above for details.",
                                      result.exit_code)};
    }
    if (gpu_runtime_present(true)) {
        report("GPU runtime installed. Restart Loquanta to use the GPU.");
        return {true, "GPU runtime installed. Restart Loquanta to enable GPU acceleration."};
    }
    return {false,
            "The installer reported success, but cuBLAS/cuDNN are still not present. Please check the log above."};
}

std::string supported_cuda_compute(const std::string& requested, const CudaComputeTypesQuery& query) {
    std::vector<std::string> supported;
    try {
        if (query) supported = query();
    } catch (...) {
        return requested;
    }
    if (std::find(supported.begin(), supported.end(), requested) != supported.end()) return requested;
    for (const char* candidate : {"int8_float16", "int8", "float16", "int8_float32", "float32"})
        if (std::find(supported.begin(), supported.end(), candidate) != supported.end()) return candidate;
    return requested;
}

}  // namespace loquanta::models
