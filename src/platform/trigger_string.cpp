#include "platform/trigger_string.hpp"

#include "util/text.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace loquanta::platform {

namespace {

constexpr std::string_view MOUSE_PREFIX = "mouse:";

enum class Family { Windows, Mac, Linux };

Family family_of(std::string_view platform_id) {
    if (platform_id == "windows") return Family::Windows;
    if (platform_id == "macos") return Family::Mac;
    return Family::Linux;
}

const std::string LEFT_RIGHT_WARNING =
    "Left+Right chord can fire on normal clicking and swallows your right-click context menu while held.";
const std::string MIDDLE_SUPPRESSED_WARNING =
    "Middle click is also paste-on-Linux / open-in-new-tab in browsers; using it here suppresses that "
    "everywhere.";
const std::string MIDDLE_LINUX_WARNING =
    "Middle click is also paste-on-Linux / open-in-new-tab in browsers; using it here triggers dictation "
    "everywhere. (On Linux the click is NOT suppressed.)";

std::optional<std::string> label_for(Family family, const std::string& flat) {
    static const std::map<std::string, std::string> common = {
        {"mouse:middle", "Middle mouse button"},
        {"mouse:x1", "Mouse side button (back / thumb 1)"},
        {"mouse:x2", "Mouse side button (forward / thumb 2)"},
        {"mouse:left+right", "Left + Right click (chord)"},
    };
    static const std::map<std::string, std::string> windows_only = {
        {"mouse:left+middle", "Left click + Middle (wheel) press (chord)"},
        {"mouse:right+middle", "Right + Middle (wheel) press (chord)"},
    };
    if (auto it = common.find(flat); it != common.end()) return it->second;
    if (family == Family::Windows) {
        if (auto it = windows_only.find(flat); it != windows_only.end()) return it->second;
    }
    return std::nullopt;
}

// A keyboard trigger made of modifier keys only ("ctrl", "leftctrl", "ctrl+shift").
bool only_modifiers(const std::string& flat) {
    static const std::set<std::string, std::less<>> modifiers{
        "ctrl",     "control",   "alt",       "shift",      "super",    "win",      "windows", "cmd",     "meta",
        "leftctrl", "rightctrl", "leftalt",   "rightalt",   "leftshift", "rightshift", "leftmeta", "rightmeta"};
    if (flat.empty() || util::starts_with(flat, MOUSE_PREFIX)) return false;
    bool any = false;
    std::size_t start = 0;
    while (start <= flat.size()) {
        const std::size_t plus = flat.find('+', start);
        const std::string piece = flat.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        if (!piece.empty()) {
            if (!modifiers.count(piece)) return false;
            any = true;
        }
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    return any;
}

std::optional<std::string> warning_for(Family family, const std::string& flat) {
    if (family == Family::Linux && only_modifiers(flat)) {
        return std::string("A modifier key alone fires in every shortcut that uses it (Ctrl+C, Shift+letter); "
                           "hold it with another key instead, such as ctrl+shift+space.");
    }
    if (flat == "mouse:left+right") return LEFT_RIGHT_WARNING;
    if (flat == "mouse:middle") {
        return family == Family::Linux ? MIDDLE_LINUX_WARNING : MIDDLE_SUPPRESSED_WARNING;
    }
    if (family == Family::Windows) {
        if (flat == "mouse:left+middle") {
            return std::string("Left+Middle chord uses your left button, so a quick click still registers "
                               "where you point; the middle press is suppressed.");
        }
        if (flat == "mouse:right+middle") {
            return std::string("Right+Middle chord uses your right button; a quick right-click still registers.");
        }
    }
    return std::nullopt;
}

int windows_rank(const std::string& button) {
    if (button == "left") return 0;
    if (button == "right") return 1;
    if (button == "middle") return 2;
    return 9;
}

}  // namespace

std::string trimmed_form(std::string_view trigger) { return util::strip(trigger); }

std::string trimmed_form(const std::optional<std::string>& trigger) {
    return trigger ? trimmed_form(std::string_view(*trigger)) : std::string();
}

std::string flat_form(std::string_view trigger) {
    std::string trimmed = trimmed_form(trigger);
    trimmed.erase(std::remove(trimmed.begin(), trimmed.end(), ' '), trimmed.end());
    return util::to_lower(trimmed);
}

bool is_mouse_trigger(std::string_view trigger) {
    return util::starts_with(util::to_lower(trimmed_form(trigger)), MOUSE_PREFIX);
}

bool is_chord(std::string_view trigger) {
    return is_mouse_trigger(trigger) && flat_form(trigger).find('+') != std::string::npos;
}

std::string mouse_button_name(std::string_view trigger) {
    const std::string trimmed = trimmed_form(trigger);
    const auto colon = trimmed.find(':');
    std::string name = util::to_lower(util::strip(colon == std::string::npos ? std::string_view(trimmed)
                                                                              : std::string_view(trimmed).substr(colon + 1)));
    if (name == "x" || name == "back") return "x1";
    if (name == "forward") return "x2";
    return name;
}

TriggerForm trigger_form(std::string_view trigger) {
    if (trimmed_form(trigger).empty()) return TriggerForm::Empty;
    if (!is_mouse_trigger(trigger)) return TriggerForm::Keyboard;
    return is_chord(trigger) ? TriggerForm::MouseChord : TriggerForm::MouseButton;
}

std::string windows_canonical_chord(std::string_view flat) {
    if (!util::starts_with(flat, MOUSE_PREFIX) || flat.find('+') == std::string_view::npos) {
        return std::string(flat);
    }
    std::vector<std::string> pieces;
    std::string_view rest = flat.substr(MOUSE_PREFIX.size());
    std::size_t start = 0;
    while (start <= rest.size()) {
        const auto plus = rest.find('+', start);
        std::string piece(rest.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
        if (!piece.empty()) {
            if (piece == "wheel" || piece == "scroll") piece = "middle";
            pieces.push_back(std::move(piece));
        }
        if (plus == std::string_view::npos) break;
        start = plus + 1;
    }
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const std::string& a, const std::string& b) { return windows_rank(a) < windows_rank(b); });
    return std::string(MOUSE_PREFIX) + util::join(pieces, "+");
}

