#pragma once
// A uniform stop handle over one registered global trigger.

#include <memory>
#include <string>

namespace loquanta::platform {

class TriggerHandle {
public:
    virtual ~TriggerHandle() = default;

    // "keyboard", "mouse", "chord", or on Windows "taphold" (a keyboard tap/hold
    // registration); tap/hold chords and multi-chord hooks report "chord".
    virtual std::string kind() const = 0;
    // Removes the trigger. Never throws; afterwards the handle holds nothing and
    // a second call has no effect.
    virtual void stop() noexcept = 0;
};

using TriggerHandlePtr = std::unique_ptr<TriggerHandle>;

}  // namespace loquanta::platform
