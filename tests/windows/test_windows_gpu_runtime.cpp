// The GPU runtime's registration on Windows under wine: the package folders
// (cuBLAS first, then cuDNN, then the rest) go to the DLL search folders and
// the front of PATH, a library in them loads by its bare name, and a data
// folder outside the ANSI code page survives in PATH.
#include "models/gpu_runtime.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

namespace fs = std::filesystem;

TEST(WindowsGpuRuntime, PackageFoldersBecomeLoadable) {
    const fs::path root = fs::temp_directory_path() /
                          (L"loquanta-gpu-\u00e9\u4e2d-" + std::to_wstring(::GetCurrentProcessId())) / L"nvidia";
    fs::remove_all(root.parent_path());
    for (const char* package : {"cudnn", "cublas", "cuda_runtime"}) fs::create_directories(root / package / "bin");
    fs::copy_file(fs::path(std::string("Z:") + LOQUANTA_PROBE_DLL).make_preferred(),
                  root / "cudnn" / "bin" / "loquanta-probe.dll");
    loquanta::models::set_gpu_runtime_roots({root});
    EXPECT_TRUE(loquanta::models::gpu_runtime_present(true));
    EXPECT_EQ(::LoadLibraryExW(L"loquanta-probe.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS), nullptr);

    const auto reg = loquanta::models::enable_cuda_dlls();
    ASSERT_EQ(reg.folders.size(), 3u);
    EXPECT_EQ(reg.folders[0], root / "cublas" / "bin");
    EXPECT_EQ(reg.folders[1], root / "cudnn" / "bin");
    EXPECT_TRUE(reg.missing.empty());
    const std::wstring path = ::_wgetenv(L"PATH");
    const std::wstring expected_front =
        (root / "cublas" / "bin").wstring() + L";" + (root / "cudnn" / "bin").wstring() + L";";
    EXPECT_EQ(path.rfind(expected_front, 0), 0u);

    HMODULE probe = ::LoadLibraryExW(L"loquanta-probe.dll", nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    ASSERT_NE(probe, nullptr);
    using Probe = int (*)();
    const auto value = reinterpret_cast<Probe>(reinterpret_cast<void*>(::GetProcAddress(probe, "loquanta_probe_value")));
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 4242);
    ::FreeLibrary(probe);

    fs::remove_all(root / "cublas");
    EXPECT_FALSE(loquanta::models::gpu_runtime_present(true));
    EXPECT_EQ(loquanta::models::missing_gpu_packages(), std::vector<std::string>{"cublas"});
    loquanta::models::set_gpu_runtime_roots({});
    fs::remove_all(root.parent_path());
}

}  // namespace
