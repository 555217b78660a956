#pragma once
// Only one background runtime per user: two would both answer the trigger
// and paste every transcript twice.

namespace loquanta::app {

// True when this process is now the only background runtime of this user.
// The guard is held until the process ends. A guard that cannot be set up
// never blocks a start.
bool acquire_single_instance();

}  // namespace loquanta::app
