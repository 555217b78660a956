/*
 * Runs a function in a forked child and reports whether it returned, crashed or ran out of time.
 * The child caps its memory, writes the function's text to a pipe and exits; the parent collects
 * the bytes until the pipe closes or the deadline passes, then reaps the child. The bytes give the
 * text, while the exit status and the deadline decide the kind of outcome.
 */
#include "support/bounded_run.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <new>

namespace loquanta::test {

namespace {

// A pipe may take only part of the text at once, so this continues from where the last write
// stopped. An interrupted write is repeated; any other error ends the attempt quietly.
void write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void run_child(int fd, const std::function<std::string()>& body, std::uint64_t address_space) {
    const rlimit limit{address_space, address_space};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) {
        write_all(fd, "exception: setrlimit failed");
        ::_exit(3);
    }
    std::string text;
    // An exception becomes ordinary text and the child still exits with 0, so the parent sees it
    // as Returned. Catching everything also keeps an exception from unwinding into the copied test
    // process.
    try {
        text = body();
    } catch (const std::bad_alloc&) {
        // Tried before the std::exception handler, which would also match bad_alloc and give
        // what() instead of this fixed text.
        text = "exception: out of memory";
    } catch (const std::exception& e) {
        text = std::string("exception: ") + e.what();
    } catch (...) {
        text = "exception: unknown";
    }
    write_all(fd, text);
    ::_exit(0);
}

}  // namespace

BoundedOutcome run_bounded(const std::function<std::string()>& body, std::uint64_t address_space, double timeout_s) {
    BoundedOutcome out;
    int fds[2];
    if (::pipe(fds) != 0) {
        out.text = "pipe failed";
        return out;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        out.text = "fork failed";
        return out;
    }
    if (pid == 0) {
        ::close(fds[0]);
        run_child(fds[1], body, address_space);
    }
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
    // The parent has closed its own copy of the write end; otherwise read would never report the
    // end of the data after the child exits.
    std::string received;
    bool timed_out = false;
    while (true) {
        // Worked out anew on each round, so interruptions and slowly trickling output do not
        // extend the limit. Less than one millisecond counts as none left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        // A poll that timed out goes back to the top, where the remaining time is found used up.
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the child closed its end
        received.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    // The kill must come before waitpid, which would otherwise block on a child that is still
    // running.
    if (timed_out) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Tested first because the SIGKILL above would make the status look like a crash.
    if (timed_out) {
        out.kind = BoundedOutcome::Kind::TimedOut;
        out.text = "still running after " + std::to_string(timeout_s) + " s";
    } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        out.kind = BoundedOutcome::Kind::Returned;
        out.text = std::move(received);
    } else {
        out.kind = BoundedOutcome::Kind::Crashed;
        out.text = WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status))
                                       : "exit status " + std::to_string(WEXITSTATUS(status)) + ": " + received;
    }
    return out;
}

}  // namespace loquanta::test
