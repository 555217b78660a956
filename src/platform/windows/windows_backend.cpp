#include "platform/windows/windows_backend.hpp"

#include "core/logging.hpp"
#include "platform/windows/keyboard_hotkeys.hpp"
#include "platform/windows/mouse_hooks.hpp"
#include "platform/windows/paste_keystroke.hpp"
#include "platform/windows/trigger_capture.hpp"
#include "platform/windows/win32_clipboard.hpp"
#include "platform/windows/windows_triggers.hpp"
#include "platform/windows/windows_typer.hpp"
#include "platform/recorded_triggers.hpp"

#include <memory>
#include <utility>
#include <vector>

namespace loquanta::platform::windows {

namespace {

constexpr const char* PLATFORM_ID = "windows";

// One keyboard hook for the whole process.
HookKeyboardFacility& keyboard_facility() {
    static HookKeyboardFacility facility;
    return facility;
}

class WindowsClipboardManager : public ClipboardManager {
public:
    using ClipboardManager::ClipboardManager;

    ClipboardSnapshot save() override { return clipboard_.save(); }
    void restore(const ClipboardSnapshot& saved) override { clipboard_.restore(saved); }
    void _set_text_immediate(const std::string& text) override { clipboard_.set_text(text); }
    void _clear() override { clipboard_.clear(); }

protected:
    void _send_paste() override { send_paste(&keyboard_facility()); }
    // A clipboard that stayed locked by another program holds the user's
    // old contents: pasting it would be wrong, so no Ctrl+V is sent then.
    bool _place_text(const std::string& text) override { return clipboard_.set_text(text); }

private:
    Win32Clipboard clipboard_;
};

class WindowsPaster : public Paster {
public:
    void paste() override { send_paste(&keyboard_facility()); }
    // Stored for the settings; Windows always pastes with Ctrl+V.
    void set_chord(const std::string& chord) override { chord_ = chord.empty() ? "ctrl+v" : chord; }

private:
    std::string chord_ = "ctrl+v";
};

class WindowsPermissions : public Permissions {
public:
    // Windows grants hooks and injection to every program; only elevated
    // targets refuse injected input, which send_paste reports when it happens.
    PermissionMap check() override { return {{"accessibility", true}, {"input_monitoring", true}, {"mic", true}}; }
    void request(const std::string&) override {}
    bool all_ok() override { return true; }
};

// Keyboard and mouse registrations through the one keyboard facility.
TriggerHandlePtr register_windows_trigger(const std::string& trigger, TriggerCallback callback) {
    return register_trigger(keyboard_facility(), trigger, std::move(callback));
}

class WindowsHotkeys : public RecordedHotkeys {
public:
    WindowsHotkeys() : RecordedHotkeys(register_windows_trigger) {}
};

class WindowsMouse : public RecordedMouse {
public:
    WindowsMouse() : RecordedMouse(register_windows_trigger) {}
};

class WindowsTriggers : public TriggerBackend {
public:
    TriggerHandlePtr register_trigger(const std::string& trigger, TriggerCallback callback) override {
        return windows::register_trigger(keyboard_facility(), trigger, std::move(callback));
    }
    TriggerClassification classify(const std::string& trigger) const override {
        return classify_trigger_for(PLATFORM_ID, trigger);
    }
    std::vector<TriggerPreset> presets() const override { return presets_for(PLATFORM_ID); }
};

// Capture for the trigger picker; the first detection wins.
class WindowsTriggerRecorder : public TriggerRecorder {
public:
    WindowsTriggerRecorder(DetectCallback on_detect, StatusCallback on_status)
        : reporter_(PLATFORM_ID, std::move(on_detect), std::move(on_status)),
          capture_(keyboard_facility(), [this](const std::string& trigger) { return reporter_.report_detection(trigger); }) {}

    void start() override {
        reporter_.report_status(std::string(RECORDER_PROMPT));
        capture_.start();
    }
    void stop() override { capture_.stop(); }

private:
    RecorderReporter reporter_;
    TriggerCapture capture_;
};

class WindowsBackend : public BackendModule {
public:
    std::string id() const override { return PLATFORM_ID; }
    std::unique_ptr<HotkeyBackend> Hotkeys() override { return std::make_unique<WindowsHotkeys>(); }
    std::unique_ptr<MouseBackend> Mouse() override { return std::make_unique<WindowsMouse>(); }
    std::unique_ptr<ClipboardBackend> Clipboard() override {
        return std::make_unique<ManagedClipboard>(make_clipboard(200, 2500));
    }
    std::unique_ptr<Paster> PasterImpl() override { return std::make_unique<WindowsPaster>(); }
    std::unique_ptr<Permissions> PermissionsImpl() override { return std::make_unique<WindowsPermissions>(); }
    std::unique_ptr<TriggerBackend> Triggers() override { return std::make_unique<WindowsTriggers>(); }

    ClipboardManagerPtr make_clipboard(double restore_delay_ms, double read_timeout_ms) override {
        return std::make_unique<WindowsClipboardManager>(restore_delay_ms, read_timeout_ms);
    }
    TriggerHandlePtr register_trigger(const std::string& trigger, TriggerCallback callback) override {
        return windows::register_trigger(keyboard_facility(), trigger, std::move(callback));
    }
    TriggerClassification classify_trigger(std::string_view trigger) const override {
        return classify_trigger_for(PLATFORM_ID, trigger);
    }
    std::vector<TriggerPreset> PRESETS() const override { return presets_for(PLATFORM_ID); }
    std::unique_ptr<TriggerRecorder> make_trigger_recorder(DetectCallback on_detect,
                                                           StatusCallback on_status) override {
        return std::make_unique<WindowsTriggerRecorder>(std::move(on_detect), std::move(on_status));
    }

    std::unique_ptr<Typer> make_typer() override { return std::make_unique<WindowsTyper>(); }
    TriggerHandlePtr register_chords(const std::vector<ChordSpec>& specs) override {
        return windows::register_chords(specs);
    }
    TriggerHandlePtr register_tap_hold(const std::string& chord, TriggerCallback on_tap, TriggerCallback on_hold_start,
                                       TriggerCallback on_hold_end, std::optional<double> hold_seconds) override {
        return windows::register_tap_hold(chord, std::move(on_tap), std::move(on_hold_start), std::move(on_hold_end),
                                          hold_seconds);
    }
    TriggerHandlePtr register_tap_hold_keyboard(const std::string& combo, TriggerCallback on_tap,
                                                TriggerCallback on_hold_start, TriggerCallback on_hold_end,
                                                std::optional<double> hold_seconds) override {
        return windows::register_tap_hold_keyboard(keyboard_facility(), combo, std::move(on_tap),
                                                   std::move(on_hold_start), std::move(on_hold_end), hold_seconds);
    }
};

}  // namespace

BackendModulePtr make_windows_backend() { return std::make_shared<WindowsBackend>(); }

}  // namespace loquanta::platform::windows
