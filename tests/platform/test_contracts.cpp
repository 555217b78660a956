// The shared pieces of the platform contracts: the paste cycle, trigger
// handles, the recorder's reporting rules, and the factory's probing.

#include "core/logging.hpp"
#include "platform/clipboard_manager.hpp"
#include "platform/factory.hpp"
#include "platform/function_trigger_handle.hpp"
#include "platform/null_backend.hpp"
#include "platform/trigger_recorder.hpp"
#include "platform/triggers.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace loquanta;
using namespace loquanta::platform;

namespace {

// A clipboard manager that records what the paste cycle asks of it.
class RecordingManager : public ClipboardManager {
public:
    RecordingManager(ClipboardSnapshot content, double delay_ms = 200)
        : ClipboardManager(delay_ms, 2500), content_(std::move(content)) {}

    ClipboardSnapshot save() override {
        calls.push_back("save");
        return content_;
    }
    void restore(const ClipboardSnapshot& saved) override {
        calls.push_back("restore:" + std::to_string(saved.size()));
        content_ = saved;
    }
    void _set_text_immediate(const std::string& text) override {
        calls.push_back("set:" + text);
        content_ = {{"UTF8_STRING", text}};
    }
    void _clear() override {
        calls.push_back("clear");
        content_.clear();
    }

