// The trigger-string grammar and the per-platform classification tables.

#include "platform/factory.hpp"
#include "platform/trigger_string.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using namespace loquanta::platform;

namespace {

const std::string LEFT_RIGHT =
    "Left+Right chord can fire on normal clicking and swallows your right-click context menu while held.";
const std::string MIDDLE_SUPPRESSED =
    "Middle click is also paste-on-Linux / open-in-new-tab in browsers; using it here suppresses that everywhere.";
const std::string MIDDLE_LINUX =
    "Middle click is also paste-on-Linux / open-in-new-tab in browsers; using it here triggers dictation "
    "everywhere. (On Linux the click is NOT suppressed.)";
const std::string LEFT_MIDDLE =
    "Left+Middle chord uses your left button, so a quick click still registers where you point; the middle "
    "press is suppressed.";
const std::string RIGHT_MIDDLE = "Right+Middle chord uses your right button; a quick right-click still registers.";

}  // namespace

TEST(TriggerString, FormsAndShapes) {
    struct Case {
        std::string in, trimmed, flat;
        TriggerForm form;
    };
    const Case cases[] = {
        {"  ctrl+shift+space ", "ctrl+shift+space", "ctrl+shift+space", TriggerForm::Keyboard},
        {"Ctrl + Alt + D", "Ctrl + Alt + D", "ctrl+alt+d", TriggerForm::Keyboard},
        {"F9", "F9", "f9", TriggerForm::Keyboard},
        {" Mouse:X1 ", "Mouse:X1", "mouse:x1", TriggerForm::MouseButton},
        {"mouse: left + right", "mouse: left + right", "mouse:left+right", TriggerForm::MouseChord},
        {"\t\xC2\xA0 \n", "", "", TriggerForm::Empty},  // Unicode white space only
        {"", "", "", TriggerForm::Empty},
        {"mousex1", "mousex1", "mousex1", TriggerForm::Keyboard},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimmed_form(c.in), c.trimmed) << c.in;
        EXPECT_EQ(flat_form(c.in), c.flat) << c.in;
        EXPECT_EQ(trigger_form(c.in), c.form) << c.in;
    }
    EXPECT_EQ(trimmed_form(std::optional<std::string>()), "");
}

TEST(TriggerString, ButtonNamesAndAliases) {
    const std::pair<std::string, std::string> cases[] = {
        {"mouse:x", "x1"},       {"mouse:back", "x1"},   {"MOUSE: Forward ", "x2"},
        {"mouse:middle", "middle"}, {"mouse:X2", "x2"}, {"mouse:thumb", "thumb"},
    };
    for (const auto& [in, name] : cases) EXPECT_EQ(mouse_button_name(in), name) << in;
}

