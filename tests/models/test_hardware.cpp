// Hardware detection against fakes of what a machine offers (NVIDIA's
// management library, nvidia-smi on PATH, /proc), and the advice drawn from
// a record.
#include "models/hardware.hpp"
#include "support/fake_tools.hpp"
#include "support/scratch_dir.hpp"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/utsname.h>

#include <cstdlib>

using namespace loquanta;
using namespace loquanta::models;
namespace hd = loquanta::models::hardware_detail;
namespace fs = std::filesystem;

namespace {

// The GPU counts as present whatever the memory, so a case can combine a detected card with
// unknown memory.
HardwareInfo with_gpu(std::optional<int> vram, std::optional<std::string> name = "RTX Test") {
    HardwareInfo hw;
    hw.gpu.present = true;
    hw.gpu.name = std::move(name);
    hw.gpu.vram_mb = vram;
    hw.gpu.count = 1;
    return hw;
}

// Joining id and tier lets one comparison cover the models, their tiers and their order.
std::vector<std::string> ids_and_tiers(const std::vector<ModelRecommendation>& recs) {
    std::vector<std::string> out;
    for (const auto& r : recs) out.push_back(r.model_id + "/" + r.tier);
    return out;
}

// Probes pointed at a scratch /proc and a given NVML library; restored afterwards.
struct FakeMachine {
    test::ScratchDir dir;
    // Saved by the member initialiser, which runs before the constructor body replaces the
    // sources.
    hd::ProbeSources old = hd::probe_sources();
    // With an empty library path detection finds no management library and goes on to nvidia-smi.
    explicit FakeMachine(fs::path nvml = {}, std::chrono::milliseconds tool_timeout = std::chrono::seconds(6)) {
        fs::create_directories(dir.path() / "proc");
        hd::set_probe_sources({nvml, dir.path() / "proc", tool_timeout});
    }
    // Runs also when an ASSERT leaves the test early, so the fake sources do not leak into the
    // next test.
    ~FakeMachine() { hd::set_probe_sources(old); }
    void proc(const std::string& name, const std::string& text) const {
        test::write_text(dir.path() / "proc" / name, text);
    }
};

// Four logical processors in one package. The pairs of physical id and core id are (0,0) twice and
// (0,1) twice, which makes two physical cores.
const char* kCpuinfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz\n"
    "physical id\t: 0\ncore id\t: 0\n\n"
    "processor\t: 1\nmodel name\t: Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz\nphysical id\t: 0\ncore id\t: 0\n\n"
    "processor\t: 2\nmodel name\t: Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz\nphysical id\t: 0\ncore id\t: 1\n\n"
    "processor\t: 3\nmodel name\t: Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz\nphysical id\t: 0\ncore id\t: 1\n";

}  // namespace

