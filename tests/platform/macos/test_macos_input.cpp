// The macOS backend's input side on a scripted double of the framework
// bridge: mouse taps and the left+right chord (what reaches applications and
// what is withheld), hot keys, the registrations and their failures, and
// trigger capture.

#include "platform/macos/mac_trigger_recorder.hpp"
#include "platform/macos/mac_triggers.hpp"
#include "platform/macos/macos_backend.hpp"
#include "scripted_bridge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace loquanta::platform::macos {
namespace {

using testing::Delivery;
using testing::InputEvent;
using testing::LogLines;
using testing::ScriptedBridge;
using namespace quartz;

constexpr Delivery P = Delivery::Passed;
constexpr Delivery S = Delivery::Suppressed;

struct TriggerTest : ::testing::Test {
    std::shared_ptr<ScriptedBridge> bridge = std::make_shared<ScriptedBridge>();
    // Atomic because the trigger callback can run on a backend thread while the test reads the
    // count.
    std::atomic<int> fired{0};
    TriggerCallback count() {
        return [this] { ++fired; };
    }
    // Waits for the tap to run, because an event delivered earlier would return NoTap at once. The
    // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
    TriggerHandlePtr arm(const std::string& trigger) {
        auto handle = register_trigger(bridge, trigger, count());
        EXPECT_TRUE(handle) << trigger;
        EXPECT_TRUE(bridge->wait_for_taps(1)) << trigger;
        return handle;
    }
};

// Command, win and super all become <cmd>, and option becomes <alt>. Named keys get angle brackets
// while a single character such as k stays bare; case and blanks around the plus do not matter.
TEST(ListenerComboTest, Translation) {
    const std::pair<std::string, std::string> cases[] = {
        {"ctrl+shift+space", "<ctrl>+<shift>+<space>"},
        {"Command + K", "<cmd>+k"},
        {"win+alt+Return", "<cmd>+<alt>+<enter>"},
        {"super+option+esc", "<cmd>+<alt>+<esc>"},
        {"f9", "<f9>"},
        {"control+tab", "<ctrl>+<tab>"},
    };
    for (const auto& [combo, expected] : cases) EXPECT_EQ(listener_combo(combo), expected) << combo;
}

// Each row: the events in order and what should reach applications.
struct ChordCase {
    const char* name;
    std::vector<std::pair<std::uint32_t, Delivery>> events;
    int fires;
};

// In the first row the left press passes because no chord exists yet, and the right press
// completes it and is withheld. Each release follows its press: the right one is withheld, while
// the left one passes so that applications do not see a button stuck down.
TEST_F(TriggerTest, LeftRightChordWithholdsOnlyTheButtonThatCompletesIt) {
    const ChordCase cases[] = {
        {"left then right",
         {{LEFT_MOUSE_DOWN, P}, {RIGHT_MOUSE_DOWN, S}, {RIGHT_MOUSE_UP, S}, {LEFT_MOUSE_UP, P}}, 1},
        {"right then left",
         {{RIGHT_MOUSE_DOWN, P}, {LEFT_MOUSE_DOWN, S}, {LEFT_MOUSE_UP, S}, {RIGHT_MOUSE_UP, P}}, 1},
        {"plain clicks", {{LEFT_MOUSE_DOWN, P}, {LEFT_MOUSE_UP, P}, {RIGHT_MOUSE_DOWN, P}, {RIGHT_MOUSE_UP, P}}, 0},
        {"releases in the other order",
         {{LEFT_MOUSE_DOWN, P}, {RIGHT_MOUSE_DOWN, S}, {LEFT_MOUSE_UP, P}, {RIGHT_MOUSE_UP, S}}, 1},
    };
    for (const auto& c : cases) {
        // The rows share one fixture, so the count starts again for each.
        fired = 0;
        auto handle = arm("Mouse: Right + Left");
        EXPECT_EQ(handle->kind(), "chord");
        for (const auto& [type, expected] : c.events) EXPECT_EQ(bridge->mouse(type), expected) << c.name << " " << type;
        EXPECT_EQ(fired, c.fires) << c.name;
        // Without the stop, the next row would have two taps in its chain, and the old one could
        // satisfy the wait in arm.
        handle->stop();
        EXPECT_EQ(bridge->running_taps(), 0u);
    }
}

TEST_F(TriggerTest, ADragStillCompletesTheChord) {
    auto handle = arm("mouse:left+right");
    EXPECT_EQ(bridge->mouse(LEFT_MOUSE_DOWN), P);
    // The loop ends a timed run and starts another during this pause, so the held left button must
    // be remembered across runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // longer than a run of the loop
    EXPECT_EQ(bridge->mouse(RIGHT_MOUSE_DOWN), S);
    EXPECT_EQ(fired, 1);
}

TEST_F(TriggerTest, SideButtonIsWithheldPressAndRelease) {
    auto handle = arm("mouse:x1");
    EXPECT_EQ(handle->kind(), "mouse");
    EXPECT_EQ(bridge->mouse(OTHER_MOUSE_DOWN, 4), P) << "x2 is not the trigger";
    EXPECT_EQ(bridge->mouse(OTHER_MOUSE_UP, 4), P);
    // A release is withheld only when its press was. No press of button 3 has been seen yet, so
    // this one belongs to the application.
    EXPECT_EQ(bridge->mouse(OTHER_MOUSE_UP, 3), P) << "a release whose press came before the tap passes";
    EXPECT_EQ(bridge->mouse(OTHER_MOUSE_DOWN, 3), S);
    EXPECT_EQ(bridge->mouse(OTHER_MOUSE_UP, 3), S);
    EXPECT_EQ(bridge->mouse(LEFT_MOUSE_DOWN), P);
    EXPECT_EQ(fired, 1);
    // Withholding needs a default tap; a listen-only tap cannot drop events.
    EXPECT_EQ(bridge->tap_options(), std::vector<int>{TAP_OPTION_DEFAULT});
}

// An exception leaving the tap's thread would end the process. The press is still withheld
// although the callback threw, and the release that follows shows that the thread still serves
// events and remembers the press.
TEST_F(TriggerTest, AThrowingCallbackIsLoggedAndTheTapKeepsRunning) {
    LogLines log;
    auto handle = register_trigger(bridge, "mouse:middle", [] { throw std::runtime_error("boom"); });
    ASSERT_TRUE(bridge->wait_for_taps(1));
    EXPECT_EQ(bridge->mouse(OTHER_MOUSE_DOWN, 2), S);
    EXPECT_TRUE(log.contains("Mouse-button callback error:"));
    EXPECT_EQ(bridge->mouse(OTHER_MOUSE_UP, 2), S);
}

TEST_F(TriggerTest, HotKeyFiresWithControlNotCommandAndNotOnRepeat) {
    auto handle = arm("ctrl+shift+space");
    EXPECT_EQ(handle->kind(), "keyboard");
    // Listen-only is enough here, since a hot key's events are passed on in any case.
    EXPECT_EQ(bridge->tap_options(), std::vector<int>{TAP_OPTION_LISTEN_ONLY});
    // The values are type, button, key code, flags and characters. This event differs from the
    // next one only in holding command instead of control, so the two must not be treated as the
    // same modifier.
    const InputEvent with_command{KEY_DOWN, 0, 0x31, FLAG_COMMAND | FLAG_SHIFT, " "};
    const InputEvent with_control{KEY_DOWN, 0, 0x31, FLAG_CONTROL | FLAG_SHIFT, " "};
    InputEvent repeat = with_control;
    repeat.autorepeat = true;
    EXPECT_EQ(bridge->deliver(with_command), P);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(bridge->deliver(with_control), P) << "a hot key is never suppressed";
    EXPECT_EQ(bridge->deliver(repeat), P);
    EXPECT_EQ(bridge->deliver({KEY_UP, 0, 0x31, FLAG_CONTROL | FLAG_SHIFT, " "}), P);
    // Of the four events only the first control press counts: the command press, the repeat and
    // the release add nothing.
    EXPECT_EQ(fired, 1);
    handle->stop();
    // NoTap rather than Passed shows that the tap is gone, not merely ignoring the event.
    EXPECT_EQ(bridge->deliver(with_control), Delivery::NoTap);
}

// With shift held the event types "!", while the combo names "1", so comparing characters alone
// would miss it; the key code has to decide.
TEST_F(TriggerTest, HotKeyMatchesAShiftedCharacterByItsKey) {
    auto handle = arm("cmd+shift+1");
    EXPECT_EQ(bridge->deliver({KEY_DOWN, 0, 0x12, FLAG_COMMAND | FLAG_SHIFT, "!"}), P);
    EXPECT_EQ(fired, 1);
}

TEST_F(TriggerTest, RegistrationFailures) {
    LogLines log;
    EXPECT_EQ(register_trigger(bridge, "  ", count()), nullptr);
    EXPECT_EQ(register_trigger(bridge, "mouse:left+middle", count()), nullptr);
    EXPECT_TRUE(log.contains("Unsupported mouse trigger 'mouse:left+middle' (use middle/x1/x2 or left+right)."));
    EXPECT_EQ(register_trigger(bridge, "mouse:thumb", count()), nullptr);

    bridge->quartz = false;
    bridge->reason = "the macOS framework bridge is required (test)";
    // A hot key learns of the missing framework during registration and returns null, unlike the
    // mouse trigger below.
    EXPECT_EQ(register_trigger(bridge, "cmd+shift+space", count()), nullptr);
    EXPECT_TRUE(log.contains("Could not register trigger 'cmd+shift+space':"));
    // A mouse tap still gets a handle; its thread says why it never fires.
    auto mouse = register_trigger(bridge, "mouse:x2", count());
    ASSERT_TRUE(mouse);
    // The message comes from another thread, so the test polls for it, for about one second at
    // most.
    for (int i = 0; i < 100 && !log.contains("Quartz unavailable; mouse triggers disabled."); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(log.contains("Quartz unavailable; mouse triggers disabled. the macOS framework bridge is required"));
}

TEST_F(TriggerTest, ARefusedTapSaysWhichPermissionIsMissing) {
    bridge->refuse_taps = true;
    LogLines log;
    auto handle = register_trigger(bridge, "mouse:middle", count());
    // The refusal is met after registration has returned, so the caller holds a handle and only
    // the log tells of the failure.
    ASSERT_TRUE(handle);
    for (int i = 0; i < 100 && !log.contains("Failed to create CGEventTap"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(log.contains(
        "Failed to create CGEventTap for mouse triggers (needs Accessibility / Input Monitoring permission)."));
}

TEST_F(TriggerTest, TheSystemDisablingATapIsUndone) {
    auto handle = arm("mouse:middle");
    for (std::uint32_t notice : {TAP_DISABLED_BY_TIMEOUT, TAP_DISABLED_BY_USER_INPUT}) {
        // Delivering a notice first disables the taps, so the count of 1 below can only come from
        // the trigger enabling its tap again while handling the notice.
        EXPECT_EQ(bridge->mouse(notice), P) << notice;
        EXPECT_EQ(bridge->running_taps(), 1u) << "re-enabled";
        EXPECT_EQ(bridge->mouse(OTHER_MOUSE_DOWN, 2), S);
        EXPECT_EQ(bridge->mouse(OTHER_MOUSE_UP, 2), S);
    }
    // One press after each of the two notices.
    EXPECT_EQ(fired, 2);
}

TEST_F(TriggerTest, MouseAndHotkeyBackendsRegisterOnStart) {
    auto module = make_macos_backend(bridge);
    auto mouse = module->Mouse();
    EXPECT_TRUE(mouse->supports_side_buttons());
    mouse->register_button("x2", count());
    // Takes no effect and does not stop the other button from working: one mouse tap and one hot
    // key tap make up the two awaited below.
    mouse->register_button("mouse:left+middle", count());  // skipped at start
    auto hotkeys = module->Hotkeys();
    EXPECT_FALSE(hotkeys->supports_hold_mode());
    hotkeys->register_combo("f9", count());
    EXPECT_EQ(bridge->running_taps(), 0u) << "nothing is installed before start";
    mouse->start();
    hotkeys->start();
    ASSERT_TRUE(bridge->wait_for_taps(2));
    EXPECT_EQ(bridge->mouse(OTHER_MOUSE_DOWN, 4), S);
    // The event carries no characters, so f9 is recognised by its key code.
    EXPECT_EQ(bridge->deliver({KEY_DOWN, 0, 0x65, 0, ""}), P);
    EXPECT_EQ(fired, 2);
    mouse->stop();
    hotkeys->stop();
    EXPECT_EQ(bridge->running_taps(), 0u);
    EXPECT_EQ(module->make_typer(), nullptr);
    EXPECT_EQ(module->register_tap_hold("mouse:x1", {}, {}, {}, std::nullopt), nullptr);
    EXPECT_EQ(module->PRESETS()[3].trigger, "cmd+shift+space");
}

struct RecorderTest : ::testing::Test {
    std::shared_ptr<ScriptedBridge> bridge = std::make_shared<ScriptedBridge>();
    // Guards the two lists, which the recorder's callbacks fill from its own threads while the
    // test reads them.
    std::mutex mutex;
    std::vector<std::string> detected;
    std::vector<std::string> statuses;
    // Declared last so that it is destroyed first, while the mutex and lists its callbacks use
    // still exist.
    std::unique_ptr<MacTriggerRecorder> recorder = std::make_unique<MacTriggerRecorder>(
        bridge,
        [this](const TriggerClassification& c) {
            std::lock_guard lock(mutex);
            detected.push_back(c.trigger);
        },
        [this](const std::string& s) {
            std::lock_guard lock(mutex);
            statuses.push_back(s);
        });
    void SetUp() override {
        recorder->start();
        // Both taps must run before a test sends anything, or the first events could be missed.
        ASSERT_TRUE(bridge->wait_for_taps(2));
    }
    std::vector<std::string> seen() {
        std::lock_guard lock(mutex);
        return detected;
    }
    // The flags are those in force after the change: a press includes the modifier's own flag, and
    // a release leaves it out.
    InputEvent modifier(std::uint16_t code, std::uint64_t flags) { return {FLAGS_CHANGED, 0, code, flags, ""}; }
};

TEST_F(RecorderTest, ReportsHeldModifiersInOrderThenTheKeyOnce) {
    EXPECT_EQ(statuses, std::vector<std::string>{"Press a key combo or click a mouse button..."});
    bridge->deliver(modifier(0x38, FLAG_SHIFT));                  // shift
    bridge->deliver(modifier(0x37, FLAG_SHIFT | FLAG_COMMAND));   // cmd
    bridge->deliver({KEY_DOWN, 0, 0x28, FLAG_SHIFT | FLAG_COMMAND, "K"});
    // Shift was pressed before command, yet the result starts with cmd: the order is fixed, not
    // the order of pressing. The typed "K" is reported in lower case.
    EXPECT_EQ(seen(), std::vector<std::string>{"cmd+shift+k"});
    bridge->deliver({KEY_DOWN, 0, 0x28, FLAG_SHIFT | FLAG_COMMAND, "K"});
    bridge->mouse(OTHER_MOUSE_DOWN, 3);
    EXPECT_EQ(seen().size(), 1u) << "reported once";
    // The recorder stops by itself a little after reporting, so the test polls instead of checking
    // at once.
    for (int i = 0; i < 100 && bridge->running_taps() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(bridge->running_taps(), 0u) << "the recorder stops after reporting";
}

TEST_F(RecorderTest, OptionWithAFunctionKey) {
    bridge->deliver(modifier(0x3A, FLAG_ALTERNATE));
    bridge->deliver({KEY_DOWN, 0, 0x65, FLAG_ALTERNATE, ""});
    // The recorder writes "option" for this modifier, and takes the key's name from its code
    // because the event has no characters.
    EXPECT_EQ(seen(), std::vector<std::string>{"option+f9"});
}

TEST_F(RecorderTest, AModifierAloneReportsNothing) {
    bridge->deliver(modifier(0x38, FLAG_SHIFT));
    // Flags of 0 mean shift was let go; if it were still counted as held, the result would be
    // "shift+a".
    bridge->deliver(modifier(0x38, 0));
    bridge->deliver({KEY_DOWN, 0, 0x00, 0, "a"});
    EXPECT_EQ(seen(), std::vector<std::string>{"a"}) << "a released modifier is not held";
}

TEST_F(RecorderTest, ASideButtonIsReportedAndWithheld) {
    // An unknown button does not end the recording either, as the next press is still reported.
    EXPECT_EQ(bridge->mouse(OTHER_MOUSE_DOWN, 7), P) << "unknown buttons pass";
    EXPECT_EQ(bridge->mouse(OTHER_MOUSE_DOWN, 3), S);
    EXPECT_EQ(seen(), std::vector<std::string>{"mouse:x1"});
    // Stopping must be harmless after a report has been made, and when repeated.
    recorder->stop();
    recorder->stop();
}

}  // namespace
}  // namespace loquanta::platform::macos
