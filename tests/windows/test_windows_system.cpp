// The Windows implementations behind util and core, run under wine: tool
// runs through CreateProcessW (the test program is its own child tool), the
// file helpers, the data folder, the Credential Manager store and the log.
#include "core/constants.hpp"
#include "core/credential_store.hpp"
#include "core/logging.hpp"
#include "util/files.hpp"
#include "util/process.hpp"
#include "util/win32_text.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using loquanta::util::ProcessOptions;
using loquanta::util::run_process;

// The tests start this same program as their child tool; main sends such runs to child_main.
std::string self() { return loquanta::util::executable_path().string(); }

fs::path scratch(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("loquanta-win-" + name + "-" + std::to_string(::GetCurrentProcessId()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// What the child does, chosen by its first argument.
int child_main(int argc, char** argv) {
    // main calls this only when argv[1] exists and starts with "--child-". Modes that read argv[2]
    // rely on the test to pass it.
    const std::string mode = argv[1];
    if (mode == "--child-args") {
        // The arguments as the program sees them, one per line.
        const auto args = loquanta::util::program_arguments(argc, argv);
        for (std::size_t i = 2; i < args.size(); ++i) std::cout << args[i] << "\n";
        return 0;
    }
    if (mode == "--child-exit") return std::atoi(argv[2]);
    if (mode == "--child-cat") {
        std::string line;
        while (std::getline(std::cin, line)) std::cout << "got " << line << "\n";
        // Sent without a line end, so the parent can compare the error text with exactly "done".
        std::cerr << "done";
        return 0;
    }
    if (mode == "--child-env") {
        const char* v = std::getenv(argv[2]);
        // A missing variable gives a null pointer, which must not be streamed; the marker also
        // tells unset from empty.
        std::cout << (v ? v : "<unset>");
        return 0;
    }
    if (mode == "--child-console") {
        // A tool started without a window has no console of its own.
        std::cout << (::GetConsoleWindow() == nullptr ? "no-window" : "window");
        return 0;
    }
    if (mode == "--child-touch-later") {
        // A detached server: outlives the call that started it, then leaves a mark.
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        const auto args = loquanta::util::program_arguments(argc, argv);
        // The parent cannot read a detached child's output, so the console check is reported
        // through the file's content.
        loquanta::util::write_file_atomic(args[2], ::GetConsoleWindow() == nullptr ? "no-window" : "window");
        return 0;
    }
    if (mode == "--child-sleep") {
        std::this_thread::sleep_for(std::chrono::seconds(std::atoi(argv[2])));
        return 0;
    }
    // An unknown mode fails with a code that no test expects, so a mistyped mode name does not
    // pass as success.
    return 99;
}

TEST(WindowsProcess, ArgumentsArriveUnchanged) {
    // Each entry strains the quoting of a Windows command line. A backslash is literal unless
    // backslashes lead up to a quote, where they must be doubled; an empty argument disappears
    // unless it is written as a pair of quotes.
    const std::vector<std::string> args = {"plain", "two words", "quote\"inside", "trailing\\", "back\\\\slash\\\"q",
                                           "", "ünïcödé"};
    std::vector<std::string> argv = {self(), "--child-args"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = run_process(argv);
    ASSERT_TRUE(r.ok()) << r.error << r.err;
    std::string expected;
    // The child prints one argument per line, so the empty argument must show up as an empty line.
    for (const auto& a : args) expected += a + "\n";
    std::string out = r.out;
    // The child's text-mode output turns "\n" into "\r\n"; the carriage returns go before the
    // comparison.
    out.erase(std::remove(out.begin(), out.end(), '\r'), out.end());
    EXPECT_EQ(out, expected);
}

TEST(WindowsProcess, ExitCodesInputEnvironmentAndErrors) {
    EXPECT_EQ(run_process({self(), "--child-exit", "7"}).exit_code, 7);
    EXPECT_TRUE(run_process({self(), "--child-exit", "0"}).ok());

    ProcessOptions feed;
    feed.stdin_data = "one\ntwo\n";
    std::vector<std::string> lines;
    // Lines arrive without their line ends: the input "one\ntwo\n" yields the two entries "got
    // one" and "got two".
    feed.on_line = [&](std::string_view l) { lines.emplace_back(l); };
    const auto cat = run_process({self(), "--child-cat"}, feed);
    ASSERT_TRUE(cat.ok()) << cat.error;
    EXPECT_EQ(lines, (std::vector<std::string>{"got one", "got two"}));
    // merge_stderr is left off here, so the error text is collected apart from the lines.
    EXPECT_EQ(cat.err, "done");

    ProcessOptions env;
    env.set_env = {{"LOQUANTA_PROBE", "set value"}};
    EXPECT_EQ(run_process({self(), "--child-env", "LOQUANTA_PROBE"}, env).out, "set value");
    ::SetEnvironmentVariableW(L"LOQUANTA_GONE", L"x");
    // The variable was just set in this process, so a child that still inherited it would print
    // "x".
    ProcessOptions unset;
    unset.unset_env = {"loquanta_gone"};  // names are case-insensitive on Windows
    EXPECT_EQ(run_process({self(), "--child-env", "LOQUANTA_GONE"}, unset).out, "<unset>");

    EXPECT_EQ(run_process({self(), "--child-console"}).out, "no-window");

    const auto missing = run_process({"loquanta-no-such-tool"});
    // started tells a program that could not be launched from one that ran and failed.
    EXPECT_FALSE(missing.started);
    EXPECT_NE(missing.error.find("program not found"), std::string::npos);
}

TEST(WindowsProcess, TimeOutEndsTheTool) {
    ProcessOptions quick;
    // The child would sleep 30 s. Returning within 10 s shows that it was cut off and not waited
    // for; the exit code of -1 goes with timed_out.
    quick.timeout = 500ms;
    const auto start = std::chrono::steady_clock::now();
    const auto r = run_process({self(), "--child-sleep", "30"}, quick);
    EXPECT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(WindowsProcess, DetachedStartReturnsAtOnceAndTheProgramRunsOn) {
    const fs::path dir = scratch("detached");
    // The spaces check that the path reaches the child as one argument.
    const fs::path mark = dir / "mark with spaces.txt";
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    ASSERT_TRUE(loquanta::util::spawn_detached({self(), "--child-touch-later", mark.string()}, &error)) << error;
    // The child waits 800 ms before it writes. A start that returns within 700 ms did not wait for
    // it, and the mark cannot exist yet if the next check follows promptly.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
    EXPECT_FALSE(fs::exists(mark));
    // Waits up to 10 s, 100 steps of 100 ms, and stops as soon as the mark appears.
    for (int i = 0; i < 100 && !fs::exists(mark); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(loquanta::util::read_file(mark).data.value_or(""), "no-window");
    EXPECT_FALSE(loquanta::util::spawn_detached({"loquanta-no-such-server"}, &error));
    EXPECT_NE(error.find("program not found"), std::string::npos);
    fs::remove_all(dir);
}

TEST(WindowsProcess, FindsProgramsOnThePathOnly) {
    const fs::path dir = scratch("path");
    fs::copy_file(self(), dir / "loquanta-probe-tool.exe");
    // Copied into a string because the pointer from _wgetenv may not survive a change of the
    // variable; a null pointer must not reach the wstring constructor.
    const std::wstring old_path = ::_wgetenv(L"PATH") ? ::_wgetenv(L"PATH") : L"";
    EXPECT_FALSE(loquanta::util::find_executable("loquanta-probe-tool"));
    ::_wputenv_s(L"PATH", (dir.wstring() + L";" + old_path).c_str());
    // The old PATH is put back before the ASSERT below, which would leave the function and the
    // changed PATH behind. The name is given without ".exe", so the lookup has to supply it.
    const auto found = loquanta::util::find_executable("loquanta-probe-tool");
    ::_wputenv_s(L"PATH", old_path.c_str());
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, dir / "loquanta-probe-tool.exe");
    fs::remove_all(dir);
}

TEST(WindowsFiles, AtomicReplaceAppendAndLock) {
    const fs::path dir = scratch("files");
    const fs::path file = dir / "config.json";
    EXPECT_EQ(loquanta::util::write_file_atomic(file, "first"), "");
    // The second write covers replacing a file that exists, a separate case from creating it.
    EXPECT_EQ(loquanta::util::write_file_atomic(file, "second"), "");
    EXPECT_EQ(loquanta::util::read_file(file).data.value_or(""), "second");
    EXPECT_FALSE(fs::exists(dir / "config.json.tmp"));
    EXPECT_EQ(loquanta::util::append_file(file, "+more"), "");
    EXPECT_EQ(loquanta::util::read_file(file).data.value_or(""), "second+more");
    // The file now holds 11 bytes, "second+more". With a limit of 4 the read must give no data,
    // not the first four bytes.
    EXPECT_FALSE(loquanta::util::read_file(file, 4).data);
    const auto missing = loquanta::util::read_file(dir / "none");
    EXPECT_FALSE(missing.data);
    EXPECT_FALSE(missing.error.empty());
    {
        // The inner scope releases the lock before the folder is removed.
        loquanta::util::FileLock lock(dir / "x.lock");
        EXPECT_TRUE(lock.locked());
    }
    EXPECT_TRUE(loquanta::util::make_dirs(dir / "a" / "b"));
    fs::remove_all(dir);
}

TEST(WindowsPaths, DataFolderUnderLocalAppData) {
    const fs::path dir = scratch("data");
    ::_wputenv_s(L"LOCALAPPDATA", dir.wstring().c_str());
    // DATA_DIR() keeps its value between calls, so it has to be recomputed after each change of
    // LOCALAPPDATA.
    loquanta::core::recompute_data_dir_for_testing();
    EXPECT_EQ(loquanta::core::DATA_DIR(), dir / "Parlino");
    EXPECT_EQ(loquanta::core::CONFIG_PATH(), dir / "Parlino" / "config.json");
    ::_wputenv_s(L"LOCALAPPDATA", L"");
    loquanta::core::recompute_data_dir_for_testing();
    EXPECT_EQ(loquanta::core::DATA_DIR(), loquanta::core::home_dir() / "AppData" / "Local" / "Parlino");
    fs::remove_all(dir);
}

TEST(WindowsCredentials, CredentialManagerRoundTrip) {
    auto store = loquanta::core::make_credential_manager_store();
    // The Credential Manager is shared by the user's programs, so the process id keeps this entry
    // apart from those of parallel runs.
    const std::string account = "test-account-" + std::to_string(::GetCurrentProcessId());
    auto none = store->lookup(account);
    // ok means that the lookup itself worked; an account without an entry is ok with no value.
    ASSERT_TRUE(none.ok) << none.error;
    EXPECT_FALSE(none.value);
    std::string error;
    ASSERT_TRUE(store->store(account, "sk-secret ünï", &error)) << error;
    EXPECT_EQ(store->lookup(account).value.value_or(""), "sk-secret ünï");
    // Storing under an existing account must replace the secret, not fail.
    ASSERT_TRUE(store->store(account, "replaced", &error)) << error;
    EXPECT_EQ(store->lookup(account).value.value_or(""), "replaced");
    EXPECT_TRUE(store->remove(account, &error)) << error;
    EXPECT_FALSE(store->lookup(account).value);
    EXPECT_TRUE(store->remove(account, &error));  // removing nothing is not an error
}

TEST(WindowsLog, RotatesWhileTheFileIsOpen) {
    const fs::path dir = scratch("log");
    const fs::path log = dir / "parlino.log";
    {
        loquanta::core::RotatingFileSink sink(log, 100, 2);
        for (int i = 0; i < 12; ++i) sink.write("line " + std::to_string(i) + " of the log, twenty-odd\n");
    }
    EXPECT_TRUE(fs::exists(log));
    EXPECT_TRUE(fs::exists(dir / "parlino.log.1"));
    EXPECT_TRUE(fs::exists(dir / "parlino.log.2"));
    EXPECT_FALSE(fs::exists(dir / "parlino.log.3"));
    EXPECT_LE(fs::file_size(log), 100u);
    EXPECT_NE(loquanta::util::read_file(log).data.value_or("").find("line 11"), std::string::npos);
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    // Tested before GoogleTest starts: a child that fell through would run the whole test suite
    // again and start children of its own. The 8 is the length of "--child-".
    if (argc >= 2 && std::strncmp(argv[1], "--child-", 8) == 0) return child_main(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
