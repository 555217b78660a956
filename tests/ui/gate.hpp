#pragma once
// A latch that scripted services' workers wait at, so that a test decides
// when background work may go on.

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

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = true;
};

}  // namespace loquanta::test
