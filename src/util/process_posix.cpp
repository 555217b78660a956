/*
 * Runs external programs with fork and exec and, for captured runs, moves their input and output
 * through pipes until they end or a deadline passes. Both launchers resolve the program and build
 * its argument array before forking, because the child of a fork may only make async-signal-safe
 * calls. A captured run first learns over a separate pipe whether exec worked, then loops over
 * poll to feed input, collect output and notice the exit. The detached launcher forks twice and
 * keeps no connection to what it starts.
 */
#include "util/process.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace loquanta::util {

namespace {

using Clock = std::chrono::steady_clock;

// Owns both ends of a pipe; -1 marks an end that is closed or was never opened, and run_process
// tests for it. Close-on-exec keeps these descriptors out of the started program, while the copies
// dup2 makes on 0, 1 and 2 lack that flag and survive.
struct Pipe {
    int read = -1;
    int write = -1;
    bool open() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return false;
        read = fds[0];
        write = fds[1];
        return true;
    }
    void close_read() { if (read >= 0) ::close(read), read = -1; }
    void close_write() { if (write >= 0) ::close(write), write = -1; }
    ~Pipe() { close_read(); close_write(); }
};

// Inherited entries named in either list are dropped first, so a replaced variable does not appear
// twice: with PATH=/bin inherited and PATH=/opt set, only PATH=/opt remains. A name in both lists
// ends up set.
std::vector<std::string> build_env(const ProcessOptions& o) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const auto& u : o.unset_env) drop = drop || name == u;
        for (const auto& s : o.set_env) drop = drop || name == s.first;
        if (!drop) env.emplace_back(entry);
    }
    for (const auto& s : o.set_env) env.push_back(s.first + "=" + s.second);
    return env;
}

