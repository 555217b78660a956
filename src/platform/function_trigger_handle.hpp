#pragma once
// A TriggerHandle that runs a removal function once: what most backends need.

#include "platform/trigger_handle.hpp"

#include <functional>
#include <mutex>
#include <string>

namespace loquanta::platform {

class FunctionTriggerHandle : public TriggerHandle {
public:
    FunctionTriggerHandle(std::string kind, std::function<void()> remove);
    // Dropping the handle removes the trigger too, so no callback can outlive its owner.
    ~FunctionTriggerHandle() override;

    std::string kind() const override { return kind_; }
    void stop() noexcept override;

private:
    std::string kind_;
    std::mutex mutex_;
    std::function<void()> remove_;
};

}  // namespace loquanta::platform
