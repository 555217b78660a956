#pragma once
// MicrophonePicker: the input devices in a list, the chosen one stored in
// `input_device` (empty: the system's default), and a live level meter of
// the chosen device so the user sees that it hears them. The list is read
// and the meter's stream opened on worker threads; the meter reads an atomic
// level on a ~16 ms timer. A chosen device that vanishes gives way to the
// default, and the picker says so. Nothing touches the sound system until
// the user presses "Test your microphone" (or `refresh` is called).

#include "core/config.hpp"

#include <QTimer>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

class QComboBox;
class QLabel;

namespace loquanta::ui {

class LevelMeter;
class TaskRunner;

class MicrophonePicker : public QWidget {
public:
    MicrophonePicker(QWidget* parent, core::ConfigPtr cfg, TaskRunner& tasks);
    ~MicrophonePicker() override;  // closes the meter's stream

    // Reads the device list again (a microphone plugged in).
    void refresh();
    // What the list offers now ("" is the system's default), and the message line.
    std::vector<std::string> offered() const;
    QString message() const;
    double level() const;  // the meter's last level, 0..1

    struct Meter;

private:
    void fill(const std::vector<std::string>& names, const std::string& default_name, const std::string& error);
    void choose(int index);
    void open_meter();
    void tick();

    core::ConfigPtr cfg_;
    TaskRunner& tasks_;
    QComboBox* combo_;
    LevelMeter* meter_;
    QLabel* message_;
    QTimer timer_;
    std::shared_ptr<Meter> state_;
    bool filling_ = false;
    int stale_ticks_ = 0;
};

}  // namespace loquanta::ui
