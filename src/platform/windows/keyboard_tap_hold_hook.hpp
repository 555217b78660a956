#pragma once
// Keyboard tap/hold on the keyboard facility: the combo's press starts a
// watcher thread ("kbd-taphold") that polls the keys until they are released.

#include "platform/input_logic/keyboard_tap_hold.hpp"
#include "platform/windows/keyboard_facility.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace loquanta::platform::windows {

class KeyboardTapHold {
public:
    KeyboardTapHold(KeyboardFacility& facility, std::string combo, TriggerCallback on_tap,
                    TriggerCallback on_hold_start, TriggerCallback on_hold_end, std::optional<double> hold_seconds);
    ~KeyboardTapHold();
    KeyboardTapHold(const KeyboardTapHold&) = delete;
    KeyboardTapHold& operator=(const KeyboardTapHold&) = delete;

    // Adds the combo with suppression, or (with a warning) without when that
    // is refused; throws when both are refused.
    void start();
    // Removes the hot key; a watch under way ends at once with its hold end
    // (or tap).
    void stop();
    double hold_seconds() const { return logic_.hold_seconds(); }

private:
    void on_press();

    KeyboardFacility& facility_;
    std::string combo_;
    std::vector<std::string> key_names_;
    KeyboardTapHoldLogic logic_;
    std::mutex mutex_;
    std::optional<KeyboardFacility::HotkeyId> hotkey_;
    std::thread watcher_;
    std::atomic<bool> stopping_{false};
};

}  // namespace loquanta::platform::windows