    std::vector<std::string> calls;
    bool fail_paste = false;
    bool undeliverable = false;  // no way to send the chord
    ClipboardSnapshot content_;

protected:
    void _send_paste() override {
        calls.push_back("paste");
        if (fail_paste) throw std::runtime_error("no paste tool");
        if (undeliverable) throw PasteNotDelivered("no key tool could send ctrl+v");
    }
};

class CaptureSink : public core::LogSink {
public:
    void write(std::string_view line) override {
        std::lock_guard lock(mutex);
        lines.emplace_back(line);
    }
    bool contains(const std::string& piece) {
        std::lock_guard lock(mutex);
        for (const auto& l : lines)
            if (l.find(piece) != std::string::npos) return true;
        return false;
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

TEST(PasteCycle, EmptyTextTouchesNothing) {
    RecordingManager m({{"text/html", ClipboardBytes{'<', 'b', '>'}}});
    EXPECT_FALSE(m.paste_text(""));
    EXPECT_TRUE(m.calls.empty());
}

TEST(PasteCycle, RestoresTheUsersClipboardAfterTheReadWindow) {
    const ClipboardSnapshot user = {{"UTF8_STRING", std::string("mine")}, {"image/png", ClipboardBytes{1, 2, 3}}};
    RecordingManager m(user, 300);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(m.paste_text("dictated"));
    // 30 ms settle + max(0.3, 0.15) s for the target to read the clipboard.
    EXPECT_GE(seconds_since(t0), 0.32);
    EXPECT_EQ(m.calls, (std::vector<std::string>{"save", "set:dictated", "paste", "restore:2"}));
    EXPECT_EQ(m.content_, user);
}

TEST(PasteCycle, AnInterruptEndsTheRestoreDelayAtOnce) {
    // A stopping engine must not sit out a long restore delay: the user's
    // clipboard comes back as soon as the target's read window is over.
    const ClipboardSnapshot user = {{"UTF8_STRING", std::string("mine")}};
    RecordingManager m(user, 2000);
    const auto t0 = std::chrono::steady_clock::now();
    std::thread paster([&] { EXPECT_TRUE(m.paste_text("dictated")); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    m.interrupt_waits();
    paster.join();
    EXPECT_LT(seconds_since(t0), 1.0);
    EXPECT_EQ(m.calls, (std::vector<std::string>{"save", "set:dictated", "paste", "restore:1"}));
    EXPECT_EQ(m.content_, user);
    // Interrupted, a cycle still pastes and keeps the least read window.
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_TRUE(m.paste_text("again"));
    EXPECT_GE(seconds_since(t1), 0.17);
    EXPECT_LT(seconds_since(t1), 1.0);
    // Resumed, the delay holds again.
    m.resume_waits();
    const auto t2 = std::chrono::steady_clock::now();
    EXPECT_TRUE(m.paste_text("x"));
    EXPECT_GE(seconds_since(t2), 2.0);
}

TEST(PasteCycle, ClearsWhenTheClipboardWasEmpty) {
    RecordingManager m({}, 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(m.paste_text("x"));
    EXPECT_GE(seconds_since(t0), 0.17);  // the read window never drops below 0.15 s
    EXPECT_EQ(m.calls, (std::vector<std::string>{"save", "set:x", "paste", "clear"}));
    EXPECT_TRUE(m.content_.empty());
}

TEST(PasteCycle, AFailedPasteStillRestoresThenReports) {
    RecordingManager m({{"UTF8_STRING", std::string("mine")}});
    m.fail_paste = true;
    EXPECT_THROW(m.paste_text("dictated"), std::runtime_error);
    EXPECT_EQ(m.calls, (std::vector<std::string>{"save", "set:dictated", "paste", "restore:1"}));
}

// The user can still paste the words by hand: nothing is restored over them.
TEST(PasteCycle, AChordThatCannotBeSentLeavesTheTextOnTheClipboard) {
    RecordingManager m({{"UTF8_STRING", std::string("mine")}});
    m.undeliverable = true;
    EXPECT_FALSE(m.paste_text("dictated"));
    EXPECT_TRUE(m.text_left_on_clipboard());
    EXPECT_EQ(m.calls, (std::vector<std::string>{"save", "set:dictated", "paste"}));
    EXPECT_EQ(m.content_, (ClipboardSnapshot{{"UTF8_STRING", std::string("dictated")}}));
    m.undeliverable = false;
    EXPECT_TRUE(m.paste_text("next"));
    EXPECT_FALSE(m.text_left_on_clipboard());
}

TEST(PasteCycle, DerivedDelays) {
    RecordingManager a({}, 200);
    EXPECT_DOUBLE_EQ(a.restore_floor_s(), 0.2);
    EXPECT_DOUBLE_EQ(a.read_timeout_s(), 2.5);
    class Tiny : public ClipboardManager {
    public:
        Tiny() : ClipboardManager(-50, 100) {}
        ClipboardSnapshot save() override { return {}; }
        void restore(const ClipboardSnapshot&) override {}
        void _set_text_immediate(const std::string&) override {}
        void _clear() override {}

    protected:
        void _send_paste() override {}
    } tiny;
    EXPECT_DOUBLE_EQ(tiny.restore_floor_s(), 0.0);
    EXPECT_DOUBLE_EQ(tiny.read_timeout_s(), 0.3);
}

TEST(TriggerHandles, StopRunsOnceAndSwallowsFailures) {
    int removed = 0;
    {
        FunctionTriggerHandle h("mouse", [&] {
            ++removed;
            throw std::runtime_error("hook already gone");
        });
        EXPECT_EQ(h.kind(), "mouse");
        EXPECT_NO_THROW(h.stop());
        EXPECT_NO_THROW(h.stop());
        EXPECT_EQ(removed, 1);
    }
    EXPECT_EQ(removed, 1);  // the destructor finds nothing left to remove
    {
        FunctionTriggerHandle dropped("keyboard", [&] { ++removed; });
    }
    EXPECT_EQ(removed, 2);  // dropping an armed handle removes its trigger
}

TEST(TriggerRecorderReporting, FirstDetectionOnlyAndCallbackFailuresContained) {
    auto sink = std::make_shared<CaptureSink>();
    core::add_log_sink(sink);
    std::vector<TriggerClassification> seen;
    RecorderReporter reporter(
        "linux-x11",
        [&](const TriggerClassification& c) {
            seen.push_back(c);
            throw std::runtime_error("picker went away");
        },
        [](const std::string&) { throw std::runtime_error("status label gone"); });
    EXPECT_NO_THROW(reporter.report_status("Press a key combo or click a mouse button..."));
    EXPECT_TRUE(reporter.report_detection("mouse:left+right"));
    EXPECT_FALSE(reporter.report_detection("f9"));
    core::remove_log_sink(sink);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].label, "Left + Right click (chord)");
    EXPECT_TRUE(reporter.fired());
    EXPECT_TRUE(sink->contains("TriggerRecorder on_detect error:\n"));
    EXPECT_TRUE(sink->contains("picker went away"));
}

TEST(Factory, MissingFacilitiesAreNullOnThisPlatform) {
    auto backend = make_null_backend("linux-x11");
    int fired = 0;
    auto cb = [&] { ++fired; };
    EXPECT_EQ(make_typer(*backend), nullptr);
    EXPECT_EQ(make_multi_chord(*backend, {{"mouse:left+right", cb}, {"mouse:left+middle", cb}}), nullptr);
    EXPECT_EQ(make_tap_hold_chord(*backend, "mouse:left+right", cb, cb, cb, std::nullopt), nullptr);
    EXPECT_EQ(make_tap_hold_keyboard(*backend, "ctrl+shift+space", cb, cb, cb, 0.7), nullptr);
    auto triggers = make_trigger_backend(*backend);
    ASSERT_NE(triggers, nullptr);
    EXPECT_EQ(triggers->register_trigger("f9", cb), nullptr);
    EXPECT_EQ(fired, 0);

    Backends five = make_backends(*backend);
    EXPECT_TRUE(five.hotkeys && five.mouse && five.clipboard && five.paster && five.permissions);
    EXPECT_FALSE(five.mouse->supports_side_buttons());

    // No diagnostics of its own: the permission map stands in.
    const auto diag = diagnostics(*backend);
    ASSERT_TRUE(diag.is_object());
    for (const char* key : {"accessibility", "input_monitoring", "mic"}) EXPECT_TRUE(diag.contains(key)) << key;

    // Without a clipboard service a paste is an error, never a silent success.
    auto clip = make_clipboard(*backend, 0, 2500);
    EXPECT_FALSE(clip->paste_text(""));
    EXPECT_THROW(clip->paste_text("hello"), std::runtime_error);
}

TEST(Factory, PresetsAreCopies) {
    auto triggers = make_trigger_backend();
    auto presets = triggers->presets();
    ASSERT_FALSE(presets.empty());
    presets[0].label = "changed";
    presets.clear();
    EXPECT_EQ(triggers->presets(), presets_for(detect_platform()));
    EXPECT_EQ(triggers::PRESETS(), presets_for(detect_platform()));
    EXPECT_EQ(triggers::classify_trigger(" mouse:middle "), classify_trigger_for(detect_platform(), "mouse:middle"));
}

TEST(Factory, ABackendThatThrowsYieldsNull) {
    class Throwing : public BackendModule {
    public:
        BackendModulePtr inner = make_null_backend("windows");
        std::string id() const override { return "windows"; }
        std::unique_ptr<HotkeyBackend> Hotkeys() override { return inner->Hotkeys(); }
        std::unique_ptr<MouseBackend> Mouse() override { return inner->Mouse(); }
        std::unique_ptr<ClipboardBackend> Clipboard() override { return inner->Clipboard(); }
        std::unique_ptr<Paster> PasterImpl() override { return inner->PasterImpl(); }
        std::unique_ptr<Permissions> PermissionsImpl() override { return inner->PermissionsImpl(); }
        std::unique_ptr<TriggerBackend> Triggers() override { return inner->Triggers(); }
        ClipboardManagerPtr make_clipboard(double a, double b) override { return inner->make_clipboard(a, b); }
        TriggerHandlePtr register_trigger(const std::string& t, TriggerCallback c) override {
            return inner->register_trigger(t, std::move(c));
        }
        TriggerClassification classify_trigger(std::string_view t) const override { return inner->classify_trigger(t); }
        std::vector<TriggerPreset> PRESETS() const override { return inner->PRESETS(); }
        std::unique_ptr<TriggerRecorder> make_trigger_recorder(DetectCallback d, StatusCallback s) override {
            return inner->make_trigger_recorder(std::move(d), std::move(s));
        }
        std::optional<util::Json> diagnostics() override { return util::Json{{"accessibility", true}}; }
        TriggerHandlePtr register_chords(const std::vector<ChordSpec>&) override {
            throw std::runtime_error("hook thread failed to start");
        }
        std::unique_ptr<Typer> make_typer() override { throw std::runtime_error("SendInput unavailable"); }
    } backend;
    EXPECT_EQ(make_multi_chord(backend, {{"mouse:left+right", [] {}}}), nullptr);
    EXPECT_EQ(make_typer(backend), nullptr);
    EXPECT_EQ(diagnostics(backend), (util::Json{{"accessibility", true}}));
}

TEST(Factory, DetectsTheSessionFromTheEnvironment) {
    const char* wd = std::getenv("WAYLAND_DISPLAY");
    const char* st = std::getenv("XDG_SESSION_TYPE");
    const std::string old_wd = wd ? wd : "", old_st = st ? st : "";
    ::setenv("WAYLAND_DISPLAY", "wayland-1", 1);
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    EXPECT_EQ(detect_platform(), "linux-wayland");
    ::setenv("WAYLAND_DISPLAY", "", 1);
    EXPECT_EQ(detect_platform(), "linux-x11");
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    EXPECT_EQ(detect_platform(), "linux-wayland");
    if (wd) ::setenv("WAYLAND_DISPLAY", old_wd.c_str(), 1); else ::unsetenv("WAYLAND_DISPLAY");
    if (st) ::setenv("XDG_SESSION_TYPE", old_st.c_str(), 1); else ::unsetenv("XDG_SESSION_TYPE");
    EXPECT_EQ(backend_for("linux-x11"), backend_for("linux-x11"));
    EXPECT_EQ(backend_for("linux-x11")->id(), "linux-x11");
}
