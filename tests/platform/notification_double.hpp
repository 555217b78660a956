#pragma once
// A small notification service of our own for tests: it owns the name
// org.freedesktop.Notifications on the session bus, answers Notify (and the
// two informational calls) as the documented interface says, and records
// every Notify it received. Its GDBus main loop runs on its own thread.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace loquanta::test {

struct ReceivedNotice {
    std::string app_name;
    std::uint32_t replaces_id = 0;
    std::string summary;
    std::string body;
    std::uint32_t id = 0;  // the id the double answered with
};

class NotificationDouble {
public:
    NotificationDouble();   // connects to the session bus and claims the name
    ~NotificationDouble();  // releases the name and joins its thread
    NotificationDouble(const NotificationDouble&) = delete;
    NotificationDouble& operator=(const NotificationDouble&) = delete;

    bool ready() const { return ready_; }  // the name is ours
    std::string error() const { return error_; }
    std::vector<ReceivedNotice> received();
    // Waits until at least `count` notices arrived (at most `limit_ms`).
    bool wait_for(std::size_t count, int limit_ms = 3000);

    struct Impl;

private:
    Impl* impl_;
    bool ready_ = false;
    std::string error_;
};

}  // namespace loquanta::test
