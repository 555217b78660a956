// The keyboard facility on wine's low-level keyboard hook: hot keys fire on
// press and swallow their key, refusals say why, a swallowed key still counts
// as held, the next combination can be read, keyboard tap/hold on top, and
// every thread of the Win32 layer named for the log.

#include "captured_log.hpp"
#include "platform/windows/keyboard_hotkeys.hpp"
#include "platform/windows/keyboard_tap_hold_hook.hpp"
#include "platform/windows/mouse_hooks.hpp"
#include "platform/windows/trigger_capture.hpp"
#include "win32_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace loquanta::platform::windows {
namespace {

using namespace std::chrono_literals;

// Sends all the events in one send_inputs call, each pair being a virtual key and whether it is
// the release. The ASSERT needs a void function and returns only from this helper, so the calling
// test goes on after a failure here.
void keys(std::initializer_list<std::pair<WORD, bool>> events) {
    std::vector<INPUT> inputs;
    for (const auto& [vk, up] : events) inputs.push_back(key_input(vk, up));
    ASSERT_EQ(send_inputs(inputs), inputs.size());
}

// Turns the outcome of add_hotkey into text: the exception's message, or "" when the combination
// was accepted. The returned id is dropped, so an accepted hot key stays registered in the
// facility and can conflict with later calls.
std::string refusal(HookKeyboardFacility& facility, const std::string& combo, bool suppress) {
    try {
        facility.add_hotkey(combo, [] {}, suppress);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(KeyboardFacility, ParsesCombosAndNamesTheKeysPressed) {
    const ComboKeys keys = parse_combo("Ctrl + Shift + Space");
    EXPECT_EQ(keys.modifiers, (std::vector<WORD>{VK_CONTROL, VK_SHIFT}));
    EXPECT_EQ(keys.key, VK_SPACE);
    EXPECT_EQ(parse_combo("f9").key, VK_F9);
    EXPECT_THROW(parse_combo("ctrl+bogus"), std::invalid_argument);
    EXPECT_THROW(parse_combo(" + "), std::invalid_argument);
    // A missing or repeated key would arm another shortcut than the one written.
    for (const char* combo : {"+space", "ctrl++space", "ctrl+space+", "ctrl + + space", "ctrl+ctrl+ctrl", "Ctrl+shift+ctrl+a"}) {
        SCOPED_TRACE(combo);
        EXPECT_THROW(parse_combo(combo), std::invalid_argument);
    }
    EXPECT_EQ(combo_name({VK_CONTROL, VK_MENU}, 'D'), "ctrl+alt+d");
    EXPECT_EQ(combo_name({VK_SHIFT, VK_CONTROL}, VK_SPACE), "ctrl+shift+space");
    EXPECT_EQ(combo_name({}, VK_F9), "f9");
    EXPECT_EQ(parse_combo(combo_name({VK_LWIN}, VK_PRIOR)).key, VK_PRIOR) << "names read back parse again";
}

TEST(KeyboardFacility, AHotKeyFiresOnPressAndItsKeyNeverReachesTheWindow) {
    EditWindow& target = fresh_edit_window();
    HookKeyboardFacility facility;
    // Atomic because the callback may run on another thread while this one polls the count.
    std::atomic<int> fired{0};
    const auto id = facility.add_hotkey("ctrl+shift+space", [&] { ++fired; }, true);

    // Space is left down on purpose: the hot key has to fire, and is_pressed has to report the
    // key, before any release is sent.
    keys({{VK_CONTROL, false}, {VK_SHIFT, false}, {VK_SPACE, false}});
    ASSERT_TRUE(wait_until([&] { return fired == 1; }, 3s)) << "fires on the press";
    EXPECT_TRUE(facility.is_pressed("space")) << "swallowed, but held";
    keys({{VK_SPACE, true}, {VK_SHIFT, true}, {VK_CONTROL, true}});
    keys({{'A', false}, {'A', true}, {VK_SPACE, false}, {VK_SPACE, true}});  // no modifiers: not the combo
    // The whole text is compared, so a space that leaked from the combination would stand before
    // the "a" and fail the match.
    EXPECT_TRUE(target.wait_for_text(L"a ", 3s)) << "only the plain keys arrive";
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(facility.is_pressed("space"));

    facility.remove_hotkey(id);
    // The same combination again, now without a registration. A callback that does not run gives
    // no signal to wait for, hence a fixed pause instead of polling.
    keys({{VK_CONTROL, false}, {VK_SHIFT, false}, {VK_SPACE, false}, {VK_SPACE, true}, {VK_SHIFT, true},
          {VK_CONTROL, true}});
    ::Sleep(200);
    EXPECT_EQ(fired, 1) << "a removed hot key fires no more";
}

TEST(KeyboardFacility, RefusalsSayWhy) {
    HookKeyboardFacility facility;
    EXPECT_EQ(refusal(facility, "ctrl+bogus", true), "unknown key 'bogus'");
    EXPECT_EQ(refusal(facility, "f9", true), "");
    // The clash with "f9" is found whatever the letter case, while the message quotes the
    // combination as the caller wrote it.
    EXPECT_EQ(refusal(facility, "F9", true), "'F9' is already taken by another trigger");
    EXPECT_EQ(refusal(facility, "F9", false), "") << "the retry without suppression is accepted";
}

TEST(KeyboardFacility, ReadsTheNextCombination) {
    HookKeyboardFacility facility;
    // read_hotkey blocks until a combination arrives, so it runs on its own thread, and the pause
    // below lets it start listening before the keys are sent. The future is declared after the
    // facility and its destructor waits for the read, so the facility outlives the call.
    auto read = std::async(std::launch::async, [&] { return facility.read_hotkey(); });
    ::Sleep(200);
    keys({{VK_CONTROL, false}, {VK_F9, false}, {VK_F9, true}, {VK_CONTROL, true}});
    ASSERT_EQ(read.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(read.get(), "ctrl+f9");
}

TEST(KeyboardTapHold, TapAndHoldOfARealKey) {
    HookKeyboardFacility facility;
    std::mutex mutex;
    std::vector<std::string> events;
    // Builds a callback that appends one fixed word to the list. The word's pointer is copied, but
    // the mutex and the list are captured by reference and so must be declared before the
    // KeyboardTapHold that keeps the callbacks.
    auto note = [&](const char* what) {
        return [&, what] {
            std::lock_guard lock(mutex);
            events.emplace_back(what);
        };
    };
    KeyboardTapHold taphold(facility, "f8", note("tap"), note("hold start"), note("hold end"), 0.1);
    // The 0.1 s asked for above is raised to 0.2 s, and the timings below are chosen around that
    // value.
    EXPECT_DOUBLE_EQ(taphold.hold_seconds(), 0.2);
    taphold.start();

    // Held for about 50 ms, well under 0.2 s, so the release gives a tap.
    keys({{VK_F8, false}});
    ::Sleep(50);
    keys({{VK_F8, true}});
    ASSERT_TRUE(wait_until([&] { std::lock_guard lock(mutex); return events.size() == 1; }, 3s));
    // Held for about 600 ms, well over 0.2 s: "hold start" and then, on release, "hold end" bring
    // the list from one entry to three.
    keys({{VK_F8, false}});
    ::Sleep(600);
    keys({{VK_F8, true}});
    ASSERT_TRUE(wait_until([&] { std::lock_guard lock(mutex); return events.size() == 3; }, 3s));
    taphold.stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(events, (std::vector<std::string>{"tap", "hold start", "hold end"}));
}

// Trigger capture records what it was handed, first detection only.
struct Detections {
    // Guards the list, since the sink may be called from a capture thread while the test polls
    // get().
    std::mutex mutex;
    std::vector<std::string> seen;
    // The returned function holds a pointer to this object, so the Detections must outlive the
    // TriggerCapture using it; the tests below declare it first for that reason.
    std::function<bool(const std::string&)> sink() {
        return [this](const std::string& trigger) {
            std::lock_guard lock(mutex);
            seen.push_back(trigger);
            // Every call is stored, but only the first gets true. Entries beyond the first
            // therefore show that the capture called the sink again.
            return seen.size() == 1;
        };
    }
    std::vector<std::string> get() {
        // Returns a copy made under the lock, which callers can compare without holding it.
        std::lock_guard lock(mutex);
        return seen;
    }
};

TEST(TriggerCapture, StoppingWithNothingPressedEndsTheKeyboardReadWithoutADetection) {
    HookKeyboardFacility facility;
    Detections detections;
    {
        TriggerCapture capture(facility, detections.sink());
        capture.start();
        ::Sleep(200);
        capture.stop();
    }  // joins the keyboard thread: this would hang if the Shift tap did not end the read
    EXPECT_TRUE(detections.get().empty());
}

TEST(TriggerCapture, TheFirstPressWinsKeyboardOrMouse) {
    HookKeyboardFacility facility;
    {
        Detections detections;
        TriggerCapture capture(facility, detections.sink());
        capture.start();
        ::Sleep(200);
        keys({{VK_CONTROL, false}, {VK_MENU, false}, {'D', false}, {'D', true}, {VK_MENU, true}, {VK_CONTROL, true}});
        ASSERT_TRUE(wait_until([&] { return !detections.get().empty(); }, 3s));
        // A second trigger after the first was accepted. The single entry expected below shows
        // that the mouse press was not passed to the sink as well.
        INPUT middle[2] = {mouse_input(MOUSEEVENTF_MIDDLEDOWN), mouse_input(MOUSEEVENTF_MIDDLEUP)};
        ::SendInput(2, middle, sizeof(INPUT));
        ::Sleep(200);
        EXPECT_EQ(detections.get(), (std::vector<std::string>{"ctrl+alt+d"}));
    }
    {
        // The mouse half starts from an empty list and a new capture but shares the facility, so
        // the first capture must have left it usable.
        Detections detections;
        TriggerCapture capture(facility, detections.sink());
        capture.start();
        ::Sleep(200);
        INPUT back[2] = {mouse_input(MOUSEEVENTF_XDOWN), mouse_input(MOUSEEVENTF_XUP)};
        // MOUSEEVENTF_XDOWN and XUP do not say which side button is meant; mouseData does, and
        // XBUTTON1 has to come back as "mouse:x1".
        back[0].mi.mouseData = back[1].mi.mouseData = XBUTTON1;
        ::SendInput(2, back, sizeof(INPUT));
        ASSERT_TRUE(wait_until([&] { return !detections.get().empty(); }, 3s));
        EXPECT_EQ(detections.get(), (std::vector<std::string>{"mouse:x1"}));
    }
}

TEST(BackendThreads, EveryThreadIsNamedForTheLog) {
    // The log says which thread wrote a line: each Win32 thread names itself.
    std::mutex mutex;
    std::map<std::string, std::string> seen;  // what ran -> the thread it ran on
    auto note = [&](const char* what) {
        return [&, what] {
            std::lock_guard lock(mutex);
            seen.emplace(what, current_backend_thread_name());
        };
    };
    clear_captured_log();
    {
        SingleButtonHook button("middle", note("mouse button"));
        button.start();
        ChordHook chord(
            [&](ChordPort& port) {
                return std::make_unique<HoldForwardChord>(port, MouseButton::Left, MouseButton::Right, [] {});
            },
            "Mouse-chord hook installed (left+right).");
        chord.start();
        ASSERT_TRUE(wait_until([&] { return button.installed() && chord.installed(); }, 5s));
        INPUT middle[2] = {mouse_input(MOUSEEVENTF_MIDDLEDOWN), mouse_input(MOUSEEVENTF_MIDDLEUP)};
        ::SendInput(2, middle, sizeof(INPUT));
        ASSERT_TRUE(wait_until([&] { std::lock_guard lock(mutex); return seen.count("mouse button") == 1; }, 3s));
        chord.stop();
        button.stop();
    }
    HookKeyboardFacility facility;
    facility.add_hotkey("ctrl+f7", note("hot key"), true);
    KeyboardTapHold taphold(facility, "f8", [] {}, note("hold start"), [] {}, 0.1);
    taphold.start();
    keys({{VK_CONTROL, false}, {VK_F7, false}, {VK_F7, true}, {VK_CONTROL, true}});
    keys({{VK_F8, false}});
    ::Sleep(500);
    keys({{VK_F8, true}});
    ASSERT_TRUE(wait_until([&] { std::lock_guard lock(mutex); return seen.size() == 3; }, 3s));
    taphold.stop();
    {
        TriggerCapture capture(facility, [&](const std::string&) {
            note("recorded key")();
            return true;
        });
        capture.start();
        ::Sleep(200);
        keys({{VK_F6, false}, {VK_F6, true}});
        ASSERT_TRUE(wait_until([&] { std::lock_guard lock(mutex); return seen.size() == 4; }, 3s));
    }
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::map<std::string, std::string>{{"mouse button", "mousehook"},
                                                        {"hot key", "kbdhook"},
                                                        {"hold start", "kbd-taphold"},
                                                        {"recorded key", "trigrec-kb"}}));
    EXPECT_EQ(thread_that_logged("Mouse-chord hook installed (left+right)."), "mousechord");
    EXPECT_EQ(thread_that_logged("Mouse hook installed (SingleButtonHook)."), "mousehook");
}

}  // namespace
}  // namespace loquanta::platform::windows
