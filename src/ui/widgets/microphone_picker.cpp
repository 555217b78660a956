/*
 * Fills the device list, saves the user's choice and runs the live level meter. refresh starts the
 * timer and lists the devices on a worker; the result reaches fill, which calls open_meter, and a
 * second worker opens the stream. From then on the audio callback writes the level into the shared
 * Meter and tick shows it. Meter is held by shared_ptr because a worker or callback can outlast
 * the widget. The generation number and the closed flag decide whether a stream that has just
 * opened is still wanted.
 */
#include "ui/widgets/microphone_picker.hpp"

#include "engine/portaudio_input.hpp"
#include "ui/notify/status_words.hpp"
#include "ui/theme/theme.hpp"
#include "ui/widgets/buttons.hpp"
#include "ui/widgets/labels.hpp"
#include "ui/widgets/level_meter.hpp"
#include "ui/window/task_runner.hpp"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

namespace loquanta::ui {

namespace {

constexpr const char* kDefaultLabel = "System default";
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Shared by the widget, the worker that opens the stream and the audio callback.
struct MicrophonePicker::Meter {
    // The audio callback touches only these two atomics, so it never waits for the mutex.
    std::atomic<double> level{0.0};
    std::atomic<std::int64_t> last_block_ms{0};
    std::mutex mutex;                               // guards stream, closed, fallback, error
    std::unique_ptr<engine::AudioStream> stream;
    bool closed = false;                            // the widget is gone
    std::string fallback;                           // why the chosen device gave way, if it did
    std::string error;                              // why no device opened at all
    std::atomic<int> generation{0};                 // bumps with every reopen

