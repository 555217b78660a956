// The mouse-chord and keyboard tap/hold state machines, driven from event
// tables on a scripted clock: what reaches the applications (verdicts and
// replayed clicks) and when the callbacks fire. Runs on Linux and, cross
// built, under wine.

#include "platform/input_logic/chord_machine.hpp"
#include "platform/input_logic/keyboard_tap_hold.hpp"
#include "platform/input_logic/timer_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace loquanta::platform {
namespace {

std::string stamp(double t) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2f", t);
    return buf;
}

// A port that writes down what the machine does, with the scripted time.
class ScriptedPort : public ChordPort {
public:
    double now = 0;
    std::vector<std::string> log;
    struct Armed {
        double deadline;
        std::uint64_t token;
    };
    std::map<ChordTimer, Armed> armed;

    void synthesize(MouseButton button, bool down) override {
        log.push_back(stamp(now) + " " + std::string(chord_button_name(button)) + (down ? " down" : " up"));
    }
    void arm_timer(ChordTimer timer, double seconds, std::uint64_t token) override {
        armed[timer] = Armed{now + seconds, token};
    }
    void cancel_timer(ChordTimer timer) override { armed.erase(timer); }
    void callback_failed(std::string_view where, std::exception_ptr) override {
        log.push_back(stamp(now) + " error " + std::string(where));
    }
    TriggerCallback note(const std::string& what) {
        return [this, what] { log.push_back(stamp(now) + " " + what); };
    }
};

// Runs the timers due by `t`, in order, then sets the clock to `t`.
void advance(ScriptedPort& port, ChordMachine& machine, double t) {
    while (true) {
        auto due = port.armed.end();
        for (auto it = port.armed.begin(); it != port.armed.end(); ++it) {
            if (it->second.deadline <= t + 1e-9 && (due == port.armed.end() || it->second.deadline < due->second.deadline))
                due = it;
        }
        if (due == port.armed.end()) break;
        const auto [timer, armed] = *due;
        port.armed.erase(due);
        port.now = armed.deadline;
        machine.timer_expired(timer, armed.token);
    }
    port.now = t;
}

MouseButton button_named(const std::string& name) {
    if (name == "left") return MouseButton::Left;
    if (name == "right") return MouseButton::Right;
    if (name == "middle") return MouseButton::Middle;
    throw std::invalid_argument(name);
}

// One step: at time t, an event ("down left", "up right", "move 17 10",
// "injected down left", "other") and the verdict it must get ("pass" or
// "swallow"); "wait" only lets the clock run.
struct Step {
    double t;
    std::string event;
    std::string verdict;
};

struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> expected;  // replayed clicks and callbacks, with their times
};

void run_case(const Case& c, ScriptedPort& port, ChordMachine& machine) {
    SCOPED_TRACE(c.name);
    for (const auto& step : c.steps) {
        advance(port, machine, step.t);
        if (step.event == "wait") continue;
        std::istringstream words(step.event);
        std::string word;
        words >> word;
        MouseEvent event;
        if (word == "injected") {
            event.injected = true;
            words >> word;
        }
        if (word == "down" || word == "up") {
            std::string name;
            words >> name;
            event.kind = word == "down" ? MouseEventKind::Down : MouseEventKind::Up;
            event.button = button_named(name);
            event.x = 100;
            event.y = 100;
        } else if (word == "move") {
            event.kind = MouseEventKind::Move;
            words >> event.x >> event.y;
        } else {
            event.kind = MouseEventKind::Other;
        }
        const HookVerdict verdict = machine.handle(event);
        EXPECT_EQ(verdict == HookVerdict::Suppress ? "swallow" : "pass", step.verdict)
            << "at " << step.t << ": " << step.event;
    }
    EXPECT_EQ(port.log, c.expected);
}