std::string title_case(std::string_view text) {
    std::u32string out;
    bool previous_letter = false;
    for (char32_t cp : util::to_u32(text)) {
        const bool letter = util::is_alpha(cp);
        if (letter) out.push_back(previous_letter ? util::to_lower(cp) : util::to_upper(cp));
        else out.push_back(cp);
        previous_letter = letter;
    }
    return util::to_utf8(out);
}

TriggerClassification classify_trigger_for(std::string_view platform_id, std::string_view trigger) {
    const Family family = family_of(platform_id);
    TriggerClassification result;
    result.trigger = trimmed_form(trigger);
    std::string flat = flat_form(trigger);

    std::optional<std::string> label;
    if (family == Family::Windows && util::starts_with(flat, MOUSE_PREFIX) && flat.find('+') != std::string::npos) {
        flat = windows_canonical_chord(flat);
        label = label_for(family, flat);
        if (!label) {
            label = title_case(util::replace_all(flat.substr(MOUSE_PREFIX.size()), "+", " + ")) + " (chord)";
        }
    } else {
        if (flat == "mouse:right+left") flat = "mouse:left+right";
        label = label_for(family, flat);
    }
    result.label = label ? *label : (result.trigger.empty() ? std::string("(none)") : result.trigger);
    result.warning = warning_for(family, flat);
    result.clean = !result.warning.has_value();
    return result;
}

std::vector<TriggerPreset> presets_for(std::string_view platform_id) {
    std::vector<TriggerPreset> presets = {
        {"mouse:x1", "Mouse side button (back / thumb 1)", true,
         "A thumb/side button is the most ergonomic, conflict-free choice."},
        {"mouse:x2", "Mouse side button (forward / thumb 2)", true, "The other thumb/side button."},
        {"f9", "F9 key", true, "A free function key that rarely clashes with apps."},
    };
    if (family_of(platform_id) == Family::Mac) {
        presets.push_back({"cmd+shift+space", "Cmd + Shift + Space", true, "A safe global combo on macOS."});
        presets.push_back({"ctrl+option+d", "Control + Option + D", true, "Another safe global combo."});
    } else {
        presets.push_back({"ctrl+shift+space", "Ctrl + Shift + Space", true, "A safe global combo (the default)."});
        presets.push_back({"ctrl+alt+d", "Ctrl + Alt + D", true, "Another safe global combo."});
    }
    return presets;
}

util::Json TriggerClassification::to_json() const {
    util::Json j = util::Json::object();
    j["trigger"] = trigger;
    j["label"] = label;
    j["clean"] = clean;
    j["warning"] = warning ? util::Json(*warning) : util::Json(nullptr);
    return j;
}

util::Json TriggerPreset::to_json() const {
    util::Json j = util::Json::object();
    j["trigger"] = trigger;
    j["label"] = label;
    j["clean"] = clean;
    j["note"] = note;
    return j;
}

}  // namespace loquanta::platform
