#pragma once
// Global triggers on macOS: keyboard combos on the hot-key listener (not
// suppressed), one mouse button or the left+right chord on event taps (the
// trigger button withheld), and the backends over them.

#include "platform/macos/mac_bridge.hpp"
#include "platform/recorded_triggers.hpp"
#include "platform/trigger_backend.hpp"

#include <string>
#include <utility>
#include <vector>

namespace loquanta::platform::macos {

// "ctrl+shift+space" -> "<ctrl>+<shift>+<space>", "cmd+k" -> "<cmd>+k", "f9" -> "<f9>".
std::string listener_combo(const std::string& combo);

// One global trigger; null on failure (the reason is logged).
TriggerHandlePtr register_trigger(const MacBridgePtr& bridge, const std::string& trigger, TriggerCallback callback);

TriggerClassification mac_classify_trigger(std::string_view trigger);
std::vector<TriggerPreset> mac_presets();

// Hot keys and mouse triggers recorded until start(), each registered through
// register_trigger above.
class MacHotkeys : public RecordedHotkeys {
public:
    explicit MacHotkeys(MacBridgePtr bridge);
};

class MacMouse : public RecordedMouse {
public:
    explicit MacMouse(MacBridgePtr bridge);
};

class MacTriggers : public TriggerBackend {
public:
    explicit MacTriggers(MacBridgePtr bridge) : bridge_(std::move(bridge)) {}
    TriggerHandlePtr register_trigger(const std::string& trigger, TriggerCallback callback) override {
        return macos::register_trigger(bridge_, trigger, std::move(callback));
    }
    TriggerClassification classify(const std::string& trigger) const override { return mac_classify_trigger(trigger); }
    std::vector<TriggerPreset> presets() const override { return mac_presets(); }

private:
    MacBridgePtr bridge_;
};

}  // namespace loquanta::platform::macos
