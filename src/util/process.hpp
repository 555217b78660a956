#pragma once
// Running external tools: always from an argument vector (never a shell),
// always with a time-out. Output that is not captured goes to /dev/null, so a
// tool that leaves a child behind holding its output open (xclip -i, wl-copy)
// does not make us wait for that child.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loquanta::util {

struct ProcessOptions {
    std::chrono::milliseconds timeout{10000};  // the process group is killed after this
    std::optional<std::string> stdin_data;     // written to standard input, then closed
    bool capture_stdout = true;
    bool capture_stderr = true;
    bool merge_stderr = false;                 // standard error into the captured standard output
    // Called with each line of standard output (without its line ending) as it arrives.
    std::function<void(std::string_view)> on_line;
    std::vector<std::pair<std::string, std::string>> set_env;  // added to / replacing the environment
    std::vector<std::string> unset_env;
    std::filesystem::path cwd;                  // empty: inherit
    std::size_t max_output = 64u << 20;         // bytes kept per stream
};

struct ProcessResult {
    bool started = false;    // false: the program could not be run (see error)
    bool timed_out = false;
    int exit_code = -1;      // -1 when killed by a signal or timed out
    std::string out;
    std::string err;
    std::string error;       // why it could not be started
    bool ok() const { return started && !timed_out && exit_code == 0; }
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Starts a process that outlives us (its own session, no inherited output).
bool spawn_detached(const std::vector<std::string>& argv, std::string* error = nullptr);

// The program's arguments in UTF-8 (on Windows from the wide command line:
// main's argv there is in the ANSI code page and loses other characters).
std::vector<std::string> program_arguments(int argc, char** argv);

// The running program's own file (empty when the system cannot say).
std::filesystem::path executable_path();

// The full path of an executable found on PATH (or `name` itself when it contains '/').
std::optional<std::filesystem::path> find_executable(std::string_view name);

}  // namespace loquanta::util
