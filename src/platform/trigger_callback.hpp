#pragma once
// The callback a platform listener fires for a trigger. It runs on the
// listener's own thread and must return at once.

#include <functional>

namespace loquanta::platform {

using TriggerCallback = std::function<void()>;

}  // namespace loquanta::platform
