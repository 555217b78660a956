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
};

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

private:
    DashboardActions actions_;
    QLabel* dot_;
    QLabel* title_;
    QLabel* subtitle_;
    QPushButton* pause_;
    LevelMeter* meter_;
    QLabel* model_;
    Badge* device_;
    QLabel* trigger_;
    QLabel* warning_;
    QPlainTextEdit* transcript_;
    QLabel* log_;
};

}  // namespace loquanta::ui
