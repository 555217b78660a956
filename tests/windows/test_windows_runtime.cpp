// The background runtime of the Windows build under wine: parlino-cli.exe
// starts with a generated model, logs and answers as on Linux, shows its
// notification-area icon, and a second runtime refuses (the named mutex)
// with its notice; the Win32 tray's menu and state dot on their own.
#include "ui/background_tray.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/win32_text.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process id keeps parallel runs apart, and the removal clears leftovers of an earlier run
// that had the same id.
fs::path scratch(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("loquanta-wr-" + name + "-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The build passes Unix paths, and wine maps its Z: drive to the Unix root by default:
// "/build/cli.exe" becomes "Z:\build\cli.exe".
fs::path from_build(const char* unix_path) { return fs::path(std::string("Z:") + unix_path).make_preferred(); }

// Polls about every 50 ms. The extra check after the limit catches a condition that came true
// during the last sleep, and means it is tested at least once even with a limit of zero. The
// condition runs many times, so it must bear repetition.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

// A program running on a thread of the test, its output collected as it comes.
class Running {
public:
    Running(std::vector<std::string> argv, const fs::path& local_app_data, std::chrono::seconds limit) {
        // The arguments are captured by value because the thread outlives the constructor call. It
        // also keeps the this pointer, so the object must stay where it is; the mutex member
        // already rules out copying and moving.
        thread_ = std::thread([this, argv = std::move(argv), local_app_data, limit] {
            loquanta::util::ProcessOptions o;
            o.timeout = limit;
            o.merge_stderr = true;
            o.set_env = {{"LOCALAPPDATA", local_app_data.string()}};
            o.on_line = [this](std::string_view line) {
                std::lock_guard lock(mutex_);
                output_ += std::string(line) + "\n";
            };
            result_ = loquanta::util::run_process(argv, o);
            done_ = true;
        });
    }
    // A joinable std::thread must not be destroyed. When an ASSERT leaves a test early, this join
    // waits for the program to end or for its time limit, which can take as long as the limit
    // given.
    ~Running() {
        if (thread_.joinable()) thread_.join();
    }
    // Returns a copy made under the lock, since the reader thread may append to the string at any
    // moment.
    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }
    bool wait_for(const std::string& text, std::chrono::seconds limit) {
        return wait_until([&] { return output().find(text) != std::string::npos; }, limit);
    }
    bool done() const { return done_; }
    // Blocks until the program has ended, which also makes result_ readable without the lock. Call
    // it once only: a second join on the same thread throws. The destructor copes, because it
    // checks joinable first.
    const loquanta::util::ProcessResult& result() {
        thread_.join();
        return result_;
    }

private:
    std::mutex mutex_;
    std::string output_;
    // Set after result_ is stored, so done() turning true means that run_process has returned.
    std::atomic<bool> done_{false};
    loquanta::util::ProcessResult result_;
    std::thread thread_;
};

TEST(WindowsRuntime, VersionHelpAndUnknownFlags) {
    const std::string cli = from_build(LOQUANTA_CLI_EXE).string();
    const struct {
        const char* flag;
        int exit_code;
        // An empty expectation matches any output, because find("") succeeds at position 0; those
        // columns check nothing.
        const char* out;  // in standard output
        const char* err;  // in standard error
    } cases[] = {
        {"--version", 0, "Loquanta 1.1.0\n", ""},
        {"-V", 0, "Loquanta 1.1.0\n", ""},
        {"--help", 0, "usage: parlino-cli [-h] [-V] [--background]", ""},
        {"--bogus", 2, "", "parlino-cli: error: unrecognized arguments: --bogus"},
    };
    for (const auto& c : cases) {
        const auto r = loquanta::util::run_process({cli, c.flag}, {.timeout = 60s});
        ASSERT_TRUE(r.started) << r.error;
        EXPECT_EQ(r.exit_code, c.exit_code) << c.flag;
        std::string out = r.out, err = r.err;
        // Windows programs usually write line ends as "\r\n", while the expected version text ends
        // in a bare "\n".
        std::erase(out, '\r');
        std::erase(err, '\r');
        EXPECT_NE(out.find(c.out), std::string::npos) << c.flag << ": " << out;
        EXPECT_NE(err.find(c.err), std::string::npos) << c.flag << ": " << err;
    }
}

TEST(WindowsRuntime, StartsLogsShowsItsIconAndASecondOneRefuses) {
    const fs::path dir = scratch("runtime");
    const auto model = loquanta::util::run_process(
        {from_build(LOQUANTA_MAKE_TEST_MODEL_EXE).string(), "--out", (dir / "model").string(), "--size", "micro",
         "--storage", "int8", "--data-dir", from_build(LOQUANTA_TEST_DATA_DIR).string()},
        {.timeout = 120s});
    ASSERT_TRUE(model.ok()) << model.error << model.err;
    fs::create_directories(dir / "Parlino");
    const std::string config = "{\"model\": \"" + (dir / "model").generic_string() +
                               "\", \"device\": \"cpu\", \"cpu_compute_type\": \"int8\", \"trigger\": "
                               "\"ctrl+shift+space\", \"first_run_done\": true, \"auto_update_check\": false}";
    // write_file_atomic reports success as an empty string and failure as a message.
    ASSERT_EQ(loquanta::util::write_file_atomic(dir / "Parlino" / "config.json", config), "");
    const std::string cli = from_build(LOQUANTA_CLI_EXE).string();

    // Loading the model takes time, hence the 120 s wait for the ready line inside a 180 s limit
    // for the whole process.
    Running first({cli, "--background"}, dir, 180s);
    // The line repeats the model path as the config gives it, so the expected text must use the
    // same forward-slash form.
    ASSERT_TRUE(first.wait_for("Loquanta ready (cpu, model=" + (dir / "model").generic_string() +
                                   "). Press ctrl+shift+space to dictate.",
                               120s))
        << first.output();
    EXPECT_NE(first.output().find("Tray icon active."), std::string::npos) << first.output();
    const HWND tray = ::FindWindowW(L"LoquantaBackgroundTray", nullptr);
    EXPECT_NE(tray, nullptr);
    const std::string log = loquanta::util::read_file(dir / "Parlino" / "parlino.log").data.value_or("");
    EXPECT_NE(log.find("INFO [MainThread] parlino: Loquanta 1.1.0 starting (background runtime)."), std::string::npos)
        << log;

    // The second runtime warns, shows its notice and waits for it to be dismissed.
    Running second({cli}, dir, 60s);
    HWND notice = nullptr;
    // The notice is looked up by title alone, and the handle is kept for the message that
    // dismisses it.
    ASSERT_TRUE(wait_until([&] { return (notice = ::FindWindowW(nullptr, L"Loquanta already running")) != nullptr; },
                           60s))
        << second.output();
    // Leaves the second runtime time to exit wrongly, so that the check below shows it really
    // waits for the user.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(second.done()) << "the runtime ended before its notice was dismissed";
    ::PostMessageW(notice, WM_COMMAND, IDOK, 0);
    // The posted IDOK command acts like a click on OK; result() then waits for the process to
    // exit.
    const auto& refused = second.result();
    EXPECT_EQ(refused.exit_code, 0) << second.output();
    EXPECT_NE(second.output().find("WARNING [MainThread] parlino: Another Loquanta instance is already running."),
              std::string::npos)
        << second.output();
    EXPECT_FALSE(first.done()) << "the first runtime did not survive the second";

    // End the first runtime (it has no console to send Ctrl+C to).
    DWORD pid = 0;
    if (tray != nullptr) ::GetWindowThreadProcessId(tray, &pid);
    // A pid of 0 means that no tray window was found. Nothing is terminated then, and the join
    // below lasts until the 180 s limit.
    if (HANDLE process = pid ? ::OpenProcess(PROCESS_TERMINATE, FALSE, pid) : nullptr) {
        ::TerminateProcess(process, 0);
        ::CloseHandle(process);
    }
    // Joined before the folder is deleted, because Windows commonly refuses to remove files that a
    // live process holds open.
    first.result();
    fs::remove_all(dir);
}

TEST(WindowsTray, MenuDotAndTooltipFollowTheRuntime) {
    // Atomic, so the counts stay correct whichever thread the tray runs its actions on.
    std::atomic<int> opened{0}, updates{0}, quits{0};
    std::atomic<bool> paused{false};
    loquanta::ui::TrayActions actions;
    actions.open = [&] { ++opened; };
    actions.check_updates = [&] { ++updates; };
    actions.toggle_pause = [&] { paused = !paused; };
    actions.is_paused = [&] { return paused.load(); };
    actions.quit = [&] { ++quits; };
    std::string error;
    auto tray = loquanta::ui::BackgroundTray::create(actions, &error);
    ASSERT_TRUE(tray) << error;

    auto s = tray->snapshot();
    EXPECT_TRUE(s.visible);
    EXPECT_EQ(s.tooltip, "Loquanta: idle");
    EXPECT_EQ(s.centre_rgb, 0x787878u);
    EXPECT_EQ(s.menu, (std::vector<std::string>{"Open Loquanta", "Check for updates\u2026", "Pause", "Quit"}));

    struct Step {
        // Ending on idle checks that the dot also returns to its first colour.
        const char* state;
        unsigned rgb;
    } steps[] = {{"recording", 0xDC2828u}, {"transcribing", 0xE6B41Eu}, {"idle", 0x787878u}};
    for (const Step& step : steps) {
        tray->set_state(step.state);
        // The dot may be repainted after set_state returns, so it is polled for up to 5 s; the
        // tooltip is compared once the colour has arrived.
        ASSERT_TRUE(wait_until([&] { return tray->snapshot().centre_rgb == step.rgb; }, 5s)) << step.state;
        EXPECT_EQ(tray->snapshot().tooltip, std::string("Loquanta: ") + step.state);
    }

    EXPECT_TRUE(tray->activate("Pause"));
    // Read straight after activate, with no wait, so the action must have run by the time activate
    // returns.
    EXPECT_TRUE(paused);
    // Items are activated by their current label: once paused, the third entry reads "Resume", and
    // that is the name to use.
    EXPECT_EQ(tray->snapshot().menu[2], "Resume");
    EXPECT_TRUE(tray->activate("Resume"));
    EXPECT_FALSE(paused);
    EXPECT_TRUE(tray->activate("Open Loquanta"));
    EXPECT_TRUE(tray->activate("Check for updates\u2026"));
    EXPECT_TRUE(tray->activate("Quit"));
    EXPECT_FALSE(tray->activate("No such item"));
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(updates, 1);
    EXPECT_EQ(quits, 1);
    tray->stop();
    // A stopped tray must still answer snapshot().
    EXPECT_FALSE(tray->snapshot().visible);
}

}  // namespace
