#include "app/interrupt_watcher.hpp"

namespace loquanta::app {

void InterruptWatcher::enter_running() {
    std::lock_guard lock(mutex_);
    running_ = true;
}

void InterruptWatcher::wait() {
    std::unique_lock lock(mutex_);
    arrived_cv_.wait(lock, [this] { return arrived_; });
}

}  // namespace loquanta::app
