#pragma once
// The global keyboard-hook facility the Windows triggers and the paste
// fall-back rely on. Combos are key names joined by "+" ("ctrl+shift+space").

#include "platform/trigger_callback.hpp"

#include <cstdint>
#include <string>

namespace loquanta::platform::windows {

class KeyboardFacility {
public:
    using HotkeyId = std::uint64_t;

    virtual ~KeyboardFacility() = default;

    // The callback fires on the facility's own thread when the combo goes
    // down. With suppress the combo does not reach other applications. Throws
    // std::runtime_error with the reason when the combo cannot be added.
    virtual HotkeyId add_hotkey(const std::string& combo, TriggerCallback callback, bool suppress) = 0;
    virtual void remove_hotkey(HotkeyId id) = 0;
    // True while the named key is physically down, also while it is suppressed.
    virtual bool is_pressed(const std::string& key) = 0;
    // Blocks until the user presses a combination; its name in combo syntax.
    // Blocks until the user presses a combination, or presses and releases a
    // modifier alone; its name in combo syntax ("ctrl+f9", "shift").
    virtual std::string read_hotkey() = 0;
    // Injects a tap of the key or combo.
    virtual void press_and_release(const std::string& combo) = 0;
    // Injects the release of a key.
    virtual void release(const std::string& key) = 0;
    // Injects the combo (press and release).
    virtual void send(const std::string& combo) = 0;
};

}  // namespace loquanta::platform::windows
