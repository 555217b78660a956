#include "platform/macos/key_listener.hpp"

#include "core/logging.hpp"
#include "util/text.hpp"

#include <utility>

namespace loquanta::platform::macos {

namespace {

core::Logger mac_log() { return core::get_logger("parlino.platform.macos"); }

constexpr std::uint64_t MODIFIER_FLAGS =
    quartz::FLAG_COMMAND | quartz::FLAG_CONTROL | quartz::FLAG_ALTERNATE | quartz::FLAG_SHIFT;

const TapMessages KEY_TAP_MESSAGES = {
    "mackeytap",
    "Quartz unavailable; keyboard triggers disabled. %s",
    "Failed to create CGEventTap for keyboard triggers (needs Input Monitoring permission).",
    "key tap handler error:",
};

std::uint64_t key_event_mask() {
    using namespace quartz;
    return event_mask_bit(KEY_DOWN) | event_mask_bit(KEY_UP) | event_mask_bit(FLAGS_CHANGED);
}

std::string key_name(MacBridge& bridge, CFRef event, std::uint16_t code) {
    if (auto special = special_key_name(code)) return *special;
    std::string typed;
    try {
        typed = util::to_lower(bridge.event_unicode_string(event));
    } catch (...) {
    }
    if (!typed.empty() && util::char_count(typed) == 1) return typed;
    if (auto character = ansi_character(code)) return std::string(1, *character);
    return "key" + std::to_string(code);
}

}  // namespace

KeyListener::KeyListener(MacBridgePtr bridge, PressHandler on_press, ReleaseHandler on_release,
                         std::string class_name)
    : EventTap(std::move(bridge), key_event_mask(), quartz::TAP_OPTION_LISTEN_ONLY, std::move(class_name),
               KEY_TAP_MESSAGES),
      on_press_(std::move(on_press)), on_release_(std::move(on_release)) {}

TapVerdict KeyListener::on_event(std::uint32_t type, CFRef event) {
    KeyEvent key;
    key.key_code = static_cast<std::uint16_t>(bridge().event_integer_field(event, quartz::FIELD_KEYBOARD_KEYCODE));
    key.flags = bridge().event_flags(event) & MODIFIER_FLAGS;
    bool pressed = type == quartz::KEY_DOWN;
    if (type == quartz::FLAGS_CHANGED) {
        key.modifier = modifier_for_key_code(key.key_code);
        if (!key.modifier) return TapVerdict::Pass;  // caps lock, fn
        key.name = std::string(modifier_recorder_name(*key.modifier));
        pressed = (key.flags & modifier_flag(*key.modifier)) != 0;
    } else {
        if (pressed && bridge().event_integer_field(event, quartz::FIELD_KEYBOARD_AUTOREPEAT) != 0) {
            return TapVerdict::Pass;
        }
        key.name = key_name(bridge(), event, key.key_code);
    }
    if (pressed) {
        if (on_press_ && !on_press_(key)) request_stop();
    } else if (on_release_) {
        on_release_(key);
    }
    return TapVerdict::Pass;  // a listener never withholds a key
}

ListenerCombo ListenerCombo::parse(const std::string& combo) {
    ListenerCombo parsed;
    for (const auto& token : chord_tokens(combo)) {
        if (token == "<ctrl>") parsed.flags |= quartz::FLAG_CONTROL;
        else if (token == "<cmd>") parsed.flags |= quartz::FLAG_COMMAND;
        else if (token == "<alt>") parsed.flags |= quartz::FLAG_ALTERNATE;
        else if (token == "<shift>") parsed.flags |= quartz::FLAG_SHIFT;
        else if (token.size() > 2 && token.front() == '<' && token.back() == '>') parsed.key = token.substr(1, token.size() - 2);
        else parsed.key = token;
    }
    return parsed;
}

bool ListenerCombo::matches(const KeyEvent& pressed) const {
    if (pressed.modifier || pressed.flags != flags) return false;
    if (pressed.name == key) return true;
    // Shifted or optioned keys type another character: match by the key itself.
    const auto wanted = key_code_for(key);
    return wanted && *wanted == pressed.key_code;
}

HotKeyListener::HotKeyListener(MacBridgePtr bridge, const std::string& listener_combo, TriggerCallback callback)
    : combo_(ListenerCombo::parse(listener_combo)), callback_(std::move(callback)),
      listener_(
          std::move(bridge),
          [this](const KeyEvent& key) {
              if (combo_.matches(key)) {
                  try {
                      if (callback_) callback_();
                  } catch (...) {
                      mac_log().exception("Keyboard trigger callback error:");
                  }
              }
              return true;
          },
          {}, "HotKeyListener") {}

}  // namespace loquanta::platform::macos
