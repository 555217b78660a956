#pragma once
// Where the Linux input layer looks for the system: the device nodes under
// dev/input, dev/uinput, proc, sys, run and tmp are all read below one root
// folder ("/" in the product; tests point it at a fake tree), and the evdev
// library is loaded by its shared-object name at first use.
//
// A whole program can be pointed at a fake tree through the environment
// variable LOQUANTA_INPUT_ROOT: our test machines have no input devices, so
// the end-to-end tests run the real executables on named pipes.

#include <filesystem>
#include <string>
#include <string_view>

namespace loquanta::platform::linux_common {

struct InputEnvironment {
    // The system root. At "/" the user and group names come from the
    // system's account databases; under any other root from etc/passwd and
    // etc/group below it.
    std::filesystem::path root = "/";
    // The evdev library, loaded with dlopen when first needed.
    std::string evdev_library = "libevdev.so.2";

    // An absolute system path ("/dev/input") below the root.
    std::filesystem::path under_root(std::string_view absolute) const {
        std::string_view rel = absolute;
        while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
        return rel.empty() ? root : root / std::filesystem::path(rel);
    }
    bool is_system_root() const { return root == "/"; }

    // The environment of this process: "/" unless LOQUANTA_INPUT_ROOT names
    // an absolute folder.
    static InputEnvironment from_process();
};

}  // namespace loquanta::platform::linux_common
