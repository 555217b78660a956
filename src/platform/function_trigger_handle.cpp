#include "platform/function_trigger_handle.hpp"

#include "core/logging.hpp"

namespace loquanta::platform {

FunctionTriggerHandle::FunctionTriggerHandle(std::string kind, std::function<void()> remove)
    : kind_(std::move(kind)), remove_(std::move(remove)) {}

FunctionTriggerHandle::~FunctionTriggerHandle() { stop(); }

void FunctionTriggerHandle::stop() noexcept {
    std::function<void()> remove;
    {
        std::lock_guard lock(mutex_);
        remove.swap(remove_);
    }
    if (!remove) return;
    try {
        remove();
    } catch (...) {
        try {
            core::get_logger("parlino.platform").debug("trigger handle stop failed: %s",
                core::Logger::describe_exception(std::current_exception()));
        } catch (...) {
        }
    }
}

}  // namespace loquanta::platform
