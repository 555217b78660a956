#pragma once
// The trigger-string grammar shared by every backend: "ctrl+shift+space",
// "f9", "mouse:x1", "mouse:left+right". One text carries a keyboard combo, a
// single mouse button or a two-button mouse chord; these helpers give its
// trimmed and flat forms, its shape, and the per-platform labels, conflict
// warnings and presets that the trigger picker shows.

#include "util/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::platform {

// Input without leading and trailing white space (an absent input is empty).
std::string trimmed_form(std::string_view trigger);
inline std::string trimmed_form(const std::string& trigger) { return trimmed_form(std::string_view(trigger)); }
inline std::string trimmed_form(const char* trigger) { return trimmed_form(std::string_view(trigger ? trigger : "")); }
std::string trimmed_form(const std::optional<std::string>& trigger);
// The trimmed form with every space removed, lower-cased: what chord detection
// and the label and warning tables look at.
std::string flat_form(std::string_view trigger);

// The trimmed form, lower-cased, begins with "mouse:".
bool is_mouse_trigger(std::string_view trigger);
// A mouse trigger whose flat form holds "+".
bool is_chord(std::string_view trigger);
// For a single button: the text after the first ":", trimmed, lower-cased, with
// "x"/"back" read as "x1" and "forward" as "x2".
std::string mouse_button_name(std::string_view trigger);

enum class TriggerForm { Empty, Keyboard, MouseButton, MouseChord };
TriggerForm trigger_form(std::string_view trigger);

// Result of classify_trigger: what the trigger picker shows about a trigger.
struct TriggerClassification {
    std::string trigger;                 // the trimmed form
    std::string label;                   // platform label, else the trimmed form, else "(none)"
    bool clean = true;                   // exactly when there is no warning
    std::optional<std::string> warning;  // the platform's conflict warning

    util::Json to_json() const;
    bool operator==(const TriggerClassification&) const = default;
};

// One offered trigger of the picker; `clean` is true in every preset.
struct TriggerPreset {
    std::string trigger;
    std::string label;
    bool clean = true;
    std::string note;

    util::Json to_json() const;
    bool operator==(const TriggerPreset&) const = default;
};

// The platform tables, by identifier ("windows", "macos", "linux-x11",
// "linux-wayland"; any other identifier uses the Linux tables).
TriggerClassification classify_trigger_for(std::string_view platform_id, std::string_view trigger);
std::vector<TriggerPreset> presets_for(std::string_view platform_id);

// Windows reads a chord's buttons in any order and with "wheel"/"scroll" for
// the middle button: "mouse:wheel+left" -> "mouse:left+middle". Other flat
// forms come back unchanged.
std::string windows_canonical_chord(std::string_view flat);

// Upper-cases the first letter of every run of letters and lower-cases the rest.
std::string title_case(std::string_view text);

}  // namespace loquanta::platform
