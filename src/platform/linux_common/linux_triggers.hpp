#pragma once
// Linux triggers on the evdev listener: one-trigger registration with its
// handle, the classification and preset tables, and the implementations of
// TriggerBackend, HotkeyBackend and MouseBackend. Nothing is suppressed: the
// trigger also reaches the focused application.

#include "platform/hotkey_backend.hpp"
#include "platform/linux_common/evdev_listener.hpp"
#include "platform/mouse_backend.hpp"
#include "platform/trigger_backend.hpp"
#include "platform/trigger_handle.hpp"
#include "platform/trigger_string.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::platform::linux_common {

// Parses the trigger and registers it on the listener with `callback` as its
// press callback. The handle's kind is "keyboard", "mouse" or "chord";
// stopping it removes the registration. Null (with the reason logged) for an
// invalid trigger or when the listener cannot take it. Never throws.
TriggerHandlePtr register_trigger(const std::shared_ptr<EvdevListener>& listener, const std::string& trigger,
                                  TriggerCallback callback);

// The Linux classification and presets.
TriggerClassification classify_trigger(std::string_view trigger);
std::vector<TriggerPreset> PRESETS();

class LinuxTriggers : public TriggerBackend {
public:
    explicit LinuxTriggers(std::shared_ptr<EvdevListener> listener) : listener_(std::move(listener)) {}
    TriggerHandlePtr register_trigger(const std::string& trigger, TriggerCallback callback) override;
    TriggerClassification classify(const std::string& trigger) const override;
    std::vector<TriggerPreset> presets() const override;

private:
    std::shared_ptr<EvdevListener> listener_;
};

// Keyboard combos with press and real-release callbacks (push-to-talk works).
class LinuxHotkeys : public HotkeyBackend {
public:
    explicit LinuxHotkeys(std::shared_ptr<EvdevListener> listener) : listener_(std::move(listener)) {}
    ~LinuxHotkeys() override { stop(); }
    void register_combo(const std::string& combo, TriggerCallback on_press, TriggerCallback on_release = {}) override;
    // Adds every recorded keyboard combo; others are skipped with a warning.
    void start() override;
    // Removes what start added; the recorded combos stay for the next start.
    void stop() override;
    bool supports_hold_mode() const override { return true; }

private:
    struct Recorded {
        std::string combo;
        TriggerCallback on_press, on_release;
    };
    std::shared_ptr<EvdevListener> listener_;
    std::mutex lock_;
    std::vector<Recorded> recorded_;
    std::vector<TriggerHandlePtr> handles_;
};

// Mouse buttons middle/x1/x2 (press and release) and the left+right chord
// (press only). Side buttons are detected, not suppressed.
class LinuxMouse : public MouseBackend {
public:
    explicit LinuxMouse(std::shared_ptr<EvdevListener> listener) : listener_(std::move(listener)) {}
    ~LinuxMouse() override { stop(); }
    bool supports_side_buttons() const override { return true; }
    void register_button(const std::string& button, TriggerCallback on_press, TriggerCallback on_release = {}) override;
    void start() override;
    void stop() override;

private:
    struct Recorded {
        std::string button;
        TriggerCallback on_press, on_release;
    };
    std::shared_ptr<EvdevListener> listener_;
    std::mutex lock_;
    std::vector<Recorded> recorded_;
    std::vector<TriggerHandlePtr> handles_;
};

}  // namespace loquanta::platform::linux_common
