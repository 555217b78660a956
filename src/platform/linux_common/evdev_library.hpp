#pragma once
// The kernel's table of input event code names ("KEY_F9" <-> 67), from the
// evdev library. The library is loaded at its first use, never when the
// program starts, so the program runs on a machine without it; a missing
// library shows up as a null result here and a logged error at the caller.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace loquanta::platform::linux_common {

class EvdevLibrary {
public:
    // The library by its shared-object name, loaded once per name and kept for
    // the life of the process; null when it cannot be loaded.
    static std::shared_ptr<const EvdevLibrary> load(const std::string& soname);

    // The number of a key or button code name ("KEY_SPACE", "BTN_SIDE").
    std::optional<int> key_code(std::string_view name) const;
    // The kernel's name of a key or button code, if it has one.
    std::optional<std::string> key_name(int code) const;

    using FromName = int (*)(unsigned int, const char*);
    using GetName = const char* (*)(unsigned int, unsigned int);
    // The library stays loaded for the life of the process.
    EvdevLibrary(FromName from_name, GetName get_name) : from_name_(from_name), get_name_(get_name) {}

private:
    FromName from_name_;
    GetName get_name_;
};

// The default evdev library can be loaded.
bool evdev_available(const std::string& soname = "libevdev.so.2");

}  // namespace loquanta::platform::linux_common
