#include "core/instance_lock.hpp"

namespace loquanta::core {

// On Windows the background runtime's named mutex keeps it single, and no
// window runs beside it: nothing else is locked here.
bool hold_instance_lock(std::string_view) { return true; }

bool instance_lock_held_elsewhere(std::string_view) { return false; }

}  // namespace loquanta::core
