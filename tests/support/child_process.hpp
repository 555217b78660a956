#pragma once
// A program run by a test in the background: its standard output and error
// go to a log file the test can read while it runs; the environment is the
// test's own with some variables replaced or removed. Terminated (SIGTERM,
// then SIGKILL) when destroyed.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace loquanta::test {

struct ChildOptions {
    std::vector<std::pair<std::string, std::string>> set_env;
    std::vector<std::string> unset_env;
};

class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, std::filesystem::path log, const ChildOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    // Everything the program has written so far.
    std::string output() const;
    // Waits until the output contains `piece`.
    bool wait_for_output(const std::string& piece, double timeout_s) const;
    // Sends a signal (nothing once the program has been reaped).
    void signal(int signo) const;
    // The exit code once the program has ended (-1 after a signal); nullopt
    // when it is still running after `timeout_s`.
    std::optional<int> wait_exit(double timeout_s);

private:
    std::filesystem::path log_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

}  // namespace loquanta::test
