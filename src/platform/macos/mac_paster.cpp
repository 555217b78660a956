/*
 * Sends the paste keystroke described by a parsed chord, by one of two routes. paste() first tries
 * post_with_quartz(), which posts one key press and one release that carry the modifiers as flags.
 * If that route fails or Quartz is absent, press_with_controller() takes over and works from the
 * chord's tokens, with real key events for the modifiers. Both routes read the same chord_, which
 * set_chord() replaces as a whole.
 */
#include "platform/macos/mac_paster.hpp"

#include "core/logging.hpp"
#include "platform/macos/key_codes.hpp"

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

namespace loquanta::platform::macos {

namespace {

core::Logger mac_log() { return core::get_logger("parlino.platform.macos"); }

// Compares exact lower-case names, so tokens must come lower-cased from chord_tokens(). An empty
// result marks the token as an ordinary key.
std::optional<Modifier> modifier_token(const std::string& token) {
    if (token == "cmd" || token == "command") return Modifier::Command;
    if (token == "shift") return Modifier::Shift;
    if (token == "ctrl" || token == "control") return Modifier::Control;
    if (token == "alt" || token == "option") return Modifier::Option;
    return std::nullopt;
}

// Releases a Core Foundation object at the end of a scope.
class Owned {
public:
    // Keeps only a reference to the bridge, so an Owned must not outlive it.
    Owned(MacBridge& bridge, CFRef object) : bridge_(bridge), object_(object) {}
    ~Owned() {
        if (object_ != nullptr) bridge_.release(object_);
    }
    // Two copies would release the same object twice.
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    CFRef get() const { return object_; }

private:
    MacBridge& bridge_;
    CFRef object_;
};

}  // namespace

// For example, "Ctrl+Insert" gives the tokens "ctrl" and "insert", flags 0x40000, key "insert" and
// key code 114.
PasteChord PasteChord::parse(const std::string& chord) {
    PasteChord parsed;
    parsed.text = chord.empty() ? "cmd+v" : chord;
    parsed.tokens = chord_tokens(parsed.text);
    for (const auto& token : parsed.tokens) {
        // A chord of modifiers alone keeps the default key, so "cmd" still ends up with "v".
        if (auto modifier = modifier_token(token)) parsed.flags |= modifier_flag(*modifier);
        else parsed.key = token;
    }
    parsed.key_code = parsed.key == "insert" ? 114 : 9;
    return parsed;
}

MacPaster::MacPaster(MacBridgePtr bridge) : bridge_(std::move(bridge)) {}

void MacPaster::paste() {
    if (bridge_->quartz_available() && post_with_quartz()) return;
    press_with_controller();
}

bool MacPaster::post_with_quartz() {
    try {
        // Without a HID-state source the events still post, from no source.
        Owned source(*bridge_, bridge_->event_source_create(quartz::SOURCE_STATE_HID_SYSTEM));
        // Both events exist before either is posted, so a failed creation cannot leave the key
        // down without its release.
        Owned down(*bridge_, bridge_->keyboard_event_create(source.get(), chord_.key_code, true));
        Owned up(*bridge_, bridge_->keyboard_event_create(source.get(), chord_.key_code, false));
        if (down.get() == nullptr || up.get() == nullptr) throw std::runtime_error("CGEventCreateKeyboardEvent failed");
        // The flags stand in for modifier key events: "cmd+v" posts two events for V, both with
        // 0x100000.
        bridge_->event_set_flags(down.get(), chord_.flags);
        bridge_->event_set_flags(up.get(), chord_.flags);
        // Without the Accessibility permission the system drops these silently.
        bridge_->event_post(quartz::HID_EVENT_TAP, down.get());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        bridge_->event_post(quartz::HID_EVENT_TAP, up.get());
        return true;
    } catch (const std::exception& error) {
        mac_log().warning("Quartz paste failed (%s); falling back to the keyboard controller.", error.what());
    } catch (...) {
        mac_log().warning("Quartz paste failed; falling back to the keyboard controller.");
    }
    return false;
}

// The fall-back controller: each key of the chord pressed on its own, the
// modifiers in chord order and released in reverse, from the session's
// combined event source.
void MacPaster::press_with_controller() {
    // paste() also comes here when Quartz is absent; nothing can be posted then, so the reason is
    // logged and the call ends.
    if (!bridge_->quartz_available()) {
        mac_log().error("Cannot paste: neither the Quartz event path nor the keyboard controller is available. %s",
                        bridge_->unavailable_reason());
        return;
    }
    std::vector<std::uint16_t> modifiers;
    for (const auto& token : chord_.tokens) {
        if (auto modifier = modifier_token(token)) modifiers.push_back(modifier_key_code(*modifier));
    }
    const std::uint16_t key = key_code_for(chord_.key).value_or(chord_.key_code);
    // Counts the modifier presses already posted. It is declared outside the try so that the
    // handler knows which keys to release.
    std::size_t pressed = 0;
    try {
        Owned source(*bridge_, bridge_->event_source_create(quartz::SOURCE_STATE_COMBINED_SESSION));
        // Creates, posts and releases one event per call. A failed creation throws, which ends the
        // chord.
        auto post = [&](std::uint16_t code, bool down) {
            Owned event(*bridge_, bridge_->keyboard_event_create(source.get(), code, down));
            if (event.get() == nullptr) throw std::runtime_error("CGEventCreateKeyboardEvent failed");
            bridge_->event_post(quartz::SESSION_EVENT_TAP, event.get());
        };
        try {
            for (; pressed < modifiers.size(); ++pressed) post(modifiers[pressed], true);
            post(key, true);
            post(key, false);
        } catch (...) {
            // If the second of two modifiers fails, pressed is 1 and only modifiers[0] is
            // released. Testing before decrementing keeps the unsigned index from wrapping at
            // zero.
            for (std::size_t i = pressed; i-- > 0;) {
                // A release that fails is skipped so that the remaining modifiers are still let go
                // and the first error is the one rethrown.
                try { post(modifiers[i], false); } catch (...) {}
            }
            throw;
        }
        for (std::size_t i = modifiers.size(); i-- > 0;) {
            try { post(modifiers[i], false); } catch (...) {}
        }
    } catch (const std::exception& error) {
        mac_log().warning("Keyboard controller paste failed: %s", error.what());
    }
}

}  // namespace loquanta::platform::macos
