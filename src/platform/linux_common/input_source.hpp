#pragma once
// A source of key and button events for the input listener other than the
// evdev device nodes: the X server, for users who may not read /dev/input.
// Events come as kernel key codes (KEY_F9, BTN_SIDE) with the kernel's values
// (1 press, 0 release, 2 autorepeat), so the listener matches them exactly as
// it matches a device's.

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace loquanta::platform::linux_common {

struct KeyEvent {
    int code = 0;
    int value = 0;
};

class InputSource {
public:
    virtual ~InputSource() = default;
    // What the events come from, for the log ("the X server (XInput2)").
    virtual std::string name() const = 0;
    // A descriptor that becomes readable when events may be pending.
    virtual int fd() const = 0;
    // Appends every pending event; false when the source is gone for good.
    // Called on the listener thread only.
    virtual bool read(std::vector<KeyEvent>& out) = 0;
};

// Opens a source, or gives null with `reason` saying why it cannot.
using InputSourceFactory = std::function<std::unique_ptr<InputSource>(std::string& reason)>;

}  // namespace loquanta::platform::linux_common
