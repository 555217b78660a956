// The hardware probes of the Windows build under wine: the processor from
// the registry and the processor topology, memory from the memory-status
// call, the system's name, and nvidia-smi found in the system folder or in
// NVIDIA's program folder when it is not on the search path (the test
// program stands in for it, and checks that it runs without a window).
#include "models/hardware.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace hd = loquanta::models::hardware_detail;

fs::path scratch(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("loquanta-wm-" + name + "-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// As nvidia-smi: the CSV query and the plain report, as the driver prints them.
int fake_nvidia_smi(int argc, char** argv) {
    if (::GetConsoleWindow() != nullptr) return 3;  // a tool run must not bring up a console window
    if (argc >= 3 && std::strcmp(argv[1], "--query-gpu=name,memory.total,driver_version") == 0) {
        std::printf("NVIDIA GeForce RTX 4070, 12282, 551.23\n");
        return 0;
    }
    std::printf("+---------------------------------------------------------+\n"
                "| NVIDIA-SMI 551.23     Driver Version: 551.23     CUDA Version: 12.4 |\n");
    return 0;
}

class WindowsHardware : public ::testing::Test {
protected:
    void SetUp() override {
        hd::ProbeSources sources;
        sources.nvml_library.clear();  // no NVML: the nvidia-smi path is what is under test
        hd::set_probe_sources(sources);
        ::_wputenv_s(L"PATH", L"C:\\windows\\system32");
    }
    void TearDown() override { hd::set_probe_sources({}); }
};

TEST_F(WindowsHardware, ProcessorMemoryAndSystemFromWindows) {
    const auto hw = loquanta::models::detect_hardware(true);
    ASSERT_TRUE(hw.cpu.name);
    EXPECT_FALSE(hw.cpu.name->empty());
    ASSERT_TRUE(hw.cpu.threads);
    EXPECT_GE(*hw.cpu.threads, 1);
    ASSERT_TRUE(hw.cpu.cores);
    EXPECT_LE(*hw.cpu.cores, *hw.cpu.threads);
    EXPECT_EQ(hw.detected_via.at("cpu"), "windows processor information");
    ASSERT_TRUE(hw.ram_gb);
    EXPECT_GT(*hw.ram_gb, 0.1);
    EXPECT_EQ(hw.detected_via.at("ram"), "GlobalMemoryStatusEx");
    EXPECT_EQ(hw.os.rfind("Windows ", 0), 0u) << hw.os;
}

TEST_F(WindowsHardware, NvidiaSmiInTheSystemFolderOrNvidiasProgramFolder) {
    const fs::path system_root = scratch("root");
    const fs::path program_files = scratch("programs");
    const fs::path self = loquanta::util::executable_path();
    struct Case {
        const char* label;
        fs::path tool;
    } cases[] = {
        {"System32", system_root / "System32" / "nvidia-smi.exe"},
        {"NVSMI", program_files / "NVIDIA Corporation" / "NVSMI" / "nvidia-smi.exe"},
    };
    ::_wputenv_s(L"SystemRoot", system_root.wstring().c_str());
    ::_wputenv_s(L"ProgramFiles", program_files.wstring().c_str());
    for (const Case& c : cases) {
        fs::create_directories(c.tool.parent_path());
        fs::copy_file(self, c.tool, fs::copy_options::overwrite_existing);
        const auto hw = loquanta::models::detect_hardware(true);
        EXPECT_EQ(hw.detected_via.at("gpu"), "nvidia-smi") << c.label;
        EXPECT_TRUE(hw.gpu.present) << c.label;
        EXPECT_EQ(hw.gpu.name.value_or(""), "NVIDIA GeForce RTX 4070") << c.label;
        EXPECT_EQ(hw.gpu.vram_mb.value_or(0), 12282) << c.label;
        EXPECT_EQ(hw.gpu.driver.value_or(""), "551.23") << c.label;
        EXPECT_EQ(hw.gpu.cuda.value_or(""), "12.4") << c.label;
        fs::remove(c.tool);
    }
    const auto none = loquanta::models::detect_hardware(true);
    EXPECT_FALSE(none.gpu.present);
    EXPECT_EQ(none.detected_via.at("gpu"), "none");
    fs::remove_all(system_root);
    fs::remove_all(program_files);
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path self = loquanta::util::executable_path();
    if (self.filename() == "nvidia-smi.exe") return fake_nvidia_smi(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
