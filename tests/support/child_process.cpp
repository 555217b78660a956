/*
 * Starts a program with its output redirected to a log file, then follows it by reading that file
 * and polling waitpid. pid_ stays at -1 when the start failed, and exit_code_ is filled once
 * wait_exit has reaped the program. From then on no signal is sent and no wait is made, since the
 * system may give the same pid to another process.
 */
#include "support/child_process.hpp"

#include "support/scratch_dir.hpp"
#include "support/wait.hpp"

#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace loquanta::test {

namespace {

// The "=" is part of the prefix, so the name HOME matches "HOME=/root" but not "HOMEPAGE=x".
bool names_variable(const std::string& entry, const std::string& name) { return entry.rfind(name + "=", 0) == 0; }

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, std::filesystem::path log,
                           const ChildOptions& options)
    : log_(std::move(log)) {
    std::vector<std::string> args = argv;
    std::vector<std::string> vars;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        bool dropped = false;
        // Inherited entries are dropped for replaced variables too, so each name set by the
        // options does not also appear with its old value.
        for (const auto& [name, value] : options.set_env) dropped = dropped || names_variable(entry, name);
        for (const auto& name : options.unset_env) dropped = dropped || names_variable(entry, name);
        if (!dropped) vars.push_back(entry);
    }
    for (const auto& [name, value] : options.set_env) vars.push_back(name + "=" + value);

    std::vector<char*> c_args, c_vars;
    // These pointers refer into args and vars, which must not change until posix_spawn has
    // returned.
    for (auto& a : args) c_args.push_back(a.data());
    c_args.push_back(nullptr);
    for (auto& v : vars) c_vars.push_back(v.data());
    c_vars.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Standard error becomes a duplicate of the opened log rather than a second opening, so both
    // streams share one file position and do not overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so argv[0] has to be a path to the program.
    if (!args.empty() && posix_spawn(&pid, c_args[0], &actions, nullptr, c_args.data(), c_vars.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0 || exit_code_) return;
    signal(SIGTERM);
    // Five seconds to end on SIGTERM, then SIGKILL and a second wait to reap it.
    if (!wait_exit(5)) {
        signal(SIGKILL);
        wait_exit(5);
    }
}

std::string ChildProcess::output() const { return read_text(log_); }

bool ChildProcess::wait_for_output(const std::string& piece, double timeout_s) const {
    return wait_until([&] { return output().find(piece) != std::string::npos; }, timeout_s);
}

void ChildProcess::signal(int signo) const {
    if (pid_ > 0 && !exit_code_) ::kill(pid_, signo);
}

std::optional<int> ChildProcess::wait_exit(double timeout_s) {
    if (pid_ <= 0 || exit_code_) return exit_code_;
    wait_until(
        [&] {
            int status = 0;
            // With WNOHANG waitpid returns 0 while the program is running, which keeps the polling
            // going.
            if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
            exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            return true;
        },
        timeout_s);
    return exit_code_;
}

}  // namespace loquanta::test
