/*
 * Turns a trigger text into a running listener wrapped in a handle that stops it.
 * register_trigger() picks a mouse-chord tap, a single-button tap or a hot-key listener, in that
 * order, and returns null when the text is empty or unsupported or the listener cannot start.
 * MacHotkeys and MacMouse both reach it through registrar().
 */
#include "platform/macos/mac_triggers.hpp"

#include "core/logging.hpp"
#include "platform/function_trigger_handle.hpp"
#include "platform/macos/key_codes.hpp"
#include "platform/macos/key_listener.hpp"
#include "platform/macos/mouse_taps.hpp"
#include "util/text.hpp"

#include <memory>

namespace loquanta::platform::macos {

namespace {

constexpr const char* PLATFORM_ID = "macos";

core::Logger mac_log() { return core::get_logger("parlino.platform.macos"); }

// Folds aliases into one bracketed name. A single character stays bare and other names gain
// brackets, so "k" stays "k" and "f9" becomes "<f9>".
std::string listener_key(const std::string& token) {
    if (token == "ctrl" || token == "control") return "<ctrl>";
    if (token == "cmd" || token == "command" || token == "win" || token == "super") return "<cmd>";
    if (token == "alt" || token == "option") return "<alt>";
    if (token == "shift") return "<shift>";
    if (token == "space") return "<space>";
    if (token == "tab") return "<tab>";
    if (token == "enter" || token == "return") return "<enter>";
    if (token == "esc" || token == "escape") return "<esc>";
    if (util::char_count(token) == 1) return token;
    return "<" + token + ">";
}

// A started tap or listener, stopped (and freed) by its handle.
template <typename Object>
TriggerHandlePtr handle_for(std::string kind, std::shared_ptr<Object> object) {
    // Starts before the handle exists, so a start that throws yields no handle and is caught in
    // register_trigger().
    object->start();
    // The lambda shares ownership, which keeps the object alive for as long as the handle may need
    // to stop it.
    return std::make_unique<FunctionTriggerHandle>(std::move(kind), [object] { object->stop(); });
}

}  // namespace

// Produces the syntax that ListenerCombo::parse() reads: "Ctrl+Shift+Space" becomes
// "<ctrl>+<shift>+<space>".
std::string listener_combo(const std::string& combo) {
    std::vector<std::string> keys;
    for (const auto& token : chord_tokens(combo)) keys.push_back(listener_key(token));
    return util::join(keys, "+");
}

TriggerHandlePtr register_trigger(const MacBridgePtr& bridge, const std::string& trigger, TriggerCallback callback) {
    const std::string trimmed = trimmed_form(trigger);
    if (trimmed.empty()) return nullptr;
    const std::string flat = flat_form(trimmed);
    // Tested before the single-button branch, which accepts only middle, x1 and x2. Either order
    // of the two buttons means the same chord.
    if (flat == "mouse:left+right" || flat == "mouse:right+left") {
        try {
            return handle_for("chord", std::make_shared<MacChordTap>(bridge, std::move(callback)));
        } catch (...) {
            mac_log().exception("Could not start mouse-chord tap:");
            return nullptr;
        }
    }
    if (is_mouse_trigger(trimmed)) {
        const std::string button = mouse_button_name(trimmed);
        if (button != "middle" && button != "x1" && button != "x2") {
            mac_log().error("Unsupported mouse trigger '%s' (use middle/x1/x2 or left+right).", trimmed);
            return nullptr;
        }
        try {
            return handle_for("mouse", std::make_shared<MacSingleButtonTap>(bridge, button, std::move(callback)));
        } catch (...) {
            mac_log().exception("Could not register mouse button '%s':", button);
            return nullptr;
        }
    }
    try {
        if (!bridge->quartz_available()) {
            // Thrown into the handler below, so missing Quartz is logged with its reason and ends
            // in null like any other failure.
            throw BridgeUnavailable(bridge->unavailable_reason() +
                                    " Keyboard triggers also need the input-monitoring event tap of Quartz.");
        }
        return handle_for("keyboard",
                          std::make_shared<HotKeyListener>(bridge, listener_combo(trimmed), std::move(callback)));
    } catch (...) {
        mac_log().exception("Could not register trigger '%s':", trimmed);
        return nullptr;
    }
}

// Uses the same platform id as mac_presets(), so classification and presets refer to one platform.
TriggerClassification mac_classify_trigger(std::string_view trigger) { return classify_trigger_for(PLATFORM_ID, trigger); }

std::vector<TriggerPreset> mac_presets() { return presets_for(PLATFORM_ID); }

namespace {

RegisterTrigger registrar(MacBridgePtr bridge) {
    // The closure holds its own shared pointer, so the bridge lives as long as the registrar does.
    return [bridge = std::move(bridge)](const std::string& trigger, TriggerCallback callback) {
        return register_trigger(bridge, trigger, std::move(callback));
    };
}

}  // namespace

MacHotkeys::MacHotkeys(MacBridgePtr bridge) : RecordedHotkeys(registrar(std::move(bridge))) {}
MacMouse::MacMouse(MacBridgePtr bridge) : RecordedMouse(registrar(std::move(bridge))) {}

}  // namespace loquanta::platform::macos
