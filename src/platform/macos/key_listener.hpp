#pragma once
// Global keyboard listening on macOS, built on a passive Quartz event tap on
// key events (it needs the Input Monitoring permission and never changes or
// drops a key): the hot-key listener behind keyboard triggers and the key
// listener behind trigger capture.

#include "platform/macos/event_tap.hpp"
#include "platform/macos/key_codes.hpp"
#include "platform/trigger_callback.hpp"

#include <functional>
#include <optional>
#include <set>
#include <string>

namespace loquanta::platform::macos {

// One key as the listener reports it: a modifier key (either side), or a key
// named by its character, lower-cased, or, for a key without one, by its name
// ("f9", "space").
struct KeyEvent {
    std::optional<Modifier> modifier;
    std::string name;
    std::uint16_t key_code = 0;
    std::uint64_t flags = 0;  // the modifier flags held with the key
};

// Press and release handlers; a press handler returns false to end the listener.
class KeyListener : public EventTap {
public:
    using PressHandler = std::function<bool(const KeyEvent&)>;
    using ReleaseHandler = std::function<void(const KeyEvent&)>;

    KeyListener(MacBridgePtr bridge, PressHandler on_press, ReleaseHandler on_release, std::string class_name);
    ~KeyListener() override { stop(); }

protected:
    TapVerdict on_event(std::uint32_t type, CFRef event) override;

private:
    PressHandler on_press_;
    ReleaseHandler on_release_;
};

// A combo in the listener's syntax: "<ctrl>+<shift>+<space>", "<cmd>+k", "<f9>".
struct ListenerCombo {
    std::uint64_t flags = 0;  // the modifiers that must be held, no others
    std::string key;          // the key's name or character; empty: modifiers only

    static ListenerCombo parse(const std::string& combo);
    bool matches(const KeyEvent& pressed) const;
};

// One combo on its own listener; the callback fires on the listener's thread
// when the combo is pressed (not on key repeat). The combo reaches the
// focused application as well.
class HotKeyListener {
public:
    HotKeyListener(MacBridgePtr bridge, const std::string& listener_combo, TriggerCallback callback);
    void start() { listener_.start(); }
    void stop() noexcept { listener_.stop(); }

private:
    ListenerCombo combo_;
    TriggerCallback callback_;
    KeyListener listener_;
};

}  // namespace loquanta::platform::macos
