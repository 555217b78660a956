#pragma once
// The Windows backend module: the Win32 clipboard with Ctrl+V, SendInput
// typing, and triggers on the keyboard facility and low-level mouse hooks.

#include "platform/backend_module.hpp"

namespace loquanta::platform::windows {

BackendModulePtr make_windows_backend();

}  // namespace loquanta::platform::windows
