// Trigger capture on fake devices: the first key or button pressed, named
// the way the trigger picker offers it, once.

#include "fake_input_tree.hpp"

#include "core/logging.hpp"
#include "platform/linux_common/evdev_trigger_recorder.hpp"
#include "platform/linux_common/linux_backend.hpp"
#include "platform/trigger_recorder.hpp"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace loquanta;
using namespace loquanta::test;
using namespace loquanta::platform;
using namespace loquanta::platform::linux_common;

namespace {

// What the recorder reported, and on which thread. The detection callback runs on the recorder's
// own thread, hence the lock around the fields.
struct Seen {
    std::mutex mutex;
    std::vector<TriggerClassification> detected;
    std::vector<std::string> statuses;
    std::string thread;

    // The callback points back at this object, so a Seen must outlive the recorder; the tests
    // declare it first for that reason.
    DetectCallback on_detect() {
        return [this](const TriggerClassification& c) {
            std::lock_guard lock(mutex);
            detected.push_back(c);
            thread = core::current_thread_name();
        };
    }
    StatusCallback on_status() {
        return [this](const std::string& s) {
            std::lock_guard lock(mutex);
            statuses.push_back(s);
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return detected.size();
    }
};

// The process's open file descriptors.
std::set<std::string> open_descriptors() {
    std::set<std::string> fds;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        fds.insert(entry.path().filename().string());
    return fds;
}

}  // namespace

TEST(EvdevTriggerRecorder, ReportsTheFirstPressOnce) {
    struct Case {
        int code;
        const char* caps;
        std::string trigger;
        std::string label;
    };
    const Case cases[] = {
        {KEY_F9, KEYBOARD_CAPS, "f9", "f9"},
        {KEY_SPACE, KEYBOARD_CAPS, "space", "space"},
        {BTN_LEFT, MOUSE_CAPS, "mouse:left+right", "Left + Right click (chord)"},
        {BTN_RIGHT, MOUSE_CAPS, "mouse:left+right", "Left + Right click (chord)"},
        {BTN_MIDDLE, MOUSE_CAPS, "mouse:middle", "Middle mouse button"},
        {BTN_SIDE, MOUSE_CAPS, "mouse:x1", "Mouse side button (back / thumb 1)"},
        {BTN_EXTRA, MOUSE_CAPS, "mouse:x2", "Mouse side button (forward / thumb 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        FakeInputTree tree;
        auto device = tree.add_device("event2", c.caps);
        Seen seen;
        EvdevTriggerRecorder recorder(tree.env(), "linux-wayland", seen.on_detect(), seen.on_status());
        recorder.start();
        // Releases, repeats and buttons without a key name are not captures.
        device->write_records({{EV_KEY, KEY_A, 0}, {EV_KEY, KEY_B, 2}, {EV_KEY, BTN_0, 1}, {EV_REL, REL_X, 3},
                               {EV_KEY, c.code, 1}, {EV_SYN, SYN_REPORT, 0}, {EV_KEY, KEY_Z, 1}});
        ASSERT_TRUE(wait_until([&] { return seen.count() == 1; }));
        recorder.stop();
        recorder.stop();
        std::lock_guard lock(seen.mutex);
        ASSERT_EQ(seen.detected.size(), 1u);
        EXPECT_EQ(seen.detected[0].trigger, c.trigger);
        EXPECT_EQ(seen.detected[0].label, c.label);
        EXPECT_EQ(seen.thread, "trigrec-evdev");
        EXPECT_EQ(seen.statuses, std::vector<std::string>{std::string(RECORDER_PROMPT)});
    }
}

// Whole combinations: the modifiers held when a key goes down, in the order
// a combo is written; a modifier alone is never the answer.
TEST(ComboCapture, ModifiersHeldWithAKeyMakeTheCombo) {
    struct Case {
        std::vector<std::pair<int, int>> events;
        std::optional<std::string> trigger;  // what the last event completes
    };
    const Case cases[] = {
        {{{KEY_LEFTCTRL, 1}, {KEY_LEFTSHIFT, 1}, {KEY_SPACE, 1}}, "ctrl+shift+space"},
        {{{KEY_RIGHTSHIFT, 1}, {KEY_RIGHTCTRL, 1}, {KEY_F9, 1}}, "ctrl+shift+f9"},  // written order, either side
        {{{KEY_LEFTMETA, 1}, {KEY_LEFTALT, 1}, {KEY_D, 1}}, "alt+super+d"},
        {{{KEY_LEFTCTRL, 1}}, std::nullopt},
        {{{KEY_LEFTCTRL, 1}, {KEY_LEFTCTRL, 2}, {KEY_LEFTCTRL, 0}}, std::nullopt},
        {{{KEY_LEFTCTRL, 1}, {KEY_LEFTCTRL, 0}, {KEY_F8, 1}}, "f8"},  // released before the key
        {{{KEY_LEFTCTRL, 1}, {KEY_F8, 2}}, std::nullopt},              // a repeat is no press
        {{{KEY_LEFTCTRL, 1}, {BTN_SIDE, 1}}, "mouse:x1"},              // buttons take no modifiers
    };
    for (const auto& c : cases) {
        ComboCapture capture(InputEnvironment{});
        std::optional<std::string> last;
        for (const auto& [code, value] : c.events) last = capture.feed(code, value);
        EXPECT_EQ(last, c.trigger) << c.trigger.value_or("(nothing)");
    }
}

TEST(EvdevTriggerRecorder, LaterInputIsIgnoredAndStopMayComeFromTheCallback) {
    FakeInputTree tree;
    auto keyboard = tree.add_device("event0", KEYBOARD_CAPS);
    auto mouse = tree.add_device("event1", MOUSE_CAPS);
    Seen seen;
    // Declared before it is assigned, because the callback needs it to stop the recorder it
    // belongs to.
    std::unique_ptr<TriggerRecorder> recorder;
    recorder = make_linux_input_backend("linux-x11", tree.env())
                   ->make_trigger_recorder(
                       [&](const TriggerClassification& c) {
                           // Recorded before the stop, so the test's wait can end while the
                           // callback is still inside stop().
                           seen.on_detect()(c);
                           recorder->stop();  // what a picker does when it has its answer
                       },
                       seen.on_status());
    recorder->start();
    mouse->key(BTN_SIDE, 1);
    ASSERT_TRUE(wait_until([&] { return seen.count() == 1; }));
    keyboard->key(KEY_F9, 1);
    mouse->key(BTN_EXTRA, 1);
    // A stop from outside, after the one made inside the callback, must not hang or fail.
    recorder->stop();
    EXPECT_EQ(seen.count(), 1u);
    EXPECT_EQ(seen.detected[0].trigger, "mouse:x1");
    recorder->start();  // a stopped recorder is not started again
    EXPECT_EQ(seen.statuses.size(), 1u);
}

// The trigger picker lets go of its recorder as soon as it has an answer,
// which may be inside on_detect on the capture thread: the thread then winds
// down on its own, touching nothing of the destroyed recorder, and closes its
// devices and its wake descriptor. The callback itself must outlive the
// recorder until it returns. (Under AddressSanitizer a read of the recorder or
// of this callback's captures after the reset shows as a use after free.)
TEST(EvdevTriggerRecorder, MayBeDestroyedInsideItsOwnDetection) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        FakeInputTree tree;
        auto mouse = tree.add_device("event1", MOUSE_CAPS);
        auto keyboard = tree.add_device("event2", KEYBOARD_CAPS);
        const auto backend = make_linux_input_backend("linux-x11", tree.env());
        const auto before = open_descriptors();
        Seen seen;
        std::atomic<bool> destroyed{false};
        std::unique_ptr<TriggerRecorder> recorder;
        recorder = backend->make_trigger_recorder(
            [&](const TriggerClassification& c) {
                seen.on_detect()(c);
                recorder.reset();
                destroyed = true;
            },
            seen.on_status());
        recorder->start();
        ASSERT_TRUE(wait_until([&] { return seen.statuses.size() == 1; }));
        // Two presses in one read: the second must not be looked at once the recorder is gone.
        mouse->write_records({{EV_KEY, BTN_SIDE, 1}, {EV_KEY, BTN_EXTRA, 1}, {EV_SYN, SYN_REPORT, 0}});
        ASSERT_TRUE(wait_until([&] { return destroyed.load(); }));
        keyboard->key(KEY_F9, 1);
        EXPECT_TRUE(wait_until([&] { return open_descriptors() == before; }))
            << "descriptors left open by the capture thread";
        EXPECT_EQ(seen.count(), 1u);
        EXPECT_EQ(seen.detected[0].trigger, "mouse:x1");
    }
}

