#pragma once
// Live trigger capture for the trigger picker: the recorder mouse hook and a
// keyboard read on the "trigrec-kb" thread. The first press found is handed
// to `detect`, after which capture stops; stopping with nothing pressed ends
// the blocked keyboard read with a synthetic Shift tap whose name is dropped.

#include "platform/windows/keyboard_facility.hpp"
#include "platform/windows/mouse_hooks.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace loquanta::platform::windows {

class TriggerCapture {
public:
    // `detect` returns false when a detection was already reported.
    TriggerCapture(KeyboardFacility& keyboard, std::function<bool(const std::string& trigger)> detect);
    ~TriggerCapture();
    TriggerCapture(const TriggerCapture&) = delete;
    TriggerCapture& operator=(const TriggerCapture&) = delete;

    void start();
    // Acts once; safe from the hook thread and the keyboard thread.
    void stop();

private:
    void found(const std::string& trigger);

    KeyboardFacility& keyboard_;
    std::function<bool(const std::string&)> detect_;
    std::unique_ptr<RecorderMouseHook> mouse_;
    std::thread reader_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> reading_{false};
};

}  // namespace loquanta::platform::windows
