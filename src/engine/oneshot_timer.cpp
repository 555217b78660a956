/*
 * Runs an action once after a delay, on a thread started by the constructor that waits on a
 * condition variable until the deadline or until cancel() sets cancelled_ under mutex_.
 */
#include "engine/oneshot_timer.hpp"

#include "core/logging.hpp"

#include <chrono>

namespace loquanta::engine {

OneShotTimer::OneShotTimer(std::string thread_name, double seconds, std::function<void()> action)
    : action_(std::move(action)) {
    thread_ = std::thread([this, name = std::move(thread_name), seconds] { run(name, seconds); });
}

OneShotTimer::~OneShotTimer() {
    cancel();
    // Destroyed from its own action: the thread cannot join itself.
    if (thread_.joinable()) thread_.detach();
}

void OneShotTimer::cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void OneShotTimer::run(std::string thread_name, double seconds) {
    try {
        core::set_thread_name(thread_name);
        {
            std::unique_lock lock(mutex_);
            const auto deadline = std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(seconds));
            // The predicate is checked before the first wait, so an earlier cancel is not missed,
            // and a spurious wake-up goes back to waiting; true means cancelled.
            if (wake_.wait_until(lock, deadline, [this] { return cancelled_; })) return;
        }
        // mutex_ is released by now, so the action may call cancel() itself.
        if (action_) action_();
    } catch (...) {
        try {
            core::get_logger("parlino.engine").exception("timer %s failed:", thread_name);
        } catch (...) {
        }
    }
}

}  // namespace loquanta::engine
