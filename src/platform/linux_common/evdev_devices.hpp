#pragma once
// The event device nodes under dev/input: listing them, opening the ones that
// have keys or buttons, and asking a device which keys are down.
//
// A device's capabilities come from the kernel (EVIOCGBIT) and, when the node
// does not answer that (not an evdev node), from its sysfs description
// sys/class/input/<node>/device/capabilities/ev; tests build fake trees of
// named pipes with such descriptions.

#include "platform/linux_common/input_environment.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace loquanta::platform::linux_common {

struct NodeListing {
    std::vector<std::filesystem::path> nodes;  // dev/input/event*, sorted by name
    std::string error;                         // why dev/input could not be listed
    bool ok() const { return error.empty(); }
};

NodeListing list_event_nodes(const InputEnvironment& env);

// True for "event0", "event12": the names of event device nodes.
bool is_event_node_name(const std::string& name);

struct OpenedNode {
    int fd = -1;        // open, non-blocking, close-on-exec; -1 when not kept
    std::string error;  // why it could not be opened (empty when it was, or had no keys)
};

// Opens a node and keeps it when its capabilities include EV_KEY; otherwise
// closes it again.
OpenedNode open_key_device(const InputEnvironment& env, const std::filesystem::path& node);

// The codes of the keys and buttons the device reports as down now
// (EVIOCGKEY); nothing when the descriptor is not an evdev device.
std::optional<std::vector<int>> pressed_keys(int fd);

}  // namespace loquanta::platform::linux_common
