#include "app/interrupt_watcher.hpp"

#include <cstdio>
#include <cstdlib>

namespace loquanta::app {

void InterruptWatcher::enter_running() {
    std::lock_guard lock(mutex_);
    running_ = true;
}

void InterruptWatcher::wait() {
    std::unique_lock lock(mutex_);
    arrived_cv_.wait(lock, [this] { return arrived_; });
}

void InterruptWatcher::interrupted(const char* what) {
    std::unique_lock lock(mutex_);
    if (running_) {
        arrived_ = true;
        arrived_cv_.notify_all();
        return;
    }
    lock.unlock();
    // Nothing is running yet that needs stopping, and what is under way
    // (a download, a model load) writes only temporary files or renames
    // whole ones into place: ending here loses nothing.
    log_.info("%s during start-up; exiting.", what);
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace loquanta::app
