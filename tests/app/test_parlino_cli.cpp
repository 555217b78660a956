// The two executables, run as a user would run them.
#include "app/background_runtime.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/credential_store.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_models.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace loquanta;
using namespace std::chrono_literals;

namespace {

util::ProcessResult run(const std::vector<std::string>& argv, const test::ScratchDataDir& dir,
                        std::chrono::milliseconds timeout = 60000ms) {
    util::ProcessOptions o;
    o.timeout = timeout;
    o.merge_stderr = true;
    o.set_env = {{"XDG_DATA_HOME", dir.path().string()}};
    o.unset_env = {"DISPLAY"};  // no tray: these runs need no desktop
    return util::run_process(argv, o);
}

void write_config(const std::string& body) {
    core::ensure_data_dir();
    test::write_text(core::CONFIG_PATH(), body);
}

}  // namespace

TEST(ParlinoCli, VersionBanner) {
    test::ScratchDataDir dir;
    for (const char* exe : {PARLINO_EXE, PARLINO_CLI_EXE}) {
        for (const char* flag : {"--version", "-V"}) {
            const auto r = run({exe, "--background", flag}, dir);
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.out, "Loquanta 1.1.0\n");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir.data_dir() / "config.json"));  // started nothing
}

TEST(ParlinoCli, SecondBackgroundRuntimeRefuses) {
    test::ScratchDataDir dir;
    core::ensure_data_dir();
    // Hold the per-user guard as a running runtime would.
    const int fd = ::open((core::DATA_DIR() / "background-runtime.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    const auto r = run({PARLINO_CLI_EXE}, dir);
    ::close(fd);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Loquanta already running: Another Loquanta instance is already running. Quit it from the "
                         "tray first (this one would clash on the trigger/clipboard)."),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(std::filesystem::exists(core::CONFIG_PATH()));  // refused before loading anything
}

TEST(ParlinoCli, ModelThatCannotLoadIsFatal) {
    test::ScratchDataDir dir;
    write_config(R"({"model": "not-a-model", "device": "cpu", "local_files_only": true})");
    const auto r = run({PARLINO_CLI_EXE, "--headless"}, dir);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Loquanta - FATAL: The speech model failed to load. See parlino.log."), std::string::npos)
        << r.out;
    const std::string log = test::read_text(core::LOG_PATH());
    EXPECT_NE(log.find("Loquanta 1.1.0 starting (background runtime)."), std::string::npos);
    EXPECT_NE(log.find("FATAL: could not load any model:"), std::string::npos);
}

TEST(ParlinoCli, InvalidTriggerIsFatalAfterLoading) {
    test::ScratchDataDir dir;
    const auto model = test::test_model({.size = "micro", .eot_bias = 30.0});
    write_config(R"({"model": ")" + model.string() + R"(", "device": "cpu", "cpu_compute_type": "float32",
                    "trigger": "ctrl+nosuchkey", "beam_size": "0"})");
    const auto r = run({PARLINO_CLI_EXE}, dir, 300000ms);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("Loquanta - FATAL: Could not register the trigger 'ctrl+nosuchkey'. Change it in Settings or "
                         "config.json. See parlino.log."),
              std::string::npos)
        << r.out;
    const std::string log = test::read_text(core::LOG_PATH());
    EXPECT_NE(log.find("config correction: beam_size='0' invalid (below 1) -> 1"), std::string::npos);
    EXPECT_NE(log.find("No tray icon facility"), std::string::npos);
}

// Without any display the window says so in one line (no toolkit abort) and fails.
TEST(ParlinoCli, WindowWithoutADisplaySaysSoInOneLine) {
    test::ScratchDataDir dir;
    util::ProcessOptions o;
    o.timeout = 60000ms;
    o.merge_stderr = true;
    o.set_env = {{"XDG_DATA_HOME", dir.path().string()}};
    o.unset_env = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    const auto r = util::run_process({PARLINO_EXE}, o);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out,
              "Loquanta cannot open its window: no X display (DISPLAY is not set). Run the headless runtime with: "
              "parlino-cli --background\n");
}

TEST(BackgroundRuntime, ModelCacheGuess) {
    test::ScratchDataDir dir;
    core::set_credential_store(core::make_memory_store());
    auto cfg = core::load_config();
    ::setenv("HOME", dir.path().c_str(), 1);
    cfg->set("model", "small.en");
    EXPECT_FALSE(app::_model_appears_cached(*cfg));
    std::filesystem::create_directories(core::MODELS_DIR() / "models--Systran--faster-whisper-small.en");
    EXPECT_TRUE(app::_model_appears_cached(*cfg));
    cfg->set("model", "base.en");
    std::filesystem::create_directories(dir.path() / ".cache/huggingface/hub/models--x--base.en");
    EXPECT_FALSE(app::_model_appears_cached(*cfg));  // the hub cache entry must name whisper
    std::filesystem::create_directories(dir.path() / ".cache/huggingface/hub/models--x--Whisper-base.en");
    EXPECT_TRUE(app::_model_appears_cached(*cfg));
    cfg->set("model", dir.path().string());
    EXPECT_TRUE(app::_model_appears_cached(*cfg));
}