TEST(Hardware, ModelRecommendationsByVram) {
    struct Case {
        HardwareInfo hw;
        std::vector<std::string> expected;
        std::string reason_start;
    };
    const std::vector<std::string> cpu = {"base.en/recommended", "small.en/max", "tiny.en/light"};
    // The steps lie at 4096, 6144 and 10240 MB, and each is tried at the value and one below. The
    // text alone cannot tell them apart: 4095 / 1024 is 3.999 and also prints as 4.0, so the order
    // of the list and the start of the reason decide. Memory that is unknown or zero gets the
    // processor advice even though a GPU is present.
    const std::vector<Case> cases = {
        {HardwareInfo{}, cpu, "No NVIDIA GPU detected"},
        {with_gpu(std::nullopt), cpu, "No NVIDIA GPU detected"},
        {with_gpu(0), cpu, "No NVIDIA GPU detected"},
        {with_gpu(4095), {"small.en/recommended", "base.en/light", "medium.en/max"},
         "RTX Test has about 4.0 GB of VRAM. small.en gives accurate"},
        {with_gpu(4096), {"small.en/recommended", "medium.en/max", "base.en/light"},
         "RTX Test has about 4.0 GB of VRAM. small.en is fast"},
        {with_gpu(6143), {"small.en/recommended", "medium.en/max", "base.en/light"}, "RTX Test has about 6.0 GB"},
        {with_gpu(6144), {"medium.en/recommended", "distil-large-v3/max", "small.en/light"},
         "RTX Test has about 6.0 GB of VRAM. medium.en"},
        {with_gpu(10239), {"medium.en/recommended", "distil-large-v3/max", "small.en/light"}, "RTX Test"},
        {with_gpu(10240), {"large-v3/recommended", "distil-large-v3/max", "medium.en/light"},
         "RTX Test has about 10.0 GB of VRAM - plenty for large-v3"},
        {with_gpu(8192, std::nullopt), {"medium.en/recommended", "distil-large-v3/max", "small.en/light"},
         "your GPU has about 8.0 GB"},
    };
    for (const auto& c : cases) {
        const auto recs = recommend_models(c.hw);
        // The -1 only labels unknown memory in a failure message.
        const int vram = c.hw.gpu.vram_mb.value_or(-1);
        EXPECT_EQ(ids_and_tiers(recs), c.expected) << vram;
        // Has to stop the test, because the next line reads the first element.
        ASSERT_EQ(recs.size(), 3u);
        EXPECT_EQ(recs[0].reason.rfind(c.reason_start, 0), 0u) << recs[0].reason;
        for (const auto& r : recs) EXPECT_FALSE(r.reason.empty()) << r.model_id;
    }
}

TEST(Hardware, AiRecommendationByMemory) {
    struct Case {
        std::optional<double> ram;
        bool capable;
        std::optional<std::string> model;
        std::string tier;
    };
    // The steps are at 8, 16 and 32 GB, and 7.9 is the one amount that rules the model out.
    // Unknown memory is not taken as too little: it gets the light model.
    for (const Case& c : std::vector<Case>{{7.9, false, std::nullopt, "none"},
                                           {8.0, true, "qwen2.5:1.5b", "light"},
                                           {15.9, true, "qwen2.5:1.5b", "light"},
                                           {16.0, true, "qwen2.5:3b", "good"},
                                           {32.0, true, "qwen2.5:7b", "best"},
                                           {std::nullopt, true, "qwen2.5:1.5b", "light"}}) {
        HardwareInfo hw;
        hw.ram_gb = c.ram;
        const AiRecommendation ai = recommend_ai(&hw);
        EXPECT_EQ(ai.capable, c.capable) << c.ram.value_or(-1);
        EXPECT_EQ(ai.model, c.model) << c.ram.value_or(-1);
        EXPECT_EQ(ai.tier, c.tier) << c.ram.value_or(-1);
        EXPECT_FALSE(ai.reason.empty());
    }
}

