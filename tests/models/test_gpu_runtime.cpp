#include "models/gpu_runtime.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace loquanta;
using namespace loquanta::models;

namespace {
void add_package(const fs::path& root, const std::string& name) {
    fs::create_directories(root / name / "lib");
}
}  // namespace

TEST(GpuRuntime, ScanOrdersCublasCudnnThenOthersAndFirstRootWins) {
    test::ScratchDir dir;
    const fs::path a = dir.path() / "a" / "nvidia";
    const fs::path b = dir.path() / "b" / "nvidia";
    for (const char* p : {"cudnn", "nvjitlink", "cuda_runtime", "cublas"}) add_package(a, p);
    add_package(b, "cublas");
    set_gpu_runtime_roots({a, b});
    const GpuRegistration reg = scan_cuda_dlls();
    EXPECT_EQ(reg.folders, (std::vector<fs::path>{a / "cublas/lib", a / "cudnn/lib", a / "cuda_runtime/lib",
                                                  a / "nvjitlink/lib"}));
    EXPECT_TRUE(reg.missing.empty());
    EXPECT_TRUE(gpu_runtime_present());
    EXPECT_EQ(scan_cuda_dlls().folders, reg.folders);
}

// Off Windows registering does nothing, so a start never reports libraries
// missing that it could not have used anyway.
TEST(GpuRuntime, RegistrationDoesNothingOffWindows) {
    test::ScratchDir dir;
    for (const bool with_packages : {false, true}) {
        const fs::path root = dir.path() / (with_packages ? "full" : "empty") / "nvidia";
        if (with_packages)
            for (const char* p : {"cublas", "cudnn"}) add_package(root, p);
        set_gpu_runtime_roots({root});
        for (const GpuRegistration& reg : {register_cuda_dlls(), enable_cuda_dlls(), last_registration()}) {
            EXPECT_TRUE(reg.folders.empty()) << with_packages;
            EXPECT_TRUE(reg.missing.empty()) << with_packages;
        }
        EXPECT_EQ(gpu_runtime_present(true), with_packages);  // the other operations still scan
    }
}

TEST(GpuRuntime, MissingPackagesAndInstallFlow) {
    test::ScratchDir dir;
    const fs::path root = dir.path() / "nvidia";
    add_package(root, "cudnn");
    set_gpu_runtime_roots({root});
    EXPECT_EQ(missing_gpu_packages(), (std::vector<std::string>{"cublas"}));
    EXPECT_FALSE(gpu_runtime_present());

    // A fake installer that prints progress and puts cuBLAS in place.
    const fs::path installer = dir.path() / "installer";
    std::ofstream(installer) << "#!/bin/sh\necho \"args: $*\"\necho oops >&2\nmkdir -p '" << (root / "cublas/lib").string()
                             << "'\n";
    fs::permissions(installer, fs::perms::owner_all);
    set_gpu_runtime_installer({installer.string()});
    std::vector<std::string> lines;
    auto [ok, message] = install_gpu_runtime([&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(message, "GPU runtime installed. Restart Loquanta to enable GPU acceleration.");
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Installing GPU runtime: nvidia-cublas-cu12 nvidia-cudnn-cu12==9.*",
                         "args: install --upgrade nvidia-cublas-cu12 nvidia-cudnn-cu12==9.*", "oops",
                         "GPU runtime installed. Restart Loquanta to use the GPU."}));
    EXPECT_TRUE(gpu_runtime_present());

    std::ofstream(installer) << "#!/bin/sh\nexit 7\n";
    EXPECT_EQ(install_gpu_runtime().first, false);
    set_gpu_runtime_installer({(dir.path() / "missing").string()});
    auto failed = install_gpu_runtime();
    EXPECT_FALSE(failed.first);
    EXPECT_EQ(failed.second.rfind("GPU runtime install failed: ", 0), 0u);
}

TEST(GpuRuntime, SupportedComputeType) {
    auto only = [](std::vector<std::string> v) { return [v] { return v; }; };
    EXPECT_EQ(supported_cuda_compute("int8_float16", only({"float32", "int8"})), "int8");
    EXPECT_EQ(supported_cuda_compute("float16", only({"float32", "float16"})), "float16");
    EXPECT_EQ(supported_cuda_compute("int8_float16"), "int8_float16");  // no CUDA: unchanged
    EXPECT_EQ(supported_cuda_compute("bf16", only({"bfloat16"})), "bf16");
}