TEST(HoldForwardChord, ClicksDragsAndChordsOfLeftAndRight) {
    const std::vector<Case> cases = {
        {"a left click reaches the application whole at its release",
         {{0.00, "down left", "swallow"}, {0.03, "up left", "swallow"}},
         {"0.03 left down", "0.03 left up"}},
        {"a press held past the window starts at 0.06 s; its release passes",
         {{0.00, "down left", "swallow"}, {0.50, "up left", "pass"}},
         {"0.06 left down"}},
        {"moving more than 6 pixels starts a drag at once",
         {{0.00, "down left", "swallow"}, {0.01, "move 106 100", "pass"}, {0.02, "move 107 100", "pass"},
          {0.30, "up left", "pass"}},
         {"0.02 left down"}},
        {"moving more than 6 pixels vertically starts the drag too",
         {{0.00, "down left", "swallow"}, {0.01, "move 100 93", "pass"}, {0.30, "up left", "pass"}},
         {"0.01 left down"}},
        {"left then right within the window fires once and swallows both releases",
         {{0.00, "down left", "swallow"}, {0.03, "down right", "swallow"}, {0.20, "up left", "swallow"},
          {0.25, "up right", "swallow"}},
         {"0.03 chord"}},
        {"right then left fires as well",
         {{0.00, "down right", "swallow"}, {0.05, "down left", "swallow"}, {0.20, "up right", "swallow"},
          {0.21, "up left", "swallow"}},
         {"0.05 chord"}},
        {"a right press 0.1 s after left is no chord: left committed, right pending",
         {{0.00, "down left", "swallow"}, {0.10, "down right", "swallow"}, {0.12, "up right", "swallow"},
          {0.30, "up left", "pass"}},
         {"0.06 left down", "0.12 right down", "0.12 right up"}},
        {"injected events, our replays among them, pass untouched",
         {{0.00, "injected down left", "pass"}, {0.01, "injected down right", "pass"},
          {0.02, "injected up left", "pass"}, {0.03, "injected up right", "pass"}},
         {}},
        {"the same button again commits the first press and passes",
         {{0.00, "down left", "swallow"}, {0.02, "down left", "pass"}},
         {"0.02 left down"}},
        {"buttons outside the chord and other messages pass",
         {{0.00, "down middle", "pass"}, {0.01, "up middle", "pass"}, {0.02, "other", "pass"}},
         {}},
    };
    for (const auto& c : cases) {
        ScriptedPort port;
        HoldForwardChord machine(port, MouseButton::Left, MouseButton::Right, port.note("chord"));
        run_case(c, port, machine);
    }
}

TEST(HoldForwardChord, AStaleChordTimerNeverReplaysAPressWithoutItsRelease) {
    // The timer thread ran out just as the hook resolved the press (and the
    // next press began): its late expiry must do nothing.
    ScriptedPort port;
    HoldForwardChord machine(port, MouseButton::Left, MouseButton::Right, port.note("chord"));
    machine.handle({MouseEventKind::Down, MouseButton::Left, 0, 0});
    const std::uint64_t first_token = port.armed.at(ChordTimer::Chord).token;
    machine.handle({MouseEventKind::Up, MouseButton::Left, 0, 0});  // replays the click
    machine.timer_expired(ChordTimer::Chord, first_token);
    machine.handle({MouseEventKind::Down, MouseButton::Left, 0, 0});  // a new pending press
    machine.timer_expired(ChordTimer::Chord, first_token);
    EXPECT_EQ(port.log, (std::vector<std::string>{"0.00 left down", "0.00 left up"}));
    machine.timer_expired(ChordTimer::Chord, port.armed.at(ChordTimer::Chord).token);  // the live one
    EXPECT_EQ(port.log.back(), "0.00 left down");
    EXPECT_EQ(port.log.size(), 3u);
}

TEST(HoldForwardChord, AThrowingCallbackIsReportedAndTheHookGoesOn) {
    ScriptedPort port;
    HoldForwardChord machine(port, MouseButton::Left, MouseButton::Middle,
                             [] { throw std::runtime_error("boom"); });
    run_case({"chord with a failing callback",
              {{0.00, "down middle", "swallow"}, {0.01, "down left", "swallow"}, {0.10, "up left", "swallow"},
               {0.11, "up middle", "swallow"}, {0.20, "down left", "swallow"}, {0.25, "up left", "swallow"}},
              {"0.01 error Mouse-chord callback error:", "0.25 left down", "0.25 left up"}},
             port, machine);
}

TEST(MultiChord, ChordsSharingAButtonNeverFight) {
    const std::vector<Case> cases = {
        {"left then middle fires only the command chord",
         {{0.00, "down left", "swallow"}, {0.03, "down middle", "swallow"}, {0.10, "up middle", "swallow"},
          {0.12, "up left", "swallow"}},
         {"0.03 command"}},
        {"left then right fires the dictation chord",
         {{0.00, "down left", "swallow"}, {0.02, "down right", "swallow"}, {0.10, "up left", "swallow"},
          {0.12, "up right", "swallow"}},
         {"0.02 dictation"}},
        {"right then middle is not registered: right committed, middle pending",
         {{0.00, "down right", "swallow"}, {0.02, "down middle", "swallow"}, {0.04, "up middle", "swallow"},
          {0.30, "up right", "pass"}},
         {"0.02 right down", "0.04 middle down", "0.04 middle up"}},
        {"the same button twice commits the first press and withholds the second",
         {{0.00, "down left", "swallow"}, {0.02, "down left", "swallow"}, {0.04, "up left", "swallow"}},
         {"0.02 left down", "0.04 left down", "0.04 left up"}},
        {"a late second button makes no chord",
         {{0.00, "down left", "swallow"}, {0.07, "down middle", "swallow"}, {0.10, "up middle", "swallow"},
          {0.21, "up left", "pass"}},
         {"0.06 left down", "0.10 middle down", "0.10 middle up"}},
    };
    for (const auto& c : cases) {
        ScriptedPort port;
        MultiChord machine(port, {{MouseButton::Left, MouseButton::Right, port.note("dictation")},
                                  {MouseButton::Left, MouseButton::Middle, port.note("command")}});
        run_case(c, port, machine);
    }
}

