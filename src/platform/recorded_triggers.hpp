#pragma once
// The HotkeyBackend and MouseBackend of the backends whose registrations do
// not need the caller's release callback (Windows, macOS): entries are
// recorded until start(), which registers each through the backend's own
// function and keeps the handles of the ones that worked; stop() removes
// them and keeps the entries, so start() may install them again.

#include "platform/hotkey_backend.hpp"
#include "platform/mouse_backend.hpp"
#include "platform/trigger_handle.hpp"
#include "platform/trigger_string.hpp"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace loquanta::platform {

using RegisterTrigger = std::function<TriggerHandlePtr(const std::string& trigger, TriggerCallback callback)>;

class RecordedTriggers {
public:
    explicit RecordedTriggers(RegisterTrigger register_trigger) : register_(std::move(register_trigger)) {}
    void add(std::string trigger, TriggerCallback callback) {
        entries_.emplace_back(std::move(trigger), std::move(callback));
    }
    void start() {
        for (const auto& [trigger, callback] : entries_) {
            if (auto handle = register_(trigger, callback)) handles_.push_back(std::move(handle));
        }
    }
    void stop() {
        for (auto& handle : handles_) handle->stop();
        handles_.clear();
    }

private:
    RegisterTrigger register_;
    std::vector<std::pair<std::string, TriggerCallback>> entries_;
    std::vector<TriggerHandlePtr> handles_;
};

// Keyboard combos; the release callback is dropped (no hold mode).
class RecordedHotkeys : public HotkeyBackend {
public:
    explicit RecordedHotkeys(RegisterTrigger register_trigger) : triggers_(std::move(register_trigger)) {}
    ~RecordedHotkeys() override { stop(); }
    void register_combo(const std::string& combo, TriggerCallback on_press, TriggerCallback) override {
        triggers_.add(combo, std::move(on_press));
    }
    void start() override { triggers_.start(); }
    void stop() override { triggers_.stop(); }
    bool supports_hold_mode() const override { return false; }

private:
    RecordedTriggers triggers_;
};

// Mouse buttons and chords, side buttons included; "mouse:" is prefixed when missing.
class RecordedMouse : public MouseBackend {
public:
    explicit RecordedMouse(RegisterTrigger register_trigger) : triggers_(std::move(register_trigger)) {}
    ~RecordedMouse() override { stop(); }
    bool supports_side_buttons() const override { return true; }
    void register_button(const std::string& button, TriggerCallback on_press, TriggerCallback) override {
        triggers_.add(is_mouse_trigger(button) ? button : "mouse:" + button, std::move(on_press));
    }
    void start() override { triggers_.start(); }
    void stop() override { triggers_.stop(); }

private:
    RecordedTriggers triggers_;
};

}  // namespace loquanta::platform
