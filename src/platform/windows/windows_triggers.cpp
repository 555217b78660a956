#include "platform/windows/windows_triggers.hpp"

#include "core/logging.hpp"
#include "platform/function_trigger_handle.hpp"
#include "platform/trigger_string.hpp"
#include "platform/windows/keyboard_tap_hold_hook.hpp"
#include "platform/windows/mouse_hooks.hpp"
#include "util/text.hpp"

#include <memory>

namespace loquanta::platform::windows {

namespace {

core::Logger windows_log() { return core::get_logger("parlino.platform.windows"); }

// A handle that stops (and so joins) its hook object once.
template <typename Hook>
TriggerHandlePtr hook_handle(const std::string& kind, std::shared_ptr<Hook> hook) {
    return std::make_unique<FunctionTriggerHandle>(kind, [hook] { hook->stop(); });
}

TriggerHandlePtr start_chord_hook(const ChordHook::MachineFactory& make, const std::string& installed_line,
                                  const char* failure) {
    try {
        auto hook = std::make_shared<ChordHook>(make, installed_line);
        hook->start();
        return hook_handle("chord", hook);
    } catch (...) {
        windows_log().exception(failure);
        return nullptr;
    }
}

}  // namespace

std::optional<std::pair<MouseButton, MouseButton>> chord_buttons(const std::string& trigger) {
    return parse_chord_buttons(flat_form(trigger));
}

TriggerHandlePtr register_trigger(KeyboardFacility& keyboard, const std::string& trigger, TriggerCallback callback) {
    const std::string trimmed = trimmed_form(trigger);
    if (trimmed.empty()) return nullptr;
    const std::string flat = flat_form(trigger);
    if (util::starts_with(flat, "mouse:") && flat.find('+') != std::string::npos) {
        const auto buttons = chord_buttons(trigger);
        if (!buttons) {
            windows_log().error(
                "Unsupported mouse chord '%s' (use a pair of left/right/middle, e.g. mouse:left+middle).", trimmed);
            return nullptr;
        }
        const auto [a, b] = *buttons;
        return start_chord_hook(
            [a, b, callback](ChordPort& port) { return std::make_unique<HoldForwardChord>(port, a, b, callback); },
            "Mouse-chord hook installed (" + std::string(chord_button_name(a)) + "+" +
                std::string(chord_button_name(b)) + " = toggle, hold-and-forward).",
            "Could not start mouse-chord hook:");
    }
    if (is_mouse_trigger(trimmed)) {
        const std::string button = mouse_button_name(trimmed);
        if (!SingleButtonHook::is_supported(button)) {
            windows_log().error("Unsupported mouse trigger '%s' (use middle/x1/x2 or left+right).", trimmed);
            return nullptr;
        }
        try {
            auto hook = std::make_shared<SingleButtonHook>(button, std::move(callback));
            hook->start();
            return hook_handle("mouse", hook);
        } catch (...) {
            windows_log().exception("Could not register mouse button '%s':", trimmed);
            return nullptr;
        }
    }
    KeyboardFacility::HotkeyId id = 0;
    try {
        id = keyboard.add_hotkey(trimmed, callback, true);
    } catch (const std::exception& e) {
        windows_log().warning("Could not register %r with suppression (%s); retrying without suppression.", trimmed,
                              e.what());
        try {
            id = keyboard.add_hotkey(trimmed, callback, false);
        } catch (...) {
            windows_log().exception("Could not register trigger '%s':", trimmed);
            return nullptr;
        }
    }
    return std::make_unique<FunctionTriggerHandle>("keyboard", [&keyboard, id] { keyboard.remove_hotkey(id); });
}

TriggerHandlePtr register_chords(const std::vector<ChordSpec>& specs) {
    std::vector<MultiChord::Chord> chords;
    for (const auto& spec : specs) {
        const auto buttons = chord_buttons(spec.trigger);
        if (!buttons) return nullptr;
        chords.push_back({buttons->first, buttons->second, spec.callback});
    }
    return start_chord_hook(
        [chords](ChordPort& port) { return std::make_unique<MultiChord>(port, chords); },
        "Mouse-chord hook installed (multi-chord, hold-and-forward).", "Could not start multi-chord hook:");
}

TriggerHandlePtr register_tap_hold(const std::string& trigger, TriggerCallback on_tap, TriggerCallback on_hold_start,
                                   TriggerCallback on_hold_end, std::optional<double> hold_seconds) {
    const auto buttons = chord_buttons(trigger);
    if (!buttons) return nullptr;
    const auto [a, b] = *buttons;
    return start_chord_hook(
        [=](ChordPort& port) {
            return std::make_unique<TapHoldChord>(port, a, b, on_tap, on_hold_start, on_hold_end, hold_seconds);
        },
        "Mouse-chord hook installed (" + std::string(chord_button_name(a)) + "+" + std::string(chord_button_name(b)) +
            " = tap/hold).",
        "Could not start tap/hold chord hook:");
}

TriggerHandlePtr register_tap_hold_keyboard(KeyboardFacility& keyboard, const std::string& trigger,
                                            TriggerCallback on_tap, TriggerCallback on_hold_start,
                                            TriggerCallback on_hold_end, std::optional<double> hold_seconds) {
    const std::string trimmed = trimmed_form(trigger);
    if (trimmed.empty() || util::starts_with(flat_form(trigger), "mouse:")) return nullptr;
    try {
        auto hook = std::make_shared<KeyboardTapHold>(keyboard, trimmed, std::move(on_tap), std::move(on_hold_start),
                                                      std::move(on_hold_end), hold_seconds);
        hook->start();
        return hook_handle("taphold", hook);
    } catch (...) {
        windows_log().exception("Could not start keyboard tap/hold hook:");
        return nullptr;
    }
}

}  // namespace loquanta::platform::windows
