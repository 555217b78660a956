// Low-level mouse hooks on wine's real hook chain: a trigger button's press
// and release never reach the hooks (and applications) behind it, other
// buttons do, the chord hook lets injected clicks through untouched, the
// recorder maps presses to triggers, and a hook stops even before its loop.

#include "captured_log.hpp"
#include "platform/windows/mouse_hooks.hpp"
#include "win32_fixture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace loquanta::platform::windows {
namespace {

using namespace std::chrono_literals;

// A hook installed first stands for everything behind our hooks: what it
// sees is what reaches the applications.
class Observer {
public:
    Observer()
        : thread_(
              [this](WPARAM message, const MSLLHOOKSTRUCT&) {
                  std::lock_guard lock(mutex_);
                  ++seen_[message];
                  return HookVerdict::Pass;
              },
              "observer installed", "observer failed", "observer error") {
        thread_.start();
        EXPECT_TRUE(wait_until([this] { return thread_.installed(); }, 5s));
    }
    int seen(WPARAM message) {
        std::lock_guard lock(mutex_);
        return seen_[message];
    }

private:
    std::mutex mutex_;
    std::map<WPARAM, int> seen_;
    MouseHookThread thread_;
};

void click(DWORD down, DWORD up, DWORD data = 0) {
    INPUT events[2] = {mouse_input(down), mouse_input(up)};
    events[0].mi.mouseData = data;
    events[1].mi.mouseData = data;
    ASSERT_EQ(::SendInput(2, events, sizeof(INPUT)), 2u);
}

// Lets the hook threads process what was injected.
void settle() { ::Sleep(200); }

TEST(MouseHooks, ASingleButtonHookFiresOnThePressAndSwallowsTheClick) {
    struct Row {
        const char* button;
        DWORD down;
        DWORD up;
        DWORD data;
        WPARAM down_message;
        WPARAM up_message;
    };
    const Row rows[] = {
        {"middle", MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP, 0, WM_MBUTTONDOWN, WM_MBUTTONUP},
        {"x1", MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON1, WM_XBUTTONDOWN, WM_XBUTTONUP},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.button);
        Observer observer;
        std::atomic<int> fired{0};
        SingleButtonHook hook(row.button, [&] { ++fired; });
        clear_captured_log();
        hook.start();
        ASSERT_TRUE(wait_until([&] { return hook.installed(); }, 5s));
        EXPECT_TRUE(log_contains("INFO Mouse hook installed (SingleButtonHook)."));

        click(row.down, row.up, row.data);
        click(MOUSEEVENTF_LEFTDOWN, MOUSEEVENTF_LEFTUP);
        settle();
        EXPECT_EQ(fired, 1);
        EXPECT_EQ(observer.seen(row.down_message), 0);
        EXPECT_EQ(observer.seen(row.up_message), 0);
        EXPECT_EQ(observer.seen(WM_LBUTTONDOWN), 1) << "other buttons pass";
        EXPECT_EQ(observer.seen(WM_LBUTTONUP), 1);

        hook.stop();
        click(row.down, row.up, row.data);
        settle();
        EXPECT_EQ(fired, 1) << "a stopped hook fires no more";
        EXPECT_EQ(observer.seen(row.down_message), 1);
    }
}

TEST(MouseHooks, TheOtherSideButtonAndAThrowingCallbackPass) {
    Observer observer;
    SingleButtonHook hook("x2", [] { throw std::runtime_error("boom"); });
    hook.start();
    ASSERT_TRUE(wait_until([&] { return hook.installed(); }, 5s));
    clear_captured_log();
    click(MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON1);  // x1: not ours
    click(MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON2);  // ours, callback throws: still swallowed
    settle();
    EXPECT_EQ(observer.seen(WM_XBUTTONDOWN), 1);
    EXPECT_TRUE(log_contains("ERROR Mouse-button callback error:\nboom"));
}

TEST(MouseHooks, TheChordHookLetsInjectedClicksThroughUntouched) {
    // Our own replays are injected: seeing them again would loop. (SendInput
    // is all a test can produce, so the chord logic itself is covered by the
    // state-machine tables.)
    Observer observer;
    std::atomic<int> fired{0};
    ChordHook hook(
        [&](ChordPort& port) {
            return std::make_unique<HoldForwardChord>(port, MouseButton::Left, MouseButton::Right, [&] { ++fired; });
        },
        "Mouse-chord hook installed (left+right = toggle, hold-and-forward).");
    hook.start();
    ASSERT_TRUE(wait_until([&] { return hook.installed(); }, 5s));
    INPUT events[4] = {mouse_input(MOUSEEVENTF_LEFTDOWN), mouse_input(MOUSEEVENTF_RIGHTDOWN),
                       mouse_input(MOUSEEVENTF_LEFTUP), mouse_input(MOUSEEVENTF_RIGHTUP)};
    ASSERT_EQ(::SendInput(4, events, sizeof(INPUT)), 4u);
    settle();
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(observer.seen(WM_LBUTTONDOWN), 1);
    EXPECT_EQ(observer.seen(WM_RBUTTONUP), 1);
    hook.stop();
}

TEST(MouseHooks, TheRecorderMapsPressesToTriggersAndSwallowsThem) {
    Observer observer;
    std::mutex mutex;
    std::vector<std::string> reported;
    RecorderMouseHook hook([&](const std::string& trigger) {
        std::lock_guard lock(mutex);
        reported.push_back(trigger);
    });
    hook.start();
    ASSERT_TRUE(wait_until([&] { return hook.installed(); }, 5s));
    click(MOUSEEVENTF_MIDDLEDOWN, MOUSEEVENTF_MIDDLEUP);
    click(MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP, XBUTTON2);
    click(MOUSEEVENTF_RIGHTDOWN, MOUSEEVENTF_RIGHTUP);
    settle();
    hook.stop();
    std::lock_guard lock(mutex);
    EXPECT_EQ(reported, (std::vector<std::string>{"mouse:middle", "mouse:x2", "mouse:left+right"}));
    EXPECT_EQ(observer.seen(WM_MBUTTONDOWN), 0);
    EXPECT_EQ(observer.seen(WM_MBUTTONUP), 1) << "releases pass";
}

TEST(MouseHooks, AStopRightAfterTheStartEndsTheThread) {
    for (int i = 0; i < 5; ++i) {
        SingleButtonHook hook("middle", [] {});
        hook.start();
        hook.stop();  // joins: the test would hang if the loop were left running
        EXPECT_FALSE(hook.installed());
    }
}

}  // namespace
}  // namespace loquanta::platform::windows
