#pragma once
// The freedesktop Notifications service (org.freedesktop.Notifications on
// the session bus), reached with GDBus so that the engine side and the
// background runtime need no widget toolkit to notify.

#include "platform/notifier.hpp"

#include <map>
#include <mutex>
#include <string>

namespace loquanta::platform::linux_common {

class FreedesktopNotifier : public Notifier {
public:
    // `app_name` is what the desktop shows as the sender; `icon` a theme
    // icon name or a file path (may be empty).
    FreedesktopNotifier(std::string app_name, std::string icon);
    // One Notify call with a short time-out; false when the session bus or
    // the service does not answer.
    bool show(const Notice& notice) override;

private:
    std::string app_name_;
    std::string icon_;
    std::mutex lock_;
    std::map<std::string, unsigned, std::less<>> shown_;  // cause -> id of its bubble, replaced by the next
};

}  // namespace loquanta::platform::linux_common