TEST(Hardware, ParsesToolAndProcOutputs) {
    // Thousands are the major version and the tens below them the minor: 12040 gives 12 and 40 /
    // 10 = 4.
    EXPECT_EQ(hd::format_cuda_version(12040), "12.4");
    EXPECT_EQ(hd::format_cuda_version(11080), "11.8");
    EXPECT_EQ(hd::format_cuda_version(12000), "12.0");

    struct Smi {
        std::string csv;
        std::optional<std::string> name;
        std::optional<int> vram;
        std::optional<std::string> driver;
        int count;
    };
    // The columns are name, memory in MB and driver. Halves round to the even number, so 7982.5
    // becomes 7982 and 7983.5 becomes 7984. A blank driver or a memory of [N/A] becomes unknown
    // without losing the card. With several rows the first one that has a name is described, but a
    // row without a name still adds to the count, as the last case shows.
    for (const Smi& c : std::vector<Smi>{
             {"NVIDIA GeForce RTX 3060, 8192, 551.23\n", "NVIDIA GeForce RTX 3060", 8192, "551.23", 1},
             {"Quadro, 7982.5, 470.1\n", "Quadro", 7982, "470.1", 1},
             {"Quadro, 7983.5, \n", "Quadro", 7984, std::nullopt, 1},
             {"A, 24576, 550\nB, 12288, 550\n", "A", 24576, "550", 2},
             {"Tesla, [N/A], 535\n", "Tesla", std::nullopt, "535", 1},
             {" , 100, 1\nSecond, 2048, 2\n", "Second", 2048, "2", 2},
         }) {
        // The second argument is the tool's plain output, where the CUDA version is looked for.
        // Left empty, the version stays unknown.
        const auto gpu = hd::parse_nvidia_smi(c.csv, "");
        ASSERT_TRUE(gpu) << c.csv;
        EXPECT_TRUE(gpu->present);
        EXPECT_EQ(gpu->name, c.name) << c.csv;
        EXPECT_EQ(gpu->vram_mb, c.vram) << c.csv;
        EXPECT_EQ(gpu->driver, c.driver) << c.csv;
        EXPECT_EQ(gpu->count, c.count) << c.csv;
        EXPECT_EQ(gpu->cuda, std::nullopt);
    }
    EXPECT_FALSE(hd::parse_nvidia_smi("", ""));
    // A row with memory but no name is not enough for a record.
    EXPECT_FALSE(hd::parse_nvidia_smi(" , 8192, 1\n\n", ""));
    EXPECT_EQ(hd::parse_nvidia_smi("X, 1, 2", "| NVIDIA-SMI 550.54  Driver Version: 550.54  CUDA Version: 12.4  |")->cuda,
              "12.4");

    // Kilobytes divided by 2^20 and rounded to one decimal. 32768000 gives exactly 31.25, which
    // goes to the even digit, 31.2.
    for (const auto& [kb, gb] : std::vector<std::pair<long, double>>{
             {8283750, 7.9}, {8388608, 8.0}, {16777216, 16.0}, {33554432, 32.0}, {32768000, 31.2}}) {
        // MemFree comes first, so taking the first number in the text would give the wrong result.
        EXPECT_EQ(hd::parse_meminfo("MemFree: 1 kB\nMemTotal:       " + std::to_string(kb) + " kB\n"), gb) << kb;
    }
    EXPECT_FALSE(hd::parse_meminfo("MemFree: 100 kB\n"));
    EXPECT_FALSE(hd::parse_meminfo("MemTotal: lots kB\n"));

    const auto cpu = hd::parse_cpuinfo(kCpuinfo);
    EXPECT_EQ(cpu.model_name, "Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz");
    EXPECT_EQ(cpu.logical, 4);
    EXPECT_EQ(cpu.physical, 2);
    // Without topology (many ARM boards, some VMs) only the logical count is known.
    const auto bare = hd::parse_cpuinfo("processor : 0\nMODEL NAME : Cortex\nprocessor : 1\n");
    // The key was in capitals with a space before the colon, so neither case nor padding may
    // matter.
    EXPECT_EQ(bare.model_name, "Cortex");
    EXPECT_EQ(bare.logical, 2);
    EXPECT_EQ(bare.physical, std::nullopt);

    struct Cores {
        std::optional<int> physical, logical, expected;
    };
    // A known physical count wins. Otherwise half the logical count is taken, rounded down but at
    // least 1: 12 gives 6, 3 gives 1, and 1 stays 1 instead of becoming 0.
    for (const Cores& c : std::vector<Cores>{{std::nullopt, 1, 1},
                                             {std::nullopt, 12, 6},
                                             {std::nullopt, 3, 1},
                                             {4, 8, 4},
                                             {std::nullopt, std::nullopt, std::nullopt}})
        EXPECT_EQ(hd::physical_cores(c.physical, c.logical), c.expected) << c.logical.value_or(-1);

    // Both of the first two cases give "10" as the release; only the build number, 22631 against
    // 19045, tells them apart.
    EXPECT_EQ(hd::windows_os_name("10", "10.0.22631"), "Windows 11");
    EXPECT_EQ(hd::windows_os_name("10", "10.0.19045"), "Windows 10");
    EXPECT_EQ(hd::windows_os_name("7", "6.1.7601"), "Windows 7");
}

