#pragma once
// Desktop notifications: what a user working in another program must learn
// (the trigger cannot be armed, the microphone is gone, a paste could not be
// delivered, ...). A Notifier is one way of showing a notice; the
// NotificationCenter decides whether a notice is shown at all.

#include <memory>
#include <string>

namespace loquanta::platform {

struct Notice {
    std::string cause;  // what the notice is about: "trigger", "microphone", "model", "paste", "download", ...
    std::string title;
    std::string body;
};

class Notifier {
public:
    virtual ~Notifier() = default;
    // Shows the notice; false when nothing could show it (no notification
    // service answers), so the caller can try another way. Never throws.
    // A notice of the same cause replaces the one shown before, where the
    // desktop allows it.
    virtual bool show(const Notice& notice) = 0;
};

using NotifierPtr = std::shared_ptr<Notifier>;

// The desktop's notification service (on Linux the freedesktop
// Notifications interface on the session bus); null where there is none.
NotifierPtr make_desktop_notifier();

}  // namespace loquanta::platform
