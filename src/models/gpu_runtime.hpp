#pragma once
// The NVIDIA runtime libraries (cuBLAS, cuDNN) that GPU recognition needs:
// finding their package folders, making them loadable (Windows), reporting
// which are missing, installing them on request and choosing a compute type.

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace loquanta::models {

namespace fs = std::filesystem;

// The two package specifications the install flow asks for.
const std::vector<std::string>& GPU_RUNTIME_PACKAGES();

struct GpuRegistration {
    std::vector<fs::path> folders;     // registered library folders, priority order
    std::vector<std::string> missing;  // among "cublas", "cudnn", in that order
};

// The package roots ("nvidia" folders) searched, in order. Tests replace them.
std::vector<fs::path> gpu_runtime_roots();
void set_gpu_runtime_roots(std::vector<fs::path> roots);

// Start-up entry: registers the folders on Windows; elsewhere returns empty lists.
GpuRegistration enable_cuda_dlls();
// Scans the roots: the library folders in registration order (cuBLAS first,
// then cuDNN, then the rest by name) and the missing keys. Registers nothing.
GpuRegistration scan_cuda_dlls();
// On Windows: scans and adds each library folder to the DLL search
// directories and to the front of PATH, in the order above. Elsewhere it does
// nothing and returns empty lists: the loader's search path is fixed when the
// process starts, so there is nothing to register and nothing to report
// missing. Idempotent.
GpuRegistration register_cuda_dlls();
// The last registration's result (empty before the first).
GpuRegistration last_registration();

bool gpu_runtime_present(bool force = false);
std::vector<std::string> missing_gpu_packages();

// The program that installs the packages; it receives the package
// specifications as arguments. Empty when this build has none.
void set_gpu_runtime_installer(std::vector<std::string> argv);
// Whether an installer is set, so that offering the install can succeed.
bool has_gpu_runtime_installer();
// Runs the installer, forwarding each output line to `progress`; returns
// (success, message).
std::pair<bool, std::string> install_gpu_runtime(const std::function<void(const std::string&)>& progress = {});

// The compute types the recogniser supports on "cuda" (none in this build).
using CudaComputeTypesQuery = std::function<std::vector<std::string>()>;
std::string supported_cuda_compute(const std::string& requested, const CudaComputeTypesQuery& query = {});

}  // namespace loquanta::models
