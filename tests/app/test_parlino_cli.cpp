// The two executables, run as a user would run them.
#include "app/background_runtime.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/credential_store.hpp"
#include "support/child_process.hpp"
#include "support/http_peer.hpp"
#include "support/rig.hpp"
#include "support/scratch_dir.hpp"
#include "support/test_models.hpp"
#include "support/wait.hpp"
#include "../platform/fake_input_tree.hpp"
#include "util/json.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

using namespace loquanta;
using namespace std::chrono_literals;

namespace {

util::ProcessResult run(const std::vector<std::string>& argv, const test::ScratchDataDir& dir,
                        std::chrono::milliseconds timeout = 60000ms,
                        std::vector<std::pair<std::string, std::string>> env = {}) {
    util::ProcessOptions o;
    o.timeout = timeout;
    o.merge_stderr = true;
    o.set_env = std::move(env);
    o.set_env.emplace_back("XDG_DATA_HOME", dir.path().string());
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

TEST(ParlinoCli, ArgumentsAreChecked) {
    test::ScratchDataDir dir;
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string output;  // a piece of what it prints
    };
    const Case cases[] = {
        {{"--help"}, 0, "usage: parlino-cli [-h] [-V] [--background]\n"},
        {{"--background", "-h"}, 0, "  -h, --help            show this help message and exit\n"},
        {{"--bakground"}, 2,
         "usage: parlino-cli [-h] [-V] [--background]\nparlino-cli: error: unrecognized arguments: --bakground\n"},
        {{"--headless", "x", "-v"}, 2, "parlino-cli: error: unrecognized arguments: x -v\n"},
        {{"--version", "--nonsense"}, 0, "Loquanta 1.1.0\n"},  // the banner comes first, as before
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {PARLINO_CLI_EXE};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(argv.back());
        const auto r = run(argv, dir);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_NE(r.out.find(c.output), std::string::npos) << r.out;
    }
    const auto gui = run({PARLINO_EXE, "--hlep"}, dir);
    EXPECT_EQ(gui.exit_code, 2);
    EXPECT_NE(gui.out.find("parlino: error: unrecognized arguments: --hlep"), std::string::npos) << gui.out;
    EXPECT_FALSE(std::filesystem::exists(dir.data_dir() / "config.json"));  // started nothing
}

TEST(ParlinoCli, InterruptDuringFirstRunDownloadEndsTheProcess) {
    // The hub cannot be reached: the download retries for a minute and more.
    const std::string hub = "https://127.0.0.1:" + std::to_string(test::unused_port());
    for (const int signo : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signo);
        test::ScratchDataDir dir;
        write_config(R"({"model": "tiny.en", "device": "cpu"})");
        test::ChildProcess child({PARLINO_CLI_EXE}, dir.path() / "out.log",
                                 {.set_env = {{"XDG_DATA_HOME", dir.path().string()}, {"HF_ENDPOINT", hub}},
                                  .unset_env = {"DISPLAY"}});
        ASSERT_TRUE(child.wait_for_output("First run: downloading the speech model.", 30));
        std::this_thread::sleep_for(3s);
        ASSERT_FALSE(child.wait_exit(0)) << child.output();  // still loading
        child.signal(signo);
        const auto code = child.wait_exit(5);
        ASSERT_TRUE(code.has_value()) << child.output();
        EXPECT_EQ(*code, 0);
        EXPECT_NE(test::read_text(core::LOG_PATH()).find("during start-up; exiting."), std::string::npos);
    }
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

// One copy arms the trigger: a window beside a background runtime waits, a
// second window brings the first to the front, and a background runtime does
// not start beside a window. The window arms through the X server (no
// /dev/input here).
TEST(ParlinoCli, OneArmedCopyPerUserAndDataFolder) {
    LOQUANTA_REQUIRE_RIG("x11_display");
    const std::string display = *test::rig_value("x11_display");
    const auto model = test::test_model({.size = "micro", .eot_bias = 30.0});
    test::ScratchDataDir dir;
    write_config(util::dump_json(util::Json{{"model", model.string()}, {"device", "cpu"},
                                            {"cpu_compute_type", "float32"}, {"trigger", "f9"},
                                            {"first_run_done", true}, {"tray_icon", false}}));
    const int runtime_lock =
        ::open((core::DATA_DIR() / "background-runtime.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(runtime_lock, LOCK_EX | LOCK_NB), 0);  // as a running background runtime holds it
    const test::ChildOptions window_env{.set_env = {{"XDG_DATA_HOME", dir.path().string()},
                                                    {"DISPLAY", display},
                                                    {"QT_QPA_PLATFORM", "xcb"}},
                                        .unset_env = {"WAYLAND_DISPLAY"}};
    test::ChildProcess first({PARLINO_EXE}, dir.path() / "first.log", window_env);
    auto logged = [](const std::string& piece) {
        return test::wait_until([&] { return test::read_text(core::LOG_PATH()).find(piece) != std::string::npos; },
                                120);
    };
    EXPECT_TRUE(logged("The background runtime (parlino-cli) holds the trigger. Quit it from its tray icon"))
        << first.output();
    ::close(runtime_lock);

    test::ChildProcess second({PARLINO_EXE}, dir.path() / "second.log", window_env);
    EXPECT_EQ(second.wait_exit(30), 0);
    EXPECT_NE(second.output().find("Loquanta's window is already open; it was brought to the front."),
              std::string::npos)
        << second.output();
    EXPECT_TRUE(logged("Another start asked for the window; bringing it to the front."));

    const auto runtime = run({PARLINO_CLI_EXE}, dir);
    EXPECT_EQ(runtime.exit_code, 0);
    EXPECT_NE(runtime.out.find("The Loquanta window is open and holds the trigger; the background runtime does not "
                               "start beside it."),
              std::string::npos)
        << runtime.out;
    EXPECT_EQ(first.wait_exit(0), std::nullopt);  // still running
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

TEST(ParlinoCli, TriggerThatCannotBeRegisteredIsFatalAfterLoading) {
    const auto model = test::test_model({.size = "micro", .eot_bias = 30.0});
    struct Case {
        std::string trigger;
        bool keyboard;       // the fake input tree holds a readable keyboard
        std::string notice;  // a piece of the notice
        std::string logged;
    };
    const Case cases[] = {
        // A typo is refused, never armed as another shortcut.
        {"ctrl+shft+space", true,
         "Loquanta - FATAL: Could not register the trigger 'ctrl+shft+space'. Change it in Settings or config.json. "
         "See parlino.log.",
         "Unknown key token 'shft' in combo ['ctrl', 'shft', 'space']"},
        {"ctrl+alt+", true, "Could not register the trigger 'ctrl+alt+'. Change it in Settings",
         "Invalid trigger 'ctrl+alt+': no key after 'alt+'"},
        // No readable input device: the trigger is not at fault, the permission is.
        {"f9", false, "Could not register the trigger 'f9'. Cannot read /dev/input. Add your user to the 'input' group "
                      "(sudo usermod -aG input ",
         "re-login, or add a udev rule."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        test::ScratchDataDir dir;
        test::FakeInputTree tree;
        std::unique_ptr<test::FakeInputDevice> keyboard;
        if (c.keyboard) keyboard = tree.add_device("event0", test::KEYBOARD_CAPS);
        write_config(util::dump_json(util::Json{{"model", model.string()}, {"device", "cpu"},
                                                {"cpu_compute_type", "float32"}, {"trigger", c.trigger},
                                                {"beam_size", "0"}}));
        const auto r = run({PARLINO_CLI_EXE}, dir, 300000ms, {{"LOQUANTA_INPUT_ROOT", tree.root().string()}});
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(r.out.find(c.notice), std::string::npos) << r.out;
        const std::string log = test::read_text(core::LOG_PATH());
        EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        EXPECT_NE(log.find("config correction: beam_size='0' invalid (below 1) -> 1"), std::string::npos);
        EXPECT_NE(log.find("No tray icon facility"), std::string::npos);
    }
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
