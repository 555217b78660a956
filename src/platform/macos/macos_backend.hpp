#pragma once
// The macOS backend module: the general pasteboard with Cmd+V posted as
// Quartz events, hot keys and mouse event taps, the privacy permissions, and
// trigger capture, all through the framework bridge. No typer, tap/hold or
// multi-chord registration exists on macOS.

#include "platform/backend_module.hpp"
#include "platform/macos/mac_bridge.hpp"

namespace loquanta::platform::macos {

// Over the real framework bridge, or a given one (tests hand in a double).
BackendModulePtr make_macos_backend(MacBridgePtr bridge = system_bridge());

}  // namespace loquanta::platform::macos
