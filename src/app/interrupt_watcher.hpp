#pragma once
// Ctrl+C and termination requests (SIGINT, SIGTERM; on Windows the console's
// control events) for the background runtime. The two signals are blocked on every thread and one watcher thread
// takes them, so they end the runtime at any moment: while it starts (a
// first-run download or a model load can take minutes and cannot be cut
// short) the process ends at once; once it runs, the main thread's wait
// returns and the runtime stops its engine before exiting.

#include "core/logging.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace loquanta::app {

class InterruptWatcher {
public:
    // Blocks the signals for the calling thread and every thread it starts
    // later: construct it first, before any other thread exists.
    explicit InterruptWatcher(core::Logger log);
    ~InterruptWatcher();
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;

    // From now on a signal no longer ends the process at once but ends wait().
    void enter_running();
    // Blocks until a signal arrives (returns at once if one came after enter_running).
    void wait();

    // An interrupt arrived ("Interrupted", "Termination requested"): ends
    // wait() once running, else the process at once.
    void interrupted(const char* what);

private:
    void watch();

    core::Logger log_;
    std::mutex mutex_;
    std::condition_variable arrived_cv_;
    bool running_ = false;
    bool arrived_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace loquanta::app
