#include "platform/input_logic/timer_thread.hpp"

namespace loquanta::platform {

TimerThread::TimerThread(Expire expire) : expire_(std::move(expire)), thread_([this] { run(); }) {}

TimerThread::~TimerThread() { stop(); }

void TimerThread::arm(ChordTimer timer, double seconds, std::uint64_t token) {
    const auto delay = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
    {
        std::lock_guard lock(mutex_);
        armed_[timer] = Armed{std::chrono::steady_clock::now() + delay, token};
    }
    changed_.notify_all();
}

void TimerThread::cancel(ChordTimer timer) {
    {
        std::lock_guard lock(mutex_);
        armed_.erase(timer);
    }
    changed_.notify_all();
}

void TimerThread::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        armed_.clear();
    }
    changed_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void TimerThread::run() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (armed_.empty()) {
            changed_.wait(lock);
            continue;
        }
        auto next = armed_.begin();
        for (auto it = armed_.begin(); it != armed_.end(); ++it) {
            if (it->second.deadline < next->second.deadline) next = it;
        }
        // A copy: wait_until reads its deadline again after waking, and a
        // cancel() while waiting frees the map entry it lived in.
        const auto deadline = next->second.deadline;
        if (std::chrono::steady_clock::now() < deadline) {
            changed_.wait_until(lock, deadline);
            continue;
        }
        const ChordTimer timer = next->first;
        const std::uint64_t token = next->second.token;
        armed_.erase(next);
        lock.unlock();
        try {
            expire_(timer, token);
        } catch (...) {
            // The machine reports its own callback errors; nothing may end this thread.
        }
        lock.lock();
    }
}

}  // namespace loquanta::platform
