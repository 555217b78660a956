#pragma once
// Per-user, per-data-folder locks that tell the copies of the program apart:
// "background-runtime.lock" while a background runtime runs, "window.lock"
// while a window is open. Advisory file locks in the data directory, dropped
// by the system when the process ends, however it ends. Only one copy may
// hold the trigger: two would paste every transcript twice.

#include <string_view>

namespace loquanta::core {

inline constexpr std::string_view BACKGROUND_RUNTIME_LOCK = "background-runtime.lock";
inline constexpr std::string_view WINDOW_LOCK = "window.lock";

// True when this process now holds the lock (until it ends), or already did.
// A lock that cannot be set up (no data directory) never blocks a start.
bool hold_instance_lock(std::string_view name);

// Another process holds the lock. Never asks about a lock this process
// holds itself (the answer would be true).
bool instance_lock_held_elsewhere(std::string_view name);

}  // namespace loquanta::core
