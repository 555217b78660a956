#pragma once
// Global triggers on macOS: keyboard combos on the hot-key listener (not
// suppressed), one mouse button or the left+right chord on event taps (the
// trigger button withheld), and the HotkeyBackend, MouseBackend and
// TriggerBackend over them.

#include "platform/hotkey_backend.hpp"
#include "platform/macos/mac_bridge.hpp"
#include "platform/mouse_backend.hpp"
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

// Records entries until start(), which registers each and keeps the handles
// of the ones that worked; stop() removes them and keeps the entries.
class MacRecordedTriggers {
public:
    explicit MacRecordedTriggers(MacBridgePtr bridge) : bridge_(std::move(bridge)) {}
    void add(std::string trigger, TriggerCallback callback) { entries_.emplace_back(std::move(trigger), std::move(callback)); }
    void start();
    void stop();

private:
    MacBridgePtr bridge_;
    std::vector<std::pair<std::string, TriggerCallback>> entries_;
    std::vector<TriggerHandlePtr> handles_;
};

class MacHotkeys : public HotkeyBackend {
public:
    explicit MacHotkeys(MacBridgePtr bridge) : triggers_(std::move(bridge)) {}
    ~MacHotkeys() override { stop(); }
    // on_release is dropped: the listener reports presses only.
    void register_combo(const std::string& combo, TriggerCallback on_press, TriggerCallback) override {
        triggers_.add(combo, std::move(on_press));
    }
    void start() override { triggers_.start(); }
    void stop() override { triggers_.stop(); }
    bool supports_hold_mode() const override { return false; }

private:
    MacRecordedTriggers triggers_;
};

class MacMouse : public MouseBackend {
public:
    explicit MacMouse(MacBridgePtr bridge) : triggers_(std::move(bridge)) {}
    ~MacMouse() override { stop(); }
    bool supports_side_buttons() const override { return true; }
    void register_button(const std::string& button, TriggerCallback on_press, TriggerCallback) override;
    void start() override { triggers_.start(); }
    void stop() override { triggers_.stop(); }

private:
    MacRecordedTriggers triggers_;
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
