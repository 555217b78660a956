/*
 * Runs real child processes through run_process and spawn_detached and checks what comes back:
 * output, exit code, timing and error text. Most commands are short sh scripts, chosen so that a
 * wrong pipe, group or signal setup shows up as a wrong string or a long wait. The last test has
 * children print their own /proc status, so the signal state is read from the kernel's view of the
 * child.
 */
#include "support/scratch_dir.hpp"
#include "support/wait.hpp"
#include "util/process.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <csignal>
#include <filesystem>
#include <pthread.h>

using namespace loquanta::util;
using namespace std::chrono_literals;

TEST(Process, CapturesOutputExitCodeAndInput) {
    // cat ends only at end of input, so this finishes only if the input is written and the pipe
    // then closed.
    auto r = run_process({"sh", "-c", "cat; echo err >&2; exit 3"}, {.stdin_data = std::string("h\xC3\xA9llo")});
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(r.out, "h\xC3\xA9llo");
    EXPECT_EQ(r.err, "err\n");
    EXPECT_FALSE(r.ok());
    // Arguments are never interpreted by a shell.
    r = run_process({"printf", "%s", "$(echo no); rm -rf /"});
    EXPECT_EQ(r.out, "$(echo no); rm -rf /");
}

TEST(Process, StreamsLinesAndMergesStderr) {
    std::vector<std::string> lines;
    ProcessOptions o;
    // The expected order across both streams relies on them sharing one pipe; two pipes could be
    // read in either order.
    o.merge_stderr = true;
    o.on_line = [&](std::string_view l) { lines.emplace_back(l); };
    auto r = run_process({"sh", "-c", "echo one; echo two >&2; printf 'three\\r\\nfour'"}, o);
    EXPECT_TRUE(r.ok());
    // The carriage return before the newline is dropped, and "four" is delivered although no
    // newline ends it.
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "three", "four"}));
}

TEST(Process, TimeOutKillsTheGroup) {
    const auto start = std::chrono::steady_clock::now();
    // Both sleeps inherit the captured pipes. If only the shell were killed, a reader waiting for
    // end of file would sit there for 30 s, well over the 5 s limit.
    auto r = run_process({"sh", "-c", "sleep 30 & sleep 30"}, {.timeout = 200ms});
    EXPECT_TRUE(r.timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(Process, UncapturedOutputDoesNotWaitForLingeringChildren) {
    // Like xclip -i: the tool exits while a child keeps its output open.
    ProcessOptions o;
    // Without capture there is no pipe whose end must be awaited, so the run may end with the
    // shell and not with the subshell that sleeps 2 s.
    o.capture_stdout = false;
    o.capture_stderr = false;
    o.timeout = 3000ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process({"sh", "-c", "(sleep 2; echo late) & exit 0"}, o);
    EXPECT_TRUE(r.ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(Process, MissingProgramIsReportedNotThrown) {
    auto r = run_process({"no-such-program-loquanta"});
    EXPECT_FALSE(r.started);
    EXPECT_NE(r.error.find("not found"), std::string::npos);
    EXPECT_FALSE(find_executable("no-such-program-loquanta"));
    EXPECT_TRUE(find_executable("sh"));
    auto env = run_process({"sh", "-c", "echo $LOQ_X"}, {.set_env = {{"LOQ_X", "42"}}});
    EXPECT_EQ(env.out, "42\n");
}

namespace {

// The value of one "Name:\tvalue" line of /proc/<pid>/status.
std::string status_field(const std::string& status, const std::string& name) {
    // The leading newline ties the name to the start of a line, so a longer field name ending the
    // same way cannot match.
    const auto at = status.find("\n" + name + ":\t");
    if (at == std::string::npos) return "(missing)";
    // Skips the newline, the name, the colon and the tab: 1 + 6 + 2 = 9 characters for "SigBlk".
    const auto start = at + name.size() + 3;
    return status.substr(start, status.find('\n', start) - start);
}

// A /proc signal set without the signals the C library keeps for itself
// (those between 31 and SIGRTMIN): nobody can change them through it, and a
// parent that ignores them passes that on whatever we do.
std::uint64_t settable_signals(const std::string& hex_set) {
    std::uint64_t set = std::stoull(hex_set, nullptr, 16);
    // Signal n is bit n - 1. Where SIGRTMIN is 34 this clears signals 32 and 33, the mask
    // 0x180000000. A "(missing)" field never gets this far, as std::stoull throws on it.
    for (int signo = 32; signo < SIGRTMIN; ++signo) set &= ~(std::uint64_t{1} << (signo - 1));
    return set;
}

}  // namespace

TEST(Process, ChildrenStartWithTheDefaultSignalState) {
    // As in the runtime: termination signals blocked on every thread, and one ignored.
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGINT);
    sigaddset(&blocked, SIGTERM);
    // A blocked mask and an ignored signal both survive fork and exec. Left alone, the child would
    // show 0x4002 in SigBlk for SIGINT (2) and SIGTERM (15), and 0x1 in SigIgn for SIGHUP (1).
    pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);
    const auto old_hup = std::signal(SIGHUP, SIG_IGN);

    const auto waited = run_process({"cat", "/proc/self/status"});
    loquanta::test::ScratchDir dir;
    const auto detached_out = dir.path() / "status";
    // The argument after the script becomes $0, so the path needs no quoting into the script.
    // Writing to ".part" and renaming means that once the file exists it is complete.
    const bool spawned = spawn_detached(
        {"sh", "-c", "cat /proc/self/status > \"$0.part\" && mv \"$0.part\" \"$0\"", detached_out.string()});

    // Restored before the first ASSERT, which returns from the test on failure and would leave the
    // changed signal state to later tests.
    std::signal(SIGHUP, old_hup);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);

    ASSERT_TRUE(waited.ok()) << waited.error;
    ASSERT_TRUE(spawned);
    // Nothing reports the end of a detached child, so its file is polled for.
    ASSERT_TRUE(loquanta::test::wait_until([&] { return std::filesystem::exists(detached_out); }));
    const std::pair<const char*, std::string> children[] = {
        {"run_process", waited.out}, {"spawn_detached", loquanta::test::read_text(detached_out)}};
    for (const auto& [how, status] : children) {
        SCOPED_TRACE(how);
        EXPECT_EQ(settable_signals(status_field(status, "SigBlk")), 0u);
        EXPECT_EQ(settable_signals(status_field(status, "SigIgn")), 0u);
    }
}