TEST(Hardware, NvidiaSmiOnPathWhenNoManagementLibrary) {
    FakeMachine machine;
    machine.proc("meminfo", "MemTotal:       16777216 kB\n");
    machine.proc("cpuinfo", kCpuinfo);
    test::FakeTools tools;
    // Detection runs the tool twice: once with the exact query arguments for the rows, once
    // without arguments for the banner with the CUDA version. Other arguments print nothing and
    // end with status 9. The banner call ends with 9 as well, so its output must be used despite
    // the status, and the text on stderr must stay out of the rows.
    tools.add("nvidia-smi",
              "if [ \"$1\" = \"--query-gpu=name,memory.total,driver_version\" ] && "
              "[ \"$2\" = \"--format=csv,noheader,nounits\" ]; then\n"
              "  printf 'NVIDIA GeForce RTX 3060, 12288, 551.23\\nNVIDIA T400, 2048, 551.23\\n'\n"
              "  echo 'noise on stderr' >&2; exit 0\nfi\n"
              "[ $# -eq 0 ] && echo '| NVIDIA-SMI 551.23   Driver Version: 551.23   CUDA Version: 12.4 |'\nexit 9");
    // Forced, since a record cached by an earlier test would otherwise be returned.
    const HardwareInfo hw = detect_hardware(true);
    EXPECT_TRUE(hw.gpu.present);
    EXPECT_EQ(hw.gpu.name, "NVIDIA GeForce RTX 3060");
    // Two cards are listed; the details are those of the first, and only the count tells of the
    // second.
    EXPECT_EQ(hw.gpu.vram_mb, 12288);
    EXPECT_EQ(hw.gpu.driver, "551.23");
    EXPECT_EQ(hw.gpu.cuda, "12.4");
    EXPECT_EQ(hw.gpu.count, 2);
    EXPECT_EQ(hw.detected_via.at("gpu"), "nvidia-smi");
    EXPECT_EQ(hw.cpu.name, "Intel(R) Core(TM) i7-9700 CPU @ 3.00GHz");
    EXPECT_EQ(hw.cpu.cores, 2);
    EXPECT_EQ(hw.cpu.threads, 4);
    EXPECT_EQ(hw.ram_gb, 16.0);
    EXPECT_EQ(hw.detected_via.at("ram"), "/proc/meminfo");

    // Cached until forced: a changed machine is not seen without `force`.
    tools.add("nvidia-smi", "exit 0");
    // The tool now prints nothing, so a new probe would have lost the GPU; the old name proves
    // that the cache answered.
    EXPECT_EQ(detect_hardware().gpu.name, "NVIDIA GeForce RTX 3060");
    // Output without a CUDA line, and a failing exit status with output, still count.
    tools.add("nvidia-smi", "[ $# -gt 0 ] && echo 'Quadro P1000, 4096, 470.1' && exit 3\necho 'no version here'");
    const HardwareInfo quadro = detect_hardware(true);
    EXPECT_EQ(quadro.gpu.name, "Quadro P1000");
    EXPECT_EQ(quadro.gpu.cuda, std::nullopt);
    // A tool that prints nothing, or none at all: no GPU, and /proc gone leaves memory unknown.
    tools.add("nvidia-smi", "exit 0");
    fs::remove(machine.dir.path() / "proc" / "meminfo");
    // Exit status 0 without output is no evidence of a GPU.
    const HardwareInfo none = detect_hardware(true);
    EXPECT_FALSE(none.gpu.present);
    EXPECT_EQ(none.gpu.count, 0);
    EXPECT_EQ(none.detected_via.at("gpu"), "none");
    EXPECT_EQ(none.ram_gb, std::nullopt);
    tools.remove("nvidia-smi");
    EXPECT_FALSE(detect_hardware(true).gpu.present);
}