// The pointers refer into `items`, so that vector must stay alive and unchanged until exec. The
// closing null is the terminator execve and execv require.
std::vector<char*> c_array(std::vector<std::string>& items) {
    std::vector<char*> out;
    for (auto& s : items) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Reports the program's own errno back through a close-on-exec pipe.
[[noreturn]] void child_fail(int fd, int err) {
    (void)!::write(fd, &err, sizeof err);
    ::_exit(127);
}

// A program we start gets the default signal state. Ignored signals and the
// blocked mask survive exec: without this a clipboard tool left serving the
// selection, the window or the installer would ignore SIGTERM and Ctrl+C as
// the runtime's threads do. Only async-signal-safe calls (runs after fork).
void reset_signals_in_child() {
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    ::sigemptyset(&default_action.sa_mask);
    // The numbers include SIGKILL and SIGSTOP, whose action cannot be changed; those calls just
    // fail and the result is ignored.
    for (int signo = 1; signo < NSIG; ++signo) ::sigaction(signo, &default_action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

std::vector<std::string> program_arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::filesystem::path executable_path() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : exe;
}

std::optional<std::filesystem::path> find_executable(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) {
        if (::access(std::string(name).c_str(), X_OK) == 0) return std::filesystem::path(name);
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    // An unset PATH falls back to the usual system directories. Empty entries are skipped rather
    // than read as the current directory: "/a::/b" searches /a and then /b.
    std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t colon = dirs.find(':');
        const std::string_view dir = dirs.substr(0, colon);
        if (!dir.empty()) {
            const std::filesystem::path candidate = std::filesystem::path(dir) / name;
            std::error_code ec;
            // X_OK on a directory only means it can be searched, so a directory with the wanted
            // name must be ruled out separately.
            if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate, ec))
                return candidate;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

ProcessResult run_process(const std::vector<std::string>& argv_in, const ProcessOptions& o) {
    ProcessResult result;
    if (argv_in.empty()) {
        result.error = "empty command";
        return result;
    }
    const auto exe = find_executable(argv_in[0]);
    if (!exe) {
        result.error = "program not found: " + argv_in[0];
        return result;
    }
    std::vector<std::string> argv = argv_in;
    std::vector<std::string> env = build_env(o);
    std::vector<char*> c_argv = c_array(argv);
    std::vector<char*> c_env = c_array(env);
    const std::string exe_path = exe->string();
    const std::string cwd = o.cwd.string();

    Pipe in, out, err, status;
    if ((o.stdin_data && !in.open()) || (o.capture_stdout && !out.open()) ||
        (o.capture_stderr && !o.merge_stderr && !err.open()) || !status.open()) {
        result.error = std::strerror(errno);
        return result;
    }

    const pid_t pid = ::fork();
    if (pid < 0) {
        result.error = std::strerror(errno);
        return result;
    }
    if (pid == 0) {
        // Child: only async-signal-safe calls until exec.
        ::setpgid(0, 0);
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(o.stdin_data ? in.read : devnull, 0);
        ::dup2(o.capture_stdout ? out.write : devnull, 1);
        // Merging only has an effect when standard output is captured; otherwise a merged standard
        // error goes to /dev/null, and no pipe was opened for it.
        if (o.merge_stderr && o.capture_stdout) ::dup2(out.write, 2);
        else ::dup2(o.capture_stderr && !o.merge_stderr ? err.write : devnull, 2);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail(status.write, errno);
        reset_signals_in_child();
        ::execve(exe_path.c_str(), c_argv.data(), c_env.data());
        child_fail(status.write, errno);
    }

    result.started = true;
    // The parent must drop its copies of the child's ends. While it held out.write or err.write,
    // reading would never reach end of file, and an open status.write would block the read below
    // forever after a successful exec.
    in.close_read();
    out.close_write();
    err.close_write();
    status.close_write();

    // Did exec succeed? The status pipe closes on exec, or carries errno.
    int child_errno = 0;
    if (::read(status.read, &child_errno, sizeof child_errno) == static_cast<ssize_t>(sizeof child_errno)) {
        ::waitpid(pid, nullptr, 0);
        result.started = false;
        result.error = std::strerror(child_errno);
        return result;
    }

    const auto deadline = Clock::now() + o.timeout;
    std::size_t written = 0;
    std::string line_buffer;
    auto handle_out = [&](const char* data, std::size_t n) {
        // The cap limits what is kept, not what is read: with a cap of 10 and 8 bytes held, a
        // piece of 5 adds 2. Reading goes on so the child does not stall on a full pipe, and
        // on_line still gets every line.
        if (result.out.size() < o.max_output) result.out.append(data, std::min(n, o.max_output - result.out.size()));
        if (!o.on_line) return;
        line_buffer.append(data, n);
        std::size_t nl;
        // A piece may end mid-line: "a\r\nb" delivers "a" and leaves "b" waiting for the next
        // piece or the flush after the loop.
        while ((nl = line_buffer.find('\n')) != std::string::npos) {
            std::string_view line(line_buffer.data(), nl);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            try { o.on_line(line); } catch (...) {}
            line_buffer.erase(0, nl + 1);
        }
    };

    // A descriptor that becomes readable when the child exits, letting poll wait for exit and
    // output together. It is negative where the kernel lacks the call, and the loop then polls in
    // short steps.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    bool exited = false;
    int wstatus = 0;
    while (true) {
        if (!exited && ::waitpid(pid, &wstatus, WNOHANG) == pid) exited = true;
        const bool streams_open = out.read >= 0 || err.read >= 0;
        // Exit alone is not enough, since output may still sit in the pipes or a descendant may
        // hold them open.
        if (exited && !streams_open) break;
        const auto now = Clock::now();
        // This also applies when the program has exited but a captured stream is still open. The
        // negative pid addresses the group the child created with setpgid, so its descendants in
        // that group are killed too.
        if (now >= deadline) {
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            if (!exited) ::waitpid(pid, &wstatus, 0);
            exited = true;
            break;
        }
        std::vector<pollfd> fds;
        if (in.write >= 0) fds.push_back({in.write, POLLOUT, 0});
        if (out.read >= 0) fds.push_back({out.read, POLLIN, 0});
        if (err.read >= 0) fds.push_back({err.read, POLLIN, 0});
        if (!exited && pidfd >= 0) fds.push_back({pidfd, POLLIN, 0});
        // The added 1 makes up for truncation: with 0.4 ms left the cast gives 0, and poll would
        // spin instead of sleeping.
        int wait_ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) + 1;
        if (!exited && pidfd < 0) wait_ms = std::min(wait_ms, 5);
        if (fds.empty()) {
            ::poll(nullptr, 0, std::min(wait_ms, 5));
            continue;
        }
        if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) break;
        for (const auto& p : fds) {
            if (p.revents == 0) continue;
            if (p.fd == in.write) {
                const std::string& data = *o.stdin_data;
                const ssize_t n = ::write(in.write, data.data() + written, data.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                if (n < 0 || written >= data.size()) in.close_write();
            } else if (p.fd == out.read || p.fd == err.read) {
                char buf[65536];
                const ssize_t n = ::read(p.fd, buf, sizeof buf);
                if (n > 0) {
                    if (p.fd == out.read) handle_out(buf, static_cast<std::size_t>(n));
                    else if (result.err.size() < o.max_output)
                        result.err.append(buf, std::min(static_cast<std::size_t>(n), o.max_output - result.err.size()));
                } else if (n == 0 || errno != EINTR) {
                    if (p.fd == out.read) out.close_read();
                    else err.close_read();
                }
            }
        }
        if (o.stdin_data && in.write >= 0 && written >= o.stdin_data->size()) in.close_write();
        if (o.stdin_data && o.stdin_data->empty()) in.close_write();
    }
    if (pidfd >= 0) ::close(pidfd);
    if (o.on_line && !line_buffer.empty()) {
        try { o.on_line(line_buffer); } catch (...) {}
    }
    // A program ended by a signal has no exit status, so exit_code keeps its initial -1.
    if (!result.timed_out && WIFEXITED(wstatus)) result.exit_code = WEXITSTATUS(wstatus);
    return result;
}

bool spawn_detached(const std::vector<std::string>& argv_in, std::string* error) {
    if (argv_in.empty()) return false;
    const auto exe = find_executable(argv_in[0]);
    if (!exe) {
        if (error) *error = "program not found: " + argv_in[0];
        return false;
    }
    std::vector<std::string> argv = argv_in;
    std::vector<char*> c_argv = c_array(argv);
    const std::string exe_path = exe->string();
    const pid_t pid = ::fork();
    if (pid < 0) {
        if (error) *error = std::strerror(errno);
        return false;
    }
    // The middle child exits at once, so the waitpid below returns quickly and leaves no zombie.
    // The grandchild is in the new session without leading it, so it cannot acquire a controlling
    // terminal.
    if (pid == 0) {
        ::setsid();
        if (::fork() != 0) ::_exit(0);  // the grandchild is adopted by init
        const int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        reset_signals_in_child();
        ::execv(exe_path.c_str(), c_argv.data());
        ::_exit(127);
    }
    ::waitpid(pid, nullptr, 0);
    // Reports that the fork succeeded; the result of exec in the grandchild is not passed back.
    return true;
}

}  // namespace loquanta::util
