// The macOS backend's output side on a scripted double of the framework
// bridge: the pasteboard snapshot and restore, the paste chord and its
// fall-back, the permissions and the diagnostics; and the real bridge's
// failure path, which is what every Linux machine takes.

#include "platform/macos/mac_paster.hpp"
#include "platform/macos/mac_permissions.hpp"
#include "platform/macos/macos_backend.hpp"
#include "platform/macos/pasteboard_manager.hpp"
#include "scripted_bridge.hpp"

#include <gtest/gtest.h>

namespace loquanta::platform::macos {
namespace {

using testing::LogLines;
using testing::PostedKey;
using testing::ScriptedBridge;
using testing::ScriptedItem;

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

constexpr const char* RTF = "public.rtf";
constexpr const char* HTML = "public.html";

struct PasteboardTest : ::testing::Test {
    std::shared_ptr<ScriptedBridge> bridge = std::make_shared<ScriptedBridge>();
    PasteboardManager manager{bridge, 0};
};

TEST_F(PasteboardTest, RichTextComesBackAsOneItemWithEveryTypeInItsOrder) {
    const ScriptedItem rich = {{RTF, bytes("{\\rtf1 hi}")}, {HTML, bytes("<b>hi</b>")}, {PLAIN_TEXT_TYPE, bytes("hi")}};
    bridge->items = {rich};
    EXPECT_TRUE(manager.paste_text("dictated"));

    ASSERT_EQ(bridge->items.size(), 1u);
    EXPECT_EQ(bridge->items.front().size(), 3u);
    for (std::size_t i = 0; i < rich.size(); ++i) {
        EXPECT_EQ(bridge->items.front()[i].type, rich[i].type);
        EXPECT_EQ(bridge->items.front()[i].data, rich[i].data) << rich[i].type;
    }
    // The dictated text was placed as plain text before the chord, and the
    // user's types were declared at once, richest first, after it.
    const std::vector<std::string> expected = {
        "types", "data public.rtf", "data public.html", "data public.utf8-plain-text", "clear",
        "set_string public.utf8-plain-text", "clear", "declare public.rtf,public.html,public.utf8-plain-text",
        "set_data public.rtf", "set_data public.html", "set_data public.utf8-plain-text"};
    EXPECT_EQ(bridge->calls, expected);
    ASSERT_EQ(bridge->posted.size(), 2u);
    EXPECT_EQ(bridge->posted[0], (PostedKey{quartz::HID_EVENT_TAP, 9, true, quartz::FLAG_COMMAND,
                                            quartz::SOURCE_STATE_HID_SYSTEM}));
    EXPECT_EQ(bridge->posted[1], (PostedKey{quartz::HID_EVENT_TAP, 9, false, quartz::FLAG_COMMAND,
                                            quartz::SOURCE_STATE_HID_SYSTEM}));
    EXPECT_EQ(bridge->live_objects(), 0u) << "every event and source is released";
}

TEST_F(PasteboardTest, OnlyTheFirstItemIsCapturedAndLazyTypesAreLeftOut) {
    bridge->items = {{{"public.file-url", bytes("file:///a")}, {"com.apple.promised", std::nullopt}},
                     {{"public.file-url", bytes("file:///b")}}};
    const ClipboardSnapshot snapshot = manager.save();
    manager.restore(snapshot);
    ASSERT_EQ(bridge->items.size(), 1u);
    ASSERT_EQ(bridge->items.front().size(), 1u);
    EXPECT_EQ(bridge->items.front()[0].type, "public.file-url");
    EXPECT_EQ(bridge->items.front()[0].data, bytes("file:///a"));
}

TEST_F(PasteboardTest, AnEmptyPasteboardIsClearedAfterThePaste) {
    EXPECT_TRUE(manager.save().empty());
    EXPECT_TRUE(manager.paste_text("dictated"));
    EXPECT_TRUE(bridge->items.empty()) << "the dictated text must not linger";
    manager.restore({});
    EXPECT_EQ(bridge->calls.back(), "clear") << "an empty snapshot restores nothing";
}

TEST_F(PasteboardTest, TextThePasteboardRefusedIsNeverPasted) {
    bridge->items = {{{PLAIN_TEXT_TYPE, bytes("secret")}}};
    bridge->refuse_set_string = true;
    EXPECT_FALSE(manager.paste_text("dictated"));
    EXPECT_TRUE(bridge->posted.empty()) << "Cmd+V would paste the user's old clipboard";
    EXPECT_EQ(bridge->first_item_text(PLAIN_TEXT_TYPE), "secret");
}

TEST(PasteChordTest, DerivedValues) {
    struct Case {
        std::string chord;
        std::uint64_t flags;
        std::string key;
        std::uint16_t key_code;
    };
    const Case cases[] = {
        {"", quartz::FLAG_COMMAND, "v", 9},
        {"shift+cmd+v", 0x120000, "v", 9},
        {" Ctrl + Insert ", quartz::FLAG_CONTROL, "insert", 114},
        {"option+command+x", quartz::FLAG_ALTERNATE | quartz::FLAG_COMMAND, "x", 9},
        {"cmd++", quartz::FLAG_COMMAND, "v", 9},
    };
    for (const auto& c : cases) {
        const PasteChord chord = PasteChord::parse(c.chord);
        EXPECT_EQ(chord.flags, c.flags) << c.chord;
        EXPECT_EQ(chord.key, c.key) << c.chord;
        EXPECT_EQ(chord.key_code, c.key_code) << c.chord;
    }
    EXPECT_EQ(PasteChord::parse("").text, "cmd+v");
}

TEST(MacPasterTest, PostsTheChordFromNoSourceWhenTheHidSourceIsRefused) {
    auto bridge = std::make_shared<ScriptedBridge>();
    bridge->refuse_event_source = true;
    MacPaster paster(bridge);
    paster.set_chord("shift+cmd+v");
    paster.paste();
    ASSERT_EQ(bridge->posted.size(), 2u);
    EXPECT_EQ(bridge->posted[0], (PostedKey{quartz::HID_EVENT_TAP, 9, true, 0x120000, std::nullopt}));
    EXPECT_EQ(bridge->posted[1], (PostedKey{quartz::HID_EVENT_TAP, 9, false, 0x120000, std::nullopt}));
}

// A bridge whose first keyboard event cannot be made: the Quartz chord
// fails, and the controller's events after it post.
struct QuartzChordFails : ScriptedBridge {
    int creations = 0;
    CFRef keyboard_event_create(CFRef source, std::uint16_t code, bool down) override {
        if (creations++ == 0) throw std::runtime_error("CGEvent refused");
        return ScriptedBridge::keyboard_event_create(source, code, down);
    }
};

TEST(MacPasterTest, FallsBackToTheControllerKeyByKey) {
    auto bridge = std::make_shared<QuartzChordFails>();
    MacPaster paster(bridge);
    paster.set_chord("ctrl+shift+x");
    LogLines log;
    paster.paste();
    EXPECT_TRUE(log.contains("Quartz paste failed (CGEvent refused); falling back to the keyboard controller."));
    // Modifiers in chord order, the key, the modifiers released in reverse.
    const std::vector<std::pair<std::uint16_t, bool>> expected = {
        {0x3B, true}, {0x38, true}, {0x07, true}, {0x07, false}, {0x38, false}, {0x3B, false}};
    ASSERT_EQ(bridge->posted.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(bridge->posted[i].key_code, expected[i].first) << i;
        EXPECT_EQ(bridge->posted[i].down, expected[i].second) << i;
        EXPECT_EQ(bridge->posted[i].location, quartz::SESSION_EVENT_TAP);
        EXPECT_EQ(bridge->posted[i].source_state, quartz::SOURCE_STATE_COMBINED_SESSION);
    }
    EXPECT_EQ(bridge->live_objects(), 0u);
}

TEST(MacPermissionsTest, ChecksTheThreeGrants) {
    struct Case {
        bool ax;
        std::optional<int> iohid;
        std::optional<int> av;
        bool accessibility, input_monitoring, mic, all_ok;
    };
    const Case cases[] = {
        {true, IOHID_ACCESS_GRANTED, AV_AUTHORIZED, true, true, true, true},
        {true, 1, AV_AUTHORIZED, true, false, true, false},        // listen access denied
        {true, std::nullopt, 2, true, true, false, false},         // no IOHIDCheckAccess: follows accessibility
        {false, std::nullopt, std::nullopt, false, false, false, false},  // mic status unreadable
    };
    for (const auto& c : cases) {
        auto bridge = std::make_shared<ScriptedBridge>();
        bridge->ax_trusted = c.ax;
        bridge->iohid_access = c.iohid;
        bridge->av_status = c.av;
        MacPermissions permissions(bridge);
        const PermissionMap expected = {
            {"accessibility", c.accessibility}, {"input_monitoring", c.input_monitoring}, {"mic", c.mic}};
        EXPECT_EQ(permissions.check(), expected);
        EXPECT_EQ(permissions.all_ok(), c.all_ok);
    }
}

TEST(MacPermissionsTest, RequestsPromptAndOpenThePanes) {
    struct Case {
        std::string name;
        bool iohid_request_exists, av_request_exists;
        std::vector<std::string> calls;
        std::vector<std::string> urls;
    };
    const Case cases[] = {
        {"Post", true, true, {"ax_prompt"}, {ACCESSIBILITY_PANE}},
        {"input_monitoring", true, true, {"iohid_request"}, {INPUT_MONITORING_PANE}},
        // Without IOHIDRequestAccess the pane opens as the fall-back, then as always.
        {"listen", false, true, {}, {INPUT_MONITORING_PANE, INPUT_MONITORING_PANE}},
        {"microphone", true, true, {"av_request"}, {}},
        {"mic", true, false, {}, {MICROPHONE_PANE}},
        {"camera", true, true, {}, {}},
    };
    for (const auto& c : cases) {
        auto bridge = std::make_shared<ScriptedBridge>();
        bridge->iohid_request_exists = c.iohid_request_exists;
        bridge->av_request_exists = c.av_request_exists;
        LogLines log;
        MacPermissions(bridge).request(c.name);
        EXPECT_EQ(bridge->calls, c.calls) << c.name;
        EXPECT_EQ(bridge->opened_urls, c.urls) << c.name;
        if (c.name == "camera") {
            EXPECT_TRUE(log.contains("Unknown permission 'camera' requested."));
        }
    }
}

TEST(MacDiagnosticsTest, NothingGrantedGivesTheThreeHintsInOrder) {
    auto bridge = std::make_shared<ScriptedBridge>();
    bridge->iohid_access = 1;
    const util::Json map = make_macos_backend(bridge)->diagnostics().value();
    EXPECT_EQ(map["session"], "macos");
    EXPECT_EQ(map["can_paste"], false);
    EXPECT_EQ(map["framework_bridge"], true);
    ASSERT_EQ(map["hints"].size(), 3u);
    EXPECT_NE(map["hints"][0].get<std::string>().find("Grant Accessibility"), std::string::npos);
    EXPECT_NE(map["hints"][1].get<std::string>().find("Grant Input Monitoring"), std::string::npos);
    EXPECT_NE(map["hints"][2].get<std::string>().find("Grant Microphone"), std::string::npos);

    bridge->ax_trusted = true;
    bridge->iohid_access = IOHID_ACCESS_GRANTED;
    bridge->av_status = AV_AUTHORIZED;
    const util::Json granted = make_macos_backend(bridge)->diagnostics().value();
    EXPECT_EQ(granted["can_paste"], true);
    EXPECT_TRUE(granted["hints"].empty());
}

// On Linux the real bridge opens nothing: every facility says so by name, and
// nothing throws where the contract promises a value.
TEST(SystemBridgeTest, FailsCleanlyWithoutTheFrameworks) {
    const MacBridgePtr bridge = system_bridge();
    EXPECT_FALSE(bridge->appkit_available());
    EXPECT_FALSE(bridge->quartz_available());
    const std::string reason = bridge->unavailable_reason();
    EXPECT_NE(reason.find("macOS framework bridge is required"), std::string::npos) << reason;
    for (const char* framework : {"Cocoa", "Quartz", "AVFoundation", "ApplicationServices"}) {
        EXPECT_NE(reason.find(framework), std::string::npos) << framework;
    }

    LogLines log;
    PasteboardManager manager(bridge, 0);
    EXPECT_TRUE(manager.save().empty());
    EXPECT_TRUE(log.contains("NSPasteboard unavailable for snapshot: the macOS framework bridge is required"));
    try {
        manager.paste_text("dictated");
        ADD_FAILURE() << "paste_text must report the missing pasteboard";
    } catch (const std::exception& error) {
        EXPECT_EQ(std::string(error.what()).rfind("Clipboard (NSPasteboard) unavailable: the macOS framework bridge", 0),
                  0u)
            << error.what();
    }
    MacPaster(bridge).paste();
    EXPECT_TRUE(log.contains("neither the Quartz event path nor the keyboard controller is available"));

    const util::Json map = make_macos_backend(bridge)->diagnostics().value();
    EXPECT_EQ(map["framework_bridge"], false);
    EXPECT_EQ(map["can_paste"], false);
    EXPECT_EQ(map["accessibility"], false);
    ASSERT_EQ(map["hints"].size(), 4u);
    EXPECT_NE(map["hints"][0].get<std::string>().find("framework bridge"), std::string::npos);
}

}  // namespace
}  // namespace loquanta::platform::macos
