#pragma once
// A latch that scripted services' workers wait at, so that a test decides
// when background work may go on.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace loquanta::test {

// A latch that a worker waits at until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    void wait() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return open_; });
    }
    // Waits until the gate opens or `stop` says so; true when it opened.
    template <typename Stop>
    bool wait_unless(Stop stop) {
        std::unique_lock lock(mutex_);
        while (!open_) {
            if (stop()) return false;
            changed_.wait_for(lock, std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
};

}  // namespace loquanta::test