TEST(TriggerString, ClassifyMacAndLinux) {
    const std::string MODIFIER_ONLY =
        "A modifier key alone fires in every shortcut that uses it (Ctrl+C, Shift+letter); hold it with another key "
        "instead, such as ctrl+shift+space.";
    struct Case {
        std::string platform, in, trigger, label;
        std::optional<std::string> warning;
    };
    const Case cases[] = {
        // Right-then-left with capitals, inner and outer blanks: the canonical chord.
        {"linux-x11", "  Mouse: RIGHT + Left ", "Mouse: RIGHT + Left", "Left + Right click (chord)", LEFT_RIGHT},
        {"macos", "  Mouse: RIGHT + Left ", "Mouse: RIGHT + Left", "Left + Right click (chord)", LEFT_RIGHT},
        {"linux-wayland", "", "", "(none)", std::nullopt},
        {"macos", "   ", "", "(none)", std::nullopt},
        {"linux-x11", "mouse:middle", "mouse:middle", "Middle mouse button", MIDDLE_LINUX},
        {"macos", "mouse:middle", "mouse:middle", "Middle mouse button", MIDDLE_SUPPRESSED},
        {"linux-x11", "mouse:x1", "mouse:x1", "Mouse side button (back / thumb 1)", std::nullopt},
        {"macos", "mouse:x2", "mouse:x2", "Mouse side button (forward / thumb 2)", std::nullopt},
        // Windows-only chords are plain text elsewhere, and clean.
        {"linux-x11", "mouse:left+middle", "mouse:left+middle", "mouse:left+middle", std::nullopt},
        {"macos", "mouse:middle+left", "mouse:middle+left", "mouse:middle+left", std::nullopt},
        // Keyboard combos with a main key are clean and labelled as written.
        {"linux-x11", "f9", "f9", "f9", std::nullopt},
        {"linux-x11", "Ctrl+Shift+Space", "Ctrl+Shift+Space", "Ctrl+Shift+Space", std::nullopt},
        {"macos", " Cmd+Shift+Space ", "Cmd+Shift+Space", "Cmd+Shift+Space", std::nullopt},
        // On Linux a modifier alone (either name) is never a clean choice.
        {"linux-x11", "leftctrl", "leftctrl", "leftctrl", MODIFIER_ONLY},
        {"linux-wayland", " Ctrl + Shift ", "Ctrl + Shift", "Ctrl + Shift", MODIFIER_ONLY},
        {"linux-x11", "leftctrl+a", "leftctrl+a", "leftctrl+a", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = classify_trigger_for(c.platform, c.in);
        EXPECT_EQ(r.trigger, c.trigger) << c.platform << " " << c.in;
        EXPECT_EQ(r.label, c.label) << c.platform << " " << c.in;
        EXPECT_EQ(r.warning, c.warning) << c.platform << " " << c.in;
        EXPECT_EQ(r.clean, !c.warning.has_value()) << c.platform << " " << c.in;
    }
}

TEST(TriggerString, ClassifyWindows) {
    struct Case {
        std::string in, label;
        std::optional<std::string> warning;
    };
    const Case cases[] = {
        {"Mouse:Wheel+LEFT", "Left click + Middle (wheel) press (chord)", LEFT_MIDDLE},
        {"mouse:middle+left", "Left click + Middle (wheel) press (chord)", LEFT_MIDDLE},
        {"mouse:scroll + right", "Right + Middle (wheel) press (chord)", RIGHT_MIDDLE},
        {"mouse:right+left", "Left + Right click (chord)", LEFT_RIGHT},
        // "scrollwheel" is not translated by the classifier: a built label, clean.
        {"mouse:scrollwheel+left", "Left + Scrollwheel (chord)", std::nullopt},
        {"mouse:x1+left", "Left + X1 (chord)", std::nullopt},
        {"mouse:left++x2", "Left + X2 (chord)", std::nullopt},
        {"mouse:middle", "Middle mouse button", MIDDLE_SUPPRESSED},
        {"ctrl+alt+d", "ctrl+alt+d", std::nullopt},
        {"", "(none)", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto r = classify_trigger_for("windows", c.in);
        EXPECT_EQ(r.trigger, trimmed_form(c.in)) << c.in;
        EXPECT_EQ(r.label, c.label) << c.in;
        EXPECT_EQ(r.warning, c.warning) << c.in;
        EXPECT_EQ(r.clean, !c.warning.has_value()) << c.in;
    }
    EXPECT_EQ(windows_canonical_chord("mouse:wheel+left"), "mouse:left+middle");
    EXPECT_EQ(windows_canonical_chord("mouse:x1"), "mouse:x1");
}

TEST(TriggerString, TitleCase) {
    EXPECT_EQ(title_case("left + x1"), "Left + X1");
    EXPECT_EQ(title_case("LEFT + sCROLLwheel"), "Left + Scrollwheel");
    EXPECT_EQ(title_case("x1y2z"), "X1Y2Z");
    EXPECT_EQ(title_case("\xC3\xA9t\xC3\x89 + \xC3\xBC" "ber"), "\xC3\x89t\xC3\xA9 + \xC3\x9C" "ber");
}

TEST(TriggerString, PresetsPerPlatform) {
    const auto linux_presets = presets_for("linux-x11");
    const auto mac_presets = presets_for("macos");
    ASSERT_EQ(linux_presets.size(), 5u);
    ASSERT_EQ(mac_presets.size(), 5u);
    const char* linux_triggers[] = {"mouse:x1", "mouse:x2", "f9", "ctrl+shift+space", "ctrl+alt+d"};
    const char* mac_triggers[] = {"mouse:x1", "mouse:x2", "f9", "cmd+shift+space", "ctrl+option+d"};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(linux_presets[i].trigger, linux_triggers[i]);
        EXPECT_EQ(mac_presets[i].trigger, mac_triggers[i]);
        EXPECT_TRUE(linux_presets[i].clean);
        EXPECT_TRUE(mac_presets[i].clean);
    }
    EXPECT_EQ(presets_for("windows"), linux_presets);
    EXPECT_EQ(linux_presets[2].label, "F9 key");
    EXPECT_EQ(mac_presets[4].label, "Control + Option + D");
    EXPECT_EQ(linux_presets[3].note, "A safe global combo (the default).");
    // A preset's label is not what classification says about the same trigger.
    EXPECT_EQ(classify_trigger_for("linux-x11", "f9").label, "f9");
    EXPECT_EQ(linux_presets[0].to_json().dump(),
              R"J({"trigger":"mouse:x1","label":"Mouse side button (back / thumb 1)","clean":true,)J"
              R"J("note":"A thumb/side button is the most ergonomic, conflict-free choice."})J");
}

TEST(TriggerString, DetectsTheLinuxSession) {
    EXPECT_EQ(detect_unix_platform("wayland-0", "x11"), "linux-wayland");  // WAYLAND_DISPLAY wins
    EXPECT_EQ(detect_unix_platform("", "wayland"), "linux-wayland");
    EXPECT_EQ(detect_unix_platform(nullptr, "Wayland"), "linux-x11");     // exact match only
    EXPECT_EQ(detect_unix_platform(nullptr, nullptr), "linux-x11");
    EXPECT_EQ(detect_unix_platform("", "tty"), "linux-x11");
}
