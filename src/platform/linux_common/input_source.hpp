#pragma once
// A source of key and button events for the input listener other than the
// evdev device nodes: the X server, for users who may not read /dev/input.
// Events come as kernel key codes (KEY_F9, BTN_SIDE) with the kernel's values
// (1 press, 0 release, 2 autorepeat), so the listener matches them exactly as
// it matches a device's.

#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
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

// Keyboard combos that the desktop itself arms (the GlobalShortcuts portal),
// for when no key can be read at all: the desktop reports when a combo goes
// down and up, not its keys. Mouse triggers cannot be served this way.
class ShortcutService {
public:
    virtual ~ShortcutService() = default;
    // What serves the combos, for the log ("the desktop's GlobalShortcuts portal").
    virtual std::string name() const = 0;
    // Binds a combo of tokens ("ctrl", "shift", "space"); the callbacks run on
    // the service's thread. Null, with `reason`, when the desktop refused it.
    virtual std::optional<std::uint64_t> bind(const std::vector<std::string>& keys, std::function<void()> on_press,
                                              std::function<void()> on_release, std::string& reason) = 0;
    // Releases a binding; when it returns, its callbacks are not running and
    // will not run again (unless called from one of them).
    virtual void unbind(std::uint64_t id) = 0;
};

using ShortcutServiceFactory = std::function<std::shared_ptr<ShortcutService>(std::string& reason)>;

}  // namespace loquanta::platform::linux_common
