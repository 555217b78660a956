#pragma once
// EngineController: the one owner of the window's dictation engine, with no
// widgets. It creates, loads, starts, pauses, resumes, re-triggers, switches
// and stops the engine; the views and the tray observe its signals, which are
// always emitted on the UI thread (every engine callback and every worker
// result is posted there in order).
//
// Threads: the model load runs on "engine-load", a model switch on
// "engine-switch". Each load or switch carries a generation number; a result
// whose generation is no longer current is dropped, so a stale load can
// never start or report on a newer engine. An engine is never destroyed on
// the UI thread: its last reference is released on a background thread.

#include "core/config.hpp"
#include "core/logging.hpp"
#include "engine/recogniser.hpp"
#include "platform/notification_center.hpp"
#include "ui/window/engine_port.hpp"
#include "ui/window/task_runner.hpp"
#include "ui/window/ui_post.hpp"

#include <QObject>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace loquanta::ui {

class EngineController : public QObject {
    Q_OBJECT

public:
    enum class Phase { NoEngine, Loading, ReadyArmed, ReadyPaused, LoadFailed, Switching };
    // What the window shows, kept here so that it survives view switches and
    // a window reopened from the tray.
    struct Shown {
        QString state = "idle";       // the engine's last state label
        std::optional<QString> transcript;  // the last transcript, once there is one
        QString status;               // the last status line, in words
        QString load_error;           // why the last load failed (while LoadFailed)
        bool not_armed = false;       // the trigger could not be registered (not a user's pause)
        QString not_armed_fix;        // what the user can do about it, when we know
    };
    // (ok, model information, error text); called on the switch thread.
    using SwitchDone = std::function<void(bool, const engine::ModelInfo&, const std::string&)>;

    // `notices` receives what a user away from the window must know; null: none.
    explicit EngineController(core::ConfigPtr cfg, EngineFactory factory = make_dictation_engine,
                              QObject* parent = nullptr,
                              std::shared_ptr<platform::NotificationCenter> notices = nullptr);
    ~EngineController() override;  // stops the engine and joins its workers

    const core::ConfigPtr& cfg() const { return cfg_; }
    // Replaces the configuration (after onboarding saved a fresh one); only
    // while no engine exists.
    void replace_config(core::ConfigPtr cfg);

    Phase phase() const { return phase_; }
    bool model_loaded() const { return model_loaded_; }
    bool armed() const { return armed_; }
    const Shown& shown() const { return shown_; }
    platform::NotificationCenter* notices() const { return notices_.get(); }
    std::shared_ptr<EnginePort> engine() const;
    TaskRunner& tasks() { return *tasks_; }

    // Runs `fn` on the UI thread (any thread may call it); dropped once the
    // controller is gone. Calls run in the order posted.
    void schedule(std::function<void()> fn);

    // Builds the engine if needed and loads its model on "engine-load";
    // nothing when loaded, or while a load or switch is in flight.
    void ensure_engine_started();
    void toggle_dictation();        // the dashboard's Pause/Resume
    void set_paused(bool paused);   // the tray's toggle, with its new flag
    // Starts or stops a dictation without the trigger (the Dictate button,
    // the trays); the text goes to `return_focus`.
    void dictate(std::optional<std::uint64_t> return_focus);
    // Why no trigger is armed, for the dashboard and the tray; empty while one is.
    std::string unarmed_reason() const;
    bool apply_trigger(const std::string& trigger);  // the trigger picker's hook
    void apply_behavior_change(const std::string& key, bool value);
    void apply_mode_change(const std::string& mode);
    void switch_active_model(const std::string& model_id, SwitchDone done);
    void on_learned();
    void on_snippets_changed();
    void reload_modes();
    // The last transcript again: pasted into the focused window after
    // `settle` (the time the shell needs to give focus back), or copied to
    // the clipboard. Nothing without a transcript.
    void paste_last_transcript(std::chrono::milliseconds settle);
    void copy_last_transcript();

    // Stops the engine and waits for the workers at most `limit`; true when
    // everything ended in time. Nothing reports afterwards.
    bool shutdown(std::chrono::milliseconds limit);

Q_SIGNALS:
    void state_changed(const QString& label);
    void transcript(const QString& text);
    void log_line(const QString& message);     // the engine's line, as the log has it
    void status_line(const QString& words);    // the same line in words for people
    void level(double value);
    void model_info(const loquanta::engine::ModelInfo& info);
    void started(bool armed);        // a load (or switch) finished with start()
    void load_failed(const QString& error);
    void armed_changed(bool armed);  // after every pause/resume request, ignored or not
    void switched(const loquanta::engine::ModelInfo& info, bool armed);
    void preview_show();
    void preview_text(const QString& text);
    void preview_hide();

private:
    std::shared_ptr<EnginePort> build_engine();
    engine::EngineCallbacks engine_callbacks();
    // Posts `fn` only while `generation` is current, at posting and at delivery.
    void post_current(std::uint64_t generation, std::function<void()> fn);
    bool is_current(std::uint64_t generation) const { return generation_.load() == generation; }
    struct Started {
        engine::ModelInfo info;
        bool armed;
    };
    // Loads the model and starts the engine; nothing when `generation` went stale meanwhile.
    std::optional<Started> load_and_start(EnginePort& eng, std::uint64_t generation, bool announce_info);
    void load_worker(std::shared_ptr<EnginePort> eng, std::uint64_t generation);
    void on_load_failed(const QString& error);
    void switch_worker(std::string model_id, SwitchDone done, std::uint64_t generation);
    void on_started(bool armed);
    void set_armed(bool armed);
    void on_engine_log(const QString& line);
    void set_status(const QString& words);
    void notify(const platform::Notice& notice);
    void end_notice(const std::string& cause);
    void report_not_armed();

    core::ConfigPtr cfg_;
    EngineFactory factory_;
    core::Logger log_;
    std::shared_ptr<PostTarget> post_;

    mutable std::mutex engine_lock_;  // guards engine_ and serialises creating and replacing it
    std::shared_ptr<EnginePort> engine_;
    std::atomic<std::uint64_t> generation_{0};
    std::atomic<bool> model_loaded_{false};
    std::atomic<bool> armed_{true};

    std::shared_ptr<platform::NotificationCenter> notices_;

    // UI thread only.
    Phase phase_ = Phase::NoEngine;
    Shown shown_;
    bool busy_ = false;  // a load or switch is in flight

    // Last: joined first on destruction. Shared so that an engine's deleter
    // can tell whether it is still there.
    std::shared_ptr<TaskRunner> tasks_ = std::make_shared<TaskRunner>();
};

}  // namespace loquanta::ui
