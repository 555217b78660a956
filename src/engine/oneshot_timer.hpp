#pragma once
// A one-shot timer on its own named thread: after `seconds` it runs the
// action once, unless cancelled first. Cancelling wakes the wait at once and
// joins the thread, so the action never runs after cancel() returns (unless
// it was already running, in which case cancel() waits for it).

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace loquanta::engine {

class OneShotTimer {
public:
    OneShotTimer(std::string thread_name, double seconds, std::function<void()> action);
    ~OneShotTimer();  // cancels
    OneShotTimer(const OneShotTimer&) = delete;
    OneShotTimer& operator=(const OneShotTimer&) = delete;

    // Safe from any thread, also from the action itself (which then is not joined).
    void cancel();

private:
    void run(std::string thread_name, double seconds);

    std::function<void()> action_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    std::thread thread_;
};

}  // namespace loquanta::engine