TEST(EvdevTriggerRecorder, SaysWhyItCannotCapture) {
    {
        FakeInputTree tree;  // no event nodes
        Seen seen;
        EvdevTriggerRecorder recorder(tree.env(), "linux-x11", seen.on_detect(), seen.on_status());
        recorder.start();
        // Checked right after start() without waiting, so the reason has to be reported before
        // start() returns.
        EXPECT_EQ(seen.statuses, std::vector<std::string>{"Cannot read /dev/input (add user to group 'input')."});
    }
    {
        FakeInputTree tree;
        // With a keyboard in place, the message can only be about the library and not about
        // unreadable devices.
        auto keyboard = tree.add_device("event0");
        auto env = tree.env();
        env.evdev_library = "libevdev-not-installed.so.9";
        Seen seen;
        EvdevTriggerRecorder recorder(env, "linux-x11", seen.on_detect(), seen.on_status());
        recorder.start();
        EXPECT_EQ(seen.statuses,
                  std::vector<std::string>{"Cannot capture triggers: the evdev input library is not available."});
    }
    {
        FakeInputTree tree;
        auto keyboard = tree.add_device("event0");
        Seen seen;
        EvdevTriggerRecorder recorder(tree.env(), "linux-x11", seen.on_detect(), seen.on_status());
        recorder.stop();  // stopped before it started
        recorder.start();
        // The early stop is remembered: start() then does nothing, and not even the prompt
        // appears.
        EXPECT_TRUE(seen.statuses.empty());
    }
}
