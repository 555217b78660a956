#include "platform/linux_common/linux_permissions.hpp"

#include "core/logging.hpp"
#include "platform/linux_common/environment_probes.hpp"

namespace loquanta::platform::linux_common {

namespace {

bool flag(const util::Json& map, std::string_view key) { return util::get_bool(map, key).value_or(false); }

}  // namespace

util::Json LinuxPermissions::diagnostics() {
    util::Json map = base_diagnostics(env_);
    map["can_paste"] = false;
    return map;
}

PermissionMap LinuxPermissions::check() {
    const util::Json diag = diagnostics();
    return {
        {"input_monitoring", flag(diag, "input_readable")},
        {"accessibility", flag(diag, "can_paste")},
        {"mic", true},
        {"input_readable", flag(diag, "input_readable")},
        {"in_input_group", flag(diag, "in_input_group")},
        {"uinput_accessible", flag(diag, "uinput_accessible")},
        {"ydotoold_running", flag(diag, "ydotoold_running")},
    };
}

void LinuxPermissions::request(const std::string& name) {
    core::get_logger("parlino.platform.linux")
        .info("Linux permission %r must be granted manually; see diagnostics for the exact command.", name);
}

bool LinuxPermissions::all_ok() {
    const util::Json diag = diagnostics();
    return flag(diag, "input_readable") && flag(diag, "can_paste");
}

}  // namespace loquanta::platform::linux_common
