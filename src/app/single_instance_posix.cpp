#include "app/single_instance.hpp"

#include "core/instance_lock.hpp"

namespace loquanta::app {

bool acquire_single_instance() { return core::hold_instance_lock(core::BACKGROUND_RUNTIME_LOCK); }

}  // namespace loquanta::app
