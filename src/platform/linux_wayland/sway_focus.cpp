#include "platform/linux_wayland/sway_focus.hpp"

#include "core/logging.hpp"
#include "platform/linux_common/environment_probes.hpp"
#include "platform/linux_common/tool_runner.hpp"
#include "util/process.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace loquanta::platform::linux_wayland {

namespace {

constexpr double SWAYMSG_TIMEOUT_S = 1.0;


const util::Json* find_focused(const util::Json& node, int depth) {
    if (!node.is_object() || depth > 64) return nullptr;
    if (util::get_bool(node, "focused").value_or(false)) return &node;
    for (const char* key : {"nodes", "floating_nodes"}) {
        const util::Json* children = util::find_member(node, key);
        if (!children || !children->is_array()) continue;
        for (const auto& child : *children)
            if (const util::Json* hit = find_focused(child, depth + 1)) return hit;
    }
    return nullptr;
}

// sway's socket: SWAYSOCK, or the one sway made in the runtime folder.
std::optional<std::string> sway_socket() {
    if (const char* set = std::getenv("SWAYSOCK"); set && *set) return std::string(set);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(runtime, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("sway-ipc.", 0) == 0 && name.size() > 5 && name.substr(name.size() - 5) == ".sock")
            return entry.path().string();
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> FocusedApp::names() const {
    std::vector<std::string> out;
    for (const auto* name : {&app_id, &instance, &exe})
        if (!name->empty()) out.push_back(*name);
    return out;
}

std::optional<FocusedApp> focused_in_tree(const util::Json& tree) {
    const util::Json* node = find_focused(tree, 0);
    if (!node) return std::nullopt;
    // Workspaces and outputs take the focus too; only windows have a pid.
    const auto pid = util::get_number(*node, "pid");
    if (!pid) return std::nullopt;
    FocusedApp app;
    app.pid = static_cast<long>(*pid);
    app.app_id = util::get_string(*node, "app_id").value_or("");
    if (const util::Json* props = util::find_member(*node, "window_properties"); props && props->is_object()) {
        if (app.app_id.empty()) app.app_id = util::get_string(*props, "class").value_or("");
        app.instance = util::get_string(*props, "instance").value_or("");
    }
    app.exe = linux_common::executable_name_of(app.pid);
    return app;
}

std::optional<FocusedApp> sway_focused_app() {
    if (!linux_common::tool_present("swaymsg")) return std::nullopt;
    const auto socket = sway_socket();
    if (!socket) return std::nullopt;
    const auto result = linux_common::run_tool(core::get_logger("parlino.platform.linux_wayland"),
                                               {"swaymsg", "-s", *socket, "-t", "get_tree", "-r"}, std::nullopt,
                                               SWAYMSG_TIMEOUT_S);
    if (!result.ok()) return std::nullopt;
    const auto parsed = util::parse_json(result.output);
    if (!parsed.value) return std::nullopt;
    return focused_in_tree(*parsed.value);
}

}  // namespace loquanta::platform::linux_wayland