// A hung nvidia-smi is killed at the time-out: a GPU it named in time still counts.
TEST(Hardware, HungNvidiaSmiIsBounded) {
    // Shortens the tool's time limit from the default six seconds to 300 ms, to keep the test
    // brief.
    FakeMachine machine({}, std::chrono::milliseconds(300));
    test::FakeTools tools;
    // The query answers at once and only the banner call hangs. With exec the sleep takes over the
    // shell's own process, so a kill ends it and leaves no child running.
    tools.add("nvidia-smi", "[ $# -gt 0 ] && echo 'Slow GPU, 2048, 1' && exit 0\nexec sleep 30");
    auto started = std::chrono::steady_clock::now();
    HardwareInfo hw = detect_hardware(true);
    // Five seconds lie well above the 300 ms limit and well below the 30 second sleep, so a slow
    // machine still passes while waiting for the tool to finish does not.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(hw.gpu.name, "Slow GPU");
    EXPECT_EQ(hw.gpu.cuda, std::nullopt);
    // Now the query hangs too, so no name arrives before the limit.
    tools.add("nvidia-smi", "exec sleep 30");
    started = std::chrono::steady_clock::now();
    hw = detect_hardware(true);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(hw.gpu.present);
}

TEST(Hardware, ManagementLibraryFirstAndAlwaysShutDown) {
    void* lib = ::dlopen(FAKE_NVML_PATH, RTLD_NOW);  // held open so its counters survive between probes
    ASSERT_NE(lib, nullptr) << ::dlerror();
    // Points into the library's own data and is valid only while the handle above stays open.
    auto* shutdowns = static_cast<int*>(::dlsym(lib, "fake_nvml_shutdowns"));
    FakeMachine machine(FAKE_NVML_PATH);
    test::FakeTools tools;
    // This tool would answer too, so asking it in place of the library would show up in the name.
    tools.add("nvidia-smi", "echo 'Should not be asked, 1, 1'");

    HardwareInfo hw = detect_hardware(true);
    EXPECT_EQ(hw.detected_via.at("gpu"), "nvml");
    EXPECT_EQ(hw.gpu.name, "NVIDIA GeForce RTX 4070");
    EXPECT_EQ(hw.gpu.vram_mb, 12282);  // bytes / 2^20, truncated
    EXPECT_EQ(hw.gpu.driver, "550.54.14");
    EXPECT_EQ(hw.gpu.cuda, "12.4");
    EXPECT_EQ(hw.gpu.count, 1);
    // One probe so far. The counter adds up over the whole test, so a probe added in between
    // changes the number expected at the end.
    EXPECT_EQ(*shutdowns, 1);

    ::setenv("FAKE_NVML_V1_ONLY", "1", 1);
    ::setenv("FAKE_NVML_CUDA", "11080", 1);
    // The fake library is steered through environment variables. They belong to the whole process,
    // so they are unset right after the probe to keep them from changing the next one.
    EXPECT_EQ(detect_hardware(true).gpu.cuda, "11.8");
    ::unsetenv("FAKE_NVML_V1_ONLY");
    ::unsetenv("FAKE_NVML_CUDA");

    // No device: on to nvidia-smi, with the library shut down all the same.
    ::setenv("FAKE_NVML_COUNT", "0", 1);
    hw = detect_hardware(true);
    ::unsetenv("FAKE_NVML_COUNT");
    EXPECT_EQ(hw.detected_via.at("gpu"), "nvidia-smi");
    EXPECT_EQ(hw.gpu.name, "Should not be asked");
    // Three forced probes and three shutdowns, including the probe that found no device.
    EXPECT_EQ(*shutdowns, 3);
    ::dlclose(lib);
}

TEST(Hardware, SystemNameIsTheRunningSystem) {
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    const std::string expected = std::string(u.sysname) + " " + u.release;
    EXPECT_EQ(os_name(), expected);
    // Not forced, so the record may come from an earlier test's fakes. The system name is the same
    // for them all.
    EXPECT_EQ(detect_hardware().os, expected);
    const HardwareInfo fallback = fallback_hardware();
    EXPECT_EQ(fallback.os, expected);
    EXPECT_FALSE(fallback.gpu.present);
    EXPECT_EQ(fallback.ram_gb, std::nullopt);
    // Without a GPU the advice is the one for the processor, led by base.en.
    EXPECT_EQ(ids_and_tiers(recommend_models(fallback)).front(), "base.en/recommended");
}
