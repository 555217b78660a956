#pragma once
// DashboardView: the state indicator with the level meter and Pause/Resume,
// the active model, the trigger, the last transcript and one status line.
// A pure view: the window pushes every change into it on the UI thread, and
// its buttons call back into the window.

#include "engine/recogniser.hpp"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace loquanta::ui {

class Badge;
class LevelMeter;

struct DashboardActions {
    std::function<void()> show_file_transcriber;
    std::function<void()> show_history;
    std::function<void()> show_settings;
    std::function<void()> toggle_dictation;
    std::function<void()> open_trigger_picker;
    std::function<void()> retry_load;   // "Retry" after a failed model load
    std::function<void()> paste_last;   // "Paste" the last transcript into the previous window
    std::function<void()> copy_last;    // "Copy" the last transcript to the clipboard
    std::function<void()> dictate;  // the Dictate button: start or stop a dictation
};

// What keeps the dashboard from showing a plain engine state.
enum class DashboardCondition { Ready, Loading, Paused, NotArmed, LoadFailed };

class DashboardView : public QWidget {
public:
    DashboardView(QWidget* parent, DashboardActions actions);

    void set_state(const QString& label);
    void set_level(std::optional<double> level);
    void set_transcript(const QString& text);
    void set_log(const QString& message);
    void set_model_info(const std::optional<engine::ModelInfo>& info);
    void set_trigger(const std::string& trigger);
    void set_armed(bool armed);
    // Shown while the engine is idle; `detail` is the failure for LoadFailed.
    void set_condition(DashboardCondition condition, const QString& detail = {});
    DashboardCondition condition() const { return condition_; }

private:
    void show_state();

    DashboardActions actions_;
    QLabel* dot_;
    QLabel* title_;
    QLabel* subtitle_;
    QPushButton* pause_;
    QPushButton* dictate_;
    LevelMeter* meter_;
    QLabel* model_;
    Badge* device_;
    QLabel* trigger_;
    QLabel* warning_;
    QPlainTextEdit* transcript_;
    QLabel* log_;
    QPushButton* copy_;
    QPushButton* paste_;
    QString state_ = "idle";
    DashboardCondition condition_ = DashboardCondition::Ready;
    QString detail_;
    bool armed_ = true;
};

}  // namespace loquanta::ui
