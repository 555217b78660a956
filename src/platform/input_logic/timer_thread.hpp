#pragma once
// The one-shot timers of a chord hook on one background thread. Cancelling
// never waits for the thread, so it is safe under the hook's lock; an expiry
// is delivered without the timer's own lock held, and the machine drops it
// when it has gone stale. Only stop() (and the destructor) join the thread:
// never call them while holding the machine's lock.

#include "platform/input_logic/chord_port.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace loquanta::platform {

class TimerThread {
public:
    using Expire = std::function<void(ChordTimer timer, std::uint64_t token)>;

    explicit TimerThread(Expire expire);
    ~TimerThread();
    TimerThread(const TimerThread&) = delete;
    TimerThread& operator=(const TimerThread&) = delete;

    void arm(ChordTimer timer, double seconds, std::uint64_t token);
    void cancel(ChordTimer timer);
    void stop();

private:
    struct Armed {
        std::chrono::steady_clock::time_point deadline;
        std::uint64_t token;
    };
    void run();

    Expire expire_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<ChordTimer, Armed> armed_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace loquanta::platform