    // Takes the stream out under the lock but closes it after the lock is released, so tick is not
    // held up by a slow close. With no stream it does nothing. Exceptions stop here because the
    // destructor calls this too, and one escaping from there would end the program.
    void close_stream() {
        std::unique_ptr<engine::AudioStream> old;
        {
            std::lock_guard guard(mutex);
            old = std::move(stream);
        }
        if (old) {
            try {
                old->close();
            } catch (...) {
            }
        }
    }
};

MicrophonePicker::MicrophonePicker(QWidget* parent, core::ConfigPtr cfg, TaskRunner& tasks)
    : QWidget(parent), cfg_(std::move(cfg)), tasks_(tasks), state_(std::make_shared<Meter>()) {
    setObjectName("microphone_picker");
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(10);
    grid->setVerticalSpacing(6);
    combo_ = new QComboBox(this);
    combo_->setObjectName("microphone_combo");
    combo_->setMinimumWidth(280);
    grid->addWidget(combo_, 0, 0);
    auto* test = secondary_button(this, "Test your microphone", [this] { refresh(); });
    test->setObjectName("microphone_test_button");
    grid->addWidget(test, 0, 1);
    meter_ = new LevelMeter(this, 24);
    meter_->setObjectName("microphone_meter");
    grid->addWidget(meter_, 0, 2, Qt::AlignVCenter);
    grid->setColumnStretch(3, 1);
    message_ = hint_label(this, "Press Test and speak: the meter shows what the microphone hears.", theme::TEXT_MUTED);
    message_->setObjectName("microphone_message");
    grid->addWidget(message_, 1, 0, 1, 4);
    // Until the devices are listed: the default and the remembered choice.
    filling_ = true;
    combo_->addItem(kDefaultLabel, QString());
    if (const std::string chosen = cfg_->get_string("input_device"); !chosen.empty()) {
        combo_->addItem(QString::fromStdString(chosen), QString::fromStdString(chosen));
        combo_->setCurrentIndex(1);
    }
    filling_ = false;
    // The signal also fires when code changes the list. Without filling_, the clear() in fill
    // would reach choose with index -1 and save an empty name, losing the remembered device before
    // fill reads it back.
    connect(combo_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (!filling_) choose(index);
    });
    timer_.setInterval(16);
    connect(&timer_, &QTimer::timeout, this, [this] { tick(); });
}

MicrophonePicker::~MicrophonePicker() {
    {
        // closed is set before the stream is taken: a worker that finishes later sees the flag and
        // closes its own stream, and one that finished earlier has left its stream for
        // close_stream.
        std::lock_guard guard(state_->mutex);
        state_->closed = true;
    }
    state_->close_stream();
}

void MicrophonePicker::refresh() {
    message_->setText(QString::fromUtf8("Looking for microphones\u2026"));
    // Nothing here stops the timer again, so after the first refresh a new choice in the list
    // reopens the meter at once.
    timer_.start();
    tasks_.run_async<engine::InputDevices>(this, "microphone-list", [] { return engine::list_input_devices(); },
                                           [this](engine::InputDevices devices) {
                                               fill(devices.names, devices.default_name, devices.error);
                                           });
}

void MicrophonePicker::fill(const std::vector<std::string>& names, const std::string& default_name,
                            const std::string& error) {
    filling_ = true;
    combo_->clear();
    combo_->addItem(kDefaultLabel, QString());
    for (const std::string& name : names) {
        const QString shown = QString::fromStdString(name) + (name == default_name ? "  (default)" : "");
        // The bare name is the item's data and the suffix is only shown, so "(default)" never gets
        // into the config or the device lookup.
        combo_->addItem(shown, QString::fromStdString(name));
    }
    const std::string chosen = cfg_->get_string("input_device");
    int index = 0;
    if (!chosen.empty()) {
        // With devices A and B, the rows are 0 for the default, 1 for A and 2 for B. A remembered
        // B gives 2; a remembered C gives -1 and is appended as row 3.
        index = combo_->findData(QString::fromStdString(chosen));
        if (index < 0) {
            // Remembered but not connected: it stays listed, marked.
            combo_->addItem(QString::fromStdString(chosen) + "  (not connected)", QString::fromStdString(chosen));
            index = combo_->count() - 1;
        }
    }
    combo_->setCurrentIndex(index);
    filling_ = false;
    if (names.empty()) message_->setText(QString::fromStdString(microphone_words(error.empty() ? "no microphone" : error)));
    else message_->setText("Speak: the meter shows what the microphone hears.");
    open_meter();
}

void MicrophonePicker::choose(int index) {
    const std::string name = combo_->itemData(index).toString().toStdString();
    cfg_->set("input_device", name);
    core::save_config_keys(*cfg_, {"input_device"});
    if (timer_.isActive()) open_meter();  // testing: follow the choice
}

void MicrophonePicker::open_meter() {
    const std::string wanted = combo_->currentData().toString().toStdString();
    // The generation must go up before the old stream is closed. A worker still opening an earlier
    // device then either stored its stream in time for close_stream to take it, or finds the
    // number changed and closes it itself.
    const int generation = ++state_->generation;
    state_->close_stream();
    {
        std::lock_guard guard(state_->mutex);
        state_->fallback.clear();
        state_->error.clear();
    }
    state_->level = 0.0;
    // Starts the silence clock afresh; with the old time left in place, tick could take the new
    // stream for a dead one before its first block.
    state_->last_block_ms = now_ms();
    stale_ticks_ = 0;
    // The worker captures this copy and not the widget, which may be destroyed while the device is
    // opening.
    auto state = state_;
    tasks_.start("microphone-meter", [state, wanted, generation] {
        engine::InputChoice choice;
        choice.device_name = [wanted] { return wanted; };
        choice.on_fallback = [state](const std::string&, const std::string& reason) {
            std::lock_guard guard(state->mutex);
            state->fallback = reason;
        };
        std::unique_ptr<engine::AudioStream> stream;
        try {
            stream = engine::make_portaudio_input(std::move(choice))
                         ->open(16000, [state](const float* samples, std::size_t count, std::string_view) {
                             // Root mean square of the block, scaled and capped at 1: an RMS of
                             // 0.1 shows as 0.6, and anything from about 0.167 up fills the meter.
                             // An empty block counts as 0 rather than dividing by zero.
                             double sum = 0.0;
                             for (std::size_t i = 0; i < count; ++i) sum += double(samples[i]) * samples[i];
                             const double rms = count ? std::sqrt(sum / double(count)) : 0.0;
                             state->level = std::min(1.0, rms * 6.0);  // the engine's scale
                             state->last_block_ms = now_ms();
                         });
        } catch (const std::exception& e) {
            std::lock_guard guard(state->mutex);
            state->error = e.what();
            return;
        }
        std::lock_guard guard(state->mutex);
        // Checked under the same lock that stores the stream, so the destructor cannot set closed
        // between the check and the store.
        if (state->closed || state->generation != generation) {
            // The widget went, or another device was chosen meanwhile.
            try {
                stream->close();
            } catch (...) {
            }
            return;
        }
        state->stream = std::move(stream);
    });
}

void MicrophonePicker::tick() {
    meter_->set_level(state_->level.load());
    std::string fallback, error;
    bool open = false;
    {
        // Copies the state under the lock and updates the widgets after it. An error takes
        // precedence over a fallback, and with neither the message stays as it was.
        std::lock_guard guard(state_->mutex);
        fallback = state_->fallback;
        error = state_->error;
        open = state_->stream != nullptr;
    }
    if (!error.empty()) message_->setText(QString::fromStdString(microphone_words(error)) + ".");
    else if (!fallback.empty())
        message_->setText("Your chosen microphone is not available; the meter shows the default microphone.");
    // A device removed while it records stops delivering blocks: look again
    // after a second and a half of silence from the audio thread.
    if (open && now_ms() - state_->last_block_ms.load() > 1500) {
        // No callback is left to lower the level, so it is zeroed here. open_meter also takes the
        // stream away, which makes open false until a new one is stored.
        state_->level = 0.0;
        if (++stale_ticks_ == 1) open_meter();
    }
}

// Returns the item data, so the names come without their "(default)" or "(not connected)" suffix.
std::vector<std::string> MicrophonePicker::offered() const {
    std::vector<std::string> out;
    for (int i = 0; i < combo_->count(); ++i) out.push_back(combo_->itemData(i).toString().toStdString());
    return out;
}

QString MicrophonePicker::message() const { return message_->text(); }

double MicrophonePicker::level() const { return state_->level.load(); }

}  // namespace loquanta::ui