TEST(TapHoldChord, TapAndHoldOfTheChord) {
    const std::vector<Case> cases = {
        {"released after 0.3 s: a tap at the first release, the other release swallowed",
         {{0.00, "down left", "swallow"}, {0.15, "down right", "swallow"}, {0.45, "up right", "swallow"},
          {0.50, "up left", "swallow"}},
         {"0.45 tap"}},
        {"held for 1 s: hold start 0.7 s after the chord, hold end at the first release",
         {{0.00, "down right", "swallow"}, {0.05, "down left", "swallow"}, {1.05, "up left", "swallow"},
          {1.10, "up right", "swallow"}},
         {"0.75 hold start", "1.05 hold end"}},
        {"a plain click is replayed at its release",
         {{0.00, "down left", "swallow"}, {0.10, "up left", "swallow"}},
         {"0.10 left down", "0.10 left up"}},
        {"the second button after 0.22 s is no chord",
         {{0.00, "down left", "swallow"}, {0.30, "down right", "swallow"}, {0.35, "up right", "swallow"},
          {0.40, "up left", "pass"}},
         {"0.22 left down", "0.35 right down", "0.35 right up"}},
        {"a press and drag starts once the cursor moves",
         {{0.00, "down right", "swallow"}, {0.05, "move 100 107", "pass"}, {0.50, "up right", "pass"}},
         {"0.05 right down"}},
    };
    for (const auto& c : cases) {
        ScriptedPort port;
        TapHoldChord machine(port, MouseButton::Left, MouseButton::Right, port.note("tap"), port.note("hold start"),
                             port.note("hold end"), std::nullopt);
        run_case(c, port, machine);
    }
}

TEST(TapHoldChord, HoldTimeAndAStaleHoldTimer) {
    ScriptedPort port;
    TapHoldChord zero(port, MouseButton::Left, MouseButton::Right, {}, {}, {}, 0.0);
    EXPECT_DOUBLE_EQ(zero.hold_seconds(), 0.7);
    TapHoldChord machine(port, MouseButton::Left, MouseButton::Right, port.note("tap"), port.note("hold start"),
                         port.note("hold end"), 1.5);
    EXPECT_DOUBLE_EQ(machine.hold_seconds(), 1.5);
    machine.handle({MouseEventKind::Down, MouseButton::Left});
    machine.handle({MouseEventKind::Down, MouseButton::Right});
    const std::uint64_t hold_token = port.armed.at(ChordTimer::Hold).token;
    machine.handle({MouseEventKind::Up, MouseButton::Left});  // a tap
    machine.timer_expired(ChordTimer::Hold, hold_token);      // too late: no hold start
    EXPECT_EQ(port.log, (std::vector<std::string>{"0.00 tap"}));
}

TEST(ChordButtons, ChordTriggersInFlatForm) {
    using Pair = std::optional<std::pair<MouseButton, MouseButton>>;
    const std::pair<const char*, Pair> rows[] = {
        {"mouse:left+right", Pair({MouseButton::Left, MouseButton::Right})},
        {"mouse:right+left", Pair({MouseButton::Right, MouseButton::Left})},
        {"mouse:scroll+right", Pair({MouseButton::Middle, MouseButton::Right})},
        {"mouse:wheel++left", Pair({MouseButton::Middle, MouseButton::Left})},  // empty pieces dropped
        {"mouse:scrollwheel+left", Pair({MouseButton::Middle, MouseButton::Left})},
        {"mouse:left+x1", std::nullopt},  // side buttons do not chord
        {"mouse:left+left", std::nullopt},
        {"mouse:left+right+middle", std::nullopt},
        {"mouse:left", std::nullopt},
        {"ctrl+left", std::nullopt},
    };
    for (const auto& [flat, expected] : rows) EXPECT_EQ(parse_chord_buttons(flat), expected) << flat;
}

