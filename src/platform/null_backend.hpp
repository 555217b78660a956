#pragma once
// The backend of a platform whose services are not built into this program:
// triggers never register (null handles, logged), clipboard writes and the
// paste chord fail with an error instead of pretending to succeed, and the
// trigger picker still gets the platform's labels, warnings and presets.

#include "platform/backend_module.hpp"

#include <memory>
#include <string>

namespace loquanta::platform {

BackendModulePtr make_null_backend(const std::string& platform_id);

}  // namespace loquanta::platform
