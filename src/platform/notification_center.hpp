#pragma once
// NotificationCenter: the one place that decides whether a notice reaches the
// desktop. At most one notice per cause is shown until the cause's text
// changes or the condition is cleared (the trigger armed again, the model
// loaded); the `notifications` setting, read live, turns them all off.
//
// Notices are shown on the center's own thread ("notifications"): a D-Bus
// call or a slow notification service never holds up the caller (the UI
// thread, an engine callback). The primary notifier is tried first, the
// fallback (the tray's balloon) when the primary reports nothing showed it.

#include "core/config.hpp"
#include "platform/notifier.hpp"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace loquanta::platform {

class NotificationCenter {
public:
    // `cfg` may be null (then notices are always on).
    NotificationCenter(core::ConfigPtr cfg, NotifierPtr primary, NotifierPtr fallback = nullptr);
    ~NotificationCenter();  // shows what is queued, then joins the thread
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Queues the notice unless the same cause already showed the same text
    // (or notices are turned off). True when it was queued.
    bool post(const Notice& notice);
    // The condition behind `cause` is over: its next notice is shown again.
    void clear(const std::string& cause);
    bool enabled() const;
    // Waits until everything queued so far was handed to a notifier (tests, shutdown).
    void flush();
    // Replaces the fallback (the tray's balloon exists only once the tray does).
    void set_fallback(NotifierPtr fallback);

private:
    void run();

    core::ConfigPtr cfg_;
    NotifierPtr primary_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    NotifierPtr fallback_;
    std::map<std::string, std::string, std::less<>> last_;  // cause -> text last queued
    std::deque<Notice> queue_;
    bool busy_ = false;
    bool closing_ = false;
    std::thread thread_;  // last: started once everything above exists
};

}  // namespace loquanta::platform
