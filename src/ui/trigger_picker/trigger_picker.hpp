#pragma once
// TriggerPicker: the "Change trigger" dialog. The user captures a trigger
// live (the next key or mouse button, through the platform's trigger
// recorder) or takes one of the platform's clean presets; every choice is
// shown with its classification (clean ✓ or conflict-prone ⚠). "Save
// trigger" hands the choice to the apply hook and closes only when the hook
// accepts it.
//
// Threads: the recorder reports on its own thread; both of its callbacks are
// posted to the UI thread, tagged with the capture they belong to, so a
// report from a capture that has ended since (or from a dialog that is gone)
// is dropped. No recorder outlives a capture or the dialog.

#include "platform/trigger_recorder.hpp"
#include "platform/trigger_string.hpp"

#include <QDialog>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QTimer;

class QComboBox;

namespace loquanta::ui {

class PostTarget;

// Called on Save with the chosen trigger; false (or an exception) keeps the dialog open.
using TriggerApplyHook = std::function<bool(const std::string&)>;

// Where live capture comes from.
struct TriggerCapture {
    std::function<std::unique_ptr<platform::TriggerRecorder>(platform::DetectCallback, platform::StatusCallback)>
        make_recorder;
    // Whether a captured mouse press also reaches this window (Linux reads
    // the devices without withholding anything; the other platforms swallow
    // the captured press).
    bool presses_reach_window = false;
};

// The current platform's recorder, from the trigger facade.
TriggerCapture platform_trigger_capture();

class TriggerPicker : public QDialog {
public:
    TriggerPicker(QWidget* parent, std::string current = {}, TriggerApplyHook apply = {},
                  TriggerCapture capture = platform_trigger_capture());
    ~TriggerPicker() override;  // stops a running capture

    // The trigger that Save would hand over (empty when none).
    const std::string& chosen() const { return chosen_; }
    // The saved trigger once Save succeeded; nothing while open or after Cancel.
    const std::optional<std::string>& saved_trigger() const { return saved_; }
    bool capturing() const { return recorder_ != nullptr; }
    // The colours of the status and warning lines, as shown.
    const QString& status_colour() const { return status_colour_; }
    const QString& warning_colour() const { return warning_colour_; }

    // Shows the choice of what holding the trigger does ("command" or
    // "dictate"); Save stores the choice with `store` before it applies the
    // trigger, so the trigger is armed with it.
    void offer_hold_choice(const std::string& current, std::function<void(const std::string&)> store);

    // The capture button: starts capturing, or stops a running capture.
    void toggle_capture();
    void use_preset(const std::string& trigger);
    void save();
    // Cancel, the close button and Escape.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    QWidget* build_preset_row(QWidget* parent, const platform::TriggerPreset& preset);
    void start_capture();
    void stop_capture();
    void capture_failed(const std::string& error);
    void on_status(std::uint64_t capture, const std::string& text);
    void on_detected(std::uint64_t capture, const platform::TriggerClassification& detection);
    bool pointer_on_own_control() const;
    void show_detection(const std::optional<platform::TriggerClassification>& detection);
    void set_status(const QString& text, const QString& colour);
    void set_warning(const QString& text, const QString& colour);
    void set_listening_look(bool listening);
    void centre_over_parent();

    std::string current_;
    std::string chosen_;
    std::optional<std::string> saved_;
    TriggerApplyHook apply_;
    TriggerCapture capture_;
    std::unique_ptr<platform::TriggerRecorder> recorder_;
    std::uint64_t capture_id_ = 0;  // which capture a report belongs to
    std::shared_ptr<PostTarget> post_;
    // After a key was captured: its own press and release still reach the
    // dialog and must not act on it (Escape would cancel, Space would click).
    bool swallow_keys_ = false;
    QTimer* swallow_timer_;
    bool centred_ = false;

    QPushButton* capture_button_ = nullptr;
    QWidget* hold_row_ = nullptr;
    QComboBox* hold_menu_ = nullptr;
    std::function<void(const std::string&)> store_hold_;
    QLabel* status_ = nullptr;
    QLabel* warning_ = nullptr;
    QString status_colour_, warning_colour_;
};

}  // namespace loquanta::ui