// Keyboard tap/hold: the watcher loop on a scripted clock (whole
// milliseconds, so no rounding drift) whose pauses move time on.
struct KeyboardRun {
    std::vector<std::string> log;
    long now_ms = 0;
};

KeyboardRun watch_with_release_at(std::optional<double> hold_seconds, long release_ms) {
    KeyboardRun run;
    auto note = [&run](const char* what) {
        return [&run, what] { run.log.push_back(stamp(run.now_ms / 1000.0) + " " + what); };
    };
    KeyboardTapHoldLogic logic(note("tap"), note("hold start"), note("hold end"), hold_seconds, {});
    EXPECT_TRUE(logic.press());
    logic.watch([&] { return run.now_ms / 1000.0; }, [&] { return run.now_ms < release_ms; },
                [&](double s) { run.now_ms += std::lround(s * 1000); });
    EXPECT_TRUE(logic.press()) << "the watch is over, a new press starts another";
    return run;
}

TEST(KeyboardTapHold, TapHoldAndTheThirtySecondCap) {
    struct Row {
        std::optional<double> hold;
        long release_ms;
        std::vector<std::string> expected;
    };
    const std::vector<Row> rows = {
        {std::nullopt, 300, {"0.30 tap"}},
        {std::nullopt, 1000, {"0.70 hold start", "1.00 hold end"}},
        {0.1, 300, {"0.20 hold start", "0.30 hold end"}},  // never below 0.2 s
        {1.5, 1000, {"1.00 tap"}},
        {std::nullopt, 40000, {"0.70 hold start", "30.02 hold end"}},  // a lost release ends at 30 s
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.release_ms);
        EXPECT_EQ(watch_with_release_at(row.hold, row.release_ms).log, row.expected);
    }
}

TEST(KeyboardTapHold, HoldTimeRulesAndOneWatchAtATime) {
    EXPECT_DOUBLE_EQ(KeyboardTapHoldLogic::effective_hold_seconds(std::nullopt), 0.7);
    EXPECT_DOUBLE_EQ(KeyboardTapHoldLogic::effective_hold_seconds(0.0), 0.7);
    EXPECT_DOUBLE_EQ(KeyboardTapHoldLogic::effective_hold_seconds(0.1), 0.2);
    EXPECT_DOUBLE_EQ(KeyboardTapHoldLogic::effective_hold_seconds(1.5), 1.5);
    EXPECT_DOUBLE_EQ(KeyboardTapHoldLogic::effective_hold_seconds(std::nan("")), 0.7);

    std::vector<std::string> errors;
    KeyboardTapHoldLogic logic([] { throw std::runtime_error("boom"); }, {}, {}, std::nullopt,
                               [&](std::string_view where, std::exception_ptr) { errors.emplace_back(where); });
    EXPECT_TRUE(logic.press());
    EXPECT_FALSE(logic.press()) << "presses during a watch are ignored";
    double now = 0;
    logic.watch([&] { return now; }, []() -> bool { throw std::runtime_error("no key state"); },
                [&](double s) { now += s; });
    EXPECT_EQ(errors, (std::vector<std::string>{"keyboard tap/hold callback error:"}));
}

// The real timer thread behind a machine: a withheld press is committed
// without any further event, and stopping joins cleanly.
class ThreadedPort : public ChordPort {
public:
    std::atomic<int> synthesized_downs{0};
    std::unique_ptr<TimerThread> timers;
    void synthesize(MouseButton, bool down) override {
        if (down) ++synthesized_downs;
    }
    void arm_timer(ChordTimer timer, double seconds, std::uint64_t token) override {
        timers->arm(timer, seconds, token);
    }
    void cancel_timer(ChordTimer timer) override { timers->cancel(timer); }
    void callback_failed(std::string_view, std::exception_ptr) override {}
};

TEST(TimerThread, CommitsAWithheldPressAndStopsCleanly) {
    ThreadedPort port;
    HoldForwardChord machine(port, MouseButton::Left, MouseButton::Right, {});
    port.timers = std::make_unique<TimerThread>(
        [&machine](ChordTimer timer, std::uint64_t token) { machine.timer_expired(timer, token); });
    machine.handle({MouseEventKind::Down, MouseButton::Left});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (port.synthesized_downs == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(port.synthesized_downs, 1);

    machine.handle({MouseEventKind::Down, MouseButton::Right});  // pending again, then stopped
    machine.stop();
    port.timers->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(port.synthesized_downs, 1) << "a stopped hook replays nothing";
}

}  // namespace
}  // namespace loquanta::platform
