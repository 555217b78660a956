#pragma once
// What the Linux session allows the input layer and the paste tools: the
// user's groups, readable event nodes, a writable /dev/uinput, the ydotoold
// daemon, tools on PATH; and the base diagnostics map that the X11 and
// Wayland backends extend. Everything is computed afresh on every call.

#include "platform/linux_common/input_environment.hpp"
#include "util/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace loquanta::platform::linux_common {

// The user's name from the password database entry of the process's user id;
// else USER, else LOGNAME, else "?".
std::string current_user_name(const InputEnvironment& env);
// Names of every group listing the user as a member, plus the user's primary
// group; sorted, without repeats. Lookup failures leave groups out.
std::vector<std::string> user_groups(const InputEnvironment& env);
bool in_input_group(const InputEnvironment& env);
// At least one dev/input/event* node is readable by this process.
bool input_devices_readable(const InputEnvironment& env);
// dev/uinput exists and this process may write it.
bool uinput_accessible(const InputEnvironment& env);
// The ydotoold daemon looks reachable: the socket named by YDOTOOL_SOCKET,
// run/user/<uid>/.ydotool_socket or tmp/.ydotool_socket exists, or a process
// in proc is called "ydotoold".
bool ydotoold_running(const InputEnvironment& env);
// An executable of that name is on PATH.
bool tool_present(const std::string& name);
// The file name of a process's executable (its comm when the link cannot be
// read); "" for no such process.
std::string executable_name_of(long pid);

// {"session", "evdev_installed", "input_readable", "in_input_group",
//  "user_groups", "uinput_accessible", "ydotoold_running", "input_hint"}
util::Json base_diagnostics(const InputEnvironment& env);

// When no event node can be read: what the user must do, with the usermod
// command for their account ("input_hint" of the diagnostics).
std::optional<std::string> input_access_hint(const InputEnvironment& env);

}  // namespace loquanta::platform::linux_common
