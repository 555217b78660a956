#pragma once
// Trigger capture for the trigger picker on macOS: a mouse tap that reports
// (and withholds) the first trigger-capable click, and a key listener that
// reports the first key pressed with the modifiers held ("cmd+shift+k").

#include "platform/macos/mac_bridge.hpp"
#include "platform/trigger_recorder.hpp"

#include <memory>
#include <mutex>

namespace loquanta::platform::macos {

class KeyListener;
class RecorderMouseTap;

class MacTriggerRecorder : public TriggerRecorder {
public:
    MacTriggerRecorder(MacBridgePtr bridge, DetectCallback on_detect, StatusCallback on_status);
    ~MacTriggerRecorder() override;

    void start() override;
    void stop() override;

private:
    bool report(const std::string& trigger);

    MacBridgePtr bridge_;
    RecorderReporter reporter_;
    std::mutex mutex_;
    std::unique_ptr<RecorderMouseTap> mouse_;
    std::unique_ptr<KeyListener> keys_;
    bool stopped_ = false;
};

}  // namespace loquanta::platform::macos
