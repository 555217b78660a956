#include "ui/window/engine_controller.hpp"

#include "core/logging.hpp"
#include "ui/notify/notices.hpp"
#include "ui/notify/status_words.hpp"
#include "util/pyformat.hpp"

#include "platform/factory.hpp"
#include "util/text.hpp"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QThread>

#include <thread>

namespace loquanta::ui {

namespace {

std::string error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

bool on_ui_thread() {
    return QCoreApplication::instance() != nullptr && QThread::currentThread() == QCoreApplication::instance()->thread();
}

}  // namespace

EngineController::EngineController(core::ConfigPtr cfg, EngineFactory factory, QObject* parent,
                                   std::shared_ptr<platform::NotificationCenter> notices)
    : QObject(parent), cfg_(std::move(cfg)), factory_(std::move(factory)), log_(core::get_logger("parlino.gui")),
      notices_(std::move(notices)) {
    post_ = PostTarget::create(this);
}

EngineController::~EngineController() {
    post_->forget();
    shutdown(std::chrono::milliseconds(0));
    // tasks_ is destroyed next and joins whatever still runs.
}

void EngineController::replace_config(core::ConfigPtr cfg) {
    std::lock_guard lock(engine_lock_);
    if (!engine_) cfg_ = std::move(cfg);
}

std::shared_ptr<EnginePort> EngineController::engine() const {
    std::lock_guard lock(engine_lock_);
    return engine_;
}

void EngineController::schedule(std::function<void()> fn) { post_->post(std::move(fn)); }

void EngineController::post_current(std::uint64_t generation, std::function<void()> fn) {
    if (!is_current(generation)) return;
    post_->post([this, generation, fn = std::move(fn)] {
        if (is_current(generation)) fn();
    });
}

engine::EngineCallbacks EngineController::engine_callbacks() {
    // Each callback only posts; the post target outlives the engine's threads
    // safely because it forgets this controller when it is destroyed.
    auto post = post_;
    auto text = [](const std::string& s) { return QString::fromStdString(s); };
    engine::EngineCallbacks cb;
    cb.on_state = [this, post, text](const std::string& s) {
        post->post([this, v = text(s)] {
            shown_.state = v;
            Q_EMIT state_changed(v);
        });
    };
    cb.on_transcript = [this, post, text](const std::string& s) {
        post->post([this, v = text(s)] {
            shown_.transcript = v;
            Q_EMIT transcript(v);
        });
    };
    cb.on_log = [this, post, text](const std::string& s) { post->post([this, v = text(s)] { on_engine_log(v); }); };
    cb.on_level = [this, post](double v) { post->post([this, v] { Q_EMIT level(v); }); };
    cb.on_preview_show = [this, post] { post->post([this] { Q_EMIT preview_show(); }); };
    cb.on_preview_text = [this, post, text](const std::string& s) { post->post([this, v = text(s)] { Q_EMIT preview_text(v); }); };
    cb.on_preview_hide = [this, post] { post->post([this] { Q_EMIT preview_hide(); }); };
    return cb;
}

std::shared_ptr<EnginePort> EngineController::build_engine() {
    std::shared_ptr<EnginePort> made = factory_(cfg_, engine_callbacks());
    if (!made) throw std::runtime_error("the engine factory returned nothing");
    // Destroying an engine joins its threads: never on the UI thread.
    std::weak_ptr<TaskRunner> tasks = tasks_;
    EnginePort* raw = made.get();
    return std::shared_ptr<EnginePort>(raw, [made, tasks](EnginePort*) mutable {
        // Lock the runner only on the UI thread, where the controller (its
        // owner) is alive: a background thread could otherwise hold the last
        // reference and destroy the runner, which joins that very thread.
        if (on_ui_thread()) {
            if (auto runner = tasks.lock()) {
                runner->start("engine-release", [keep = std::move(made)]() mutable { keep.reset(); });
                return;
            }
        }
        made.reset();
    });
}

void EngineController::ensure_engine_started() {
    if (model_loaded_ || busy_) return;
    std::shared_ptr<EnginePort> eng;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(engine_lock_);
        if (!engine_) {
            try {
                engine_ = build_engine();
            } catch (...) {
                log_.error("Engine construction failed:\n%s", core::Logger::describe_exception(std::current_exception()));
                schedule([this] { set_status("Engine failed to initialize. See the log."); });
                return;
            }
        }
        eng = engine_;
        generation = ++generation_;
    }
    busy_ = true;
    phase_ = Phase::Loading;
    shown_.load_error.clear();
    tasks_->start("engine-load", [this, eng = std::move(eng), generation]() mutable {
        load_worker(std::move(eng), generation);
    });
}

std::optional<EngineController::Started> EngineController::load_and_start(EnginePort& eng, std::uint64_t generation,
                                                                         bool announce_info) {
    const engine::ModelInfo info = eng.load_model([this, generation](const std::string& message) {
        post_current(generation, [this, m = QString::fromStdString(message)] { on_engine_log(m); });
    });
    // Checked and started under the engine lock, so a switch either sees
    // this engine started (and stops it) or this worker gives up.
    std::lock_guard lock(engine_lock_);
    if (!is_current(generation)) return std::nullopt;
    model_loaded_ = true;
    if (announce_info) post_current(generation, [this, info] { Q_EMIT model_info(info); });
    armed_ = eng.start();
    return Started{info, armed_};
}

void EngineController::load_worker(std::shared_ptr<EnginePort> eng, std::uint64_t generation) {
    try {
        const auto started = load_and_start(*eng, generation, true);
        if (!started) return;
        post_current(generation, [this, armed = started->armed] {
            busy_ = false;
            on_started(armed);
        });
    } catch (...) {
        const std::string error = error_text(std::current_exception());
        log_.error("Model load/start failed:\n%s", core::Logger::describe_exception(std::current_exception()));
        post_current(generation, [this, e = QString::fromStdString(error)] { on_load_failed(e); });
    }
}

void EngineController::on_load_failed(const QString& error) {
    busy_ = false;
    model_loaded_ = false;
    phase_ = Phase::LoadFailed;
    shown_.load_error = error;
    shown_.state = "idle";
    set_status(QString::fromStdString(util::pyformat("Model failed to load: %s", error.toStdString())));
    notify(notices::model_failed(error.toStdString()));
    Q_EMIT load_failed(error);
}

void EngineController::on_engine_log(const QString& line) {
    const StatusReading reading = read_status(line.toStdString());
    for (const std::string& cause : reading.ends) end_notice(cause);
    if (reading.notice) notify(*reading.notice);
    Q_EMIT log_line(line);
    set_status(QString::fromStdString(reading.words));
}

void EngineController::set_status(const QString& words) {
    shown_.status = words;
    Q_EMIT status_line(words);
}

void EngineController::notify(const platform::Notice& notice) {
    if (notices_) notices_->post(notice);
}

void EngineController::end_notice(const std::string& cause) {
    if (notices_) notices_->clear(cause);
}

void EngineController::report_not_armed() {
    shown_.not_armed = true;
    const bool no_input = notices::input_access_missing();
    shown_.not_armed_fix = no_input ? QString(notices::INPUT_GROUP_FIX) : QString();
    // Another copy of the program holding the trigger is a reason of its own.
    if (const std::string reason = unarmed_reason(); !no_input && reason.rfind("The background runtime", 0) == 0)
        shown_.not_armed_fix = QString::fromStdString(reason);
    notify(notices::trigger_not_armed(no_input));
}

void EngineController::on_started(bool armed) {
    // A trigger saved while the model was loading is the one to arm.
    if (auto eng = engine()) {
        const std::string wanted = cfg_->get_string("trigger");
        if (!wanted.empty() && wanted != eng->trigger()) {
            if (!eng->set_trigger(wanted)) {
                cfg_->set("trigger", eng->trigger());
                core::save_config_keys(*cfg_, {"trigger"});
            }
            armed = eng->is_armed();
            armed_ = armed;
        }
    }
    phase_ = armed ? Phase::ReadyArmed : Phase::ReadyPaused;
    end_notice(notices::MODEL);
    if (armed) {
        log_.info("Dictation armed.");
        shown_.not_armed = false;
        end_notice(notices::TRIGGER);
    } else {
        log_.warning("Dictation not armed: the trigger could not be registered.");
        report_not_armed();
    }
    set_status(armed ? "Ready. Press your trigger to dictate." : "Could not register the trigger. Try changing it.");
    Q_EMIT started(armed);
    Q_EMIT armed_changed(armed);
}

void EngineController::set_armed(bool armed) {
    armed_ = armed;
    if (armed) {
        shown_.not_armed = false;
        end_notice(notices::TRIGGER);
    }
    if (model_loaded_) phase_ = armed ? Phase::ReadyArmed : Phase::ReadyPaused;
    Q_EMIT armed_changed(armed);
}

void EngineController::toggle_dictation() { set_paused(armed_.load()); }

void EngineController::dictate(std::optional<std::uint64_t> return_focus) {
    auto eng = engine();
    if (!eng || !model_loaded_) return;
    try {
        eng->dictate(return_focus);
    } catch (...) {
        log_.exception("Starting a dictation failed:");
    }
}

std::string EngineController::unarmed_reason() const {
    auto eng = engine();
    if (!eng) return {};
    try {
        return eng->unarmed_reason();
    } catch (...) {
        return {};
    }
}

void EngineController::set_paused(bool paused) {
    auto eng = engine();
    if (!eng || !model_loaded_) {
        // Ignored before the model is loaded; observers still hear the real state.
        Q_EMIT armed_changed(armed_);
        return;
    }
    try {
        if (paused) {
            eng->pause();
            shown_.not_armed = false;  // the user's choice, not a failure
            set_armed(false);
        } else {
            const bool armed = eng->resume();
            if (!armed) report_not_armed();
            set_armed(armed);
        }
    } catch (...) {
        log_.exception("Pause/resume failed:");
        Q_EMIT armed_changed(armed_);
    }
}

bool EngineController::apply_trigger(const std::string& trigger) {
    auto eng = engine();
    if (eng && model_loaded_) {
        const bool ok = eng->set_trigger(trigger);
        if (ok) {
            cfg_->set("trigger", trigger);
            set_armed(eng->is_armed());
        }
        return ok;
    }
    cfg_->set("trigger", trigger);
    core::save_config_keys(*cfg_, {"trigger"});
    return true;
}

void EngineController::apply_behavior_change(const std::string& key, bool value) {
    try {
        auto eng = engine();
        if (!eng) return;
        if (key == "beep") eng->set_beep(value);
        // What a hold does is decided when the trigger is armed: arm it afresh.
        if (key == "trigger_hold" && model_loaded_ && armed_) set_armed(eng->set_trigger(eng->trigger()));
    } catch (...) {
    }
    // Everything else is read live from the configuration.
}

void EngineController::apply_mode_change(const std::string& mode) {
    cfg_->set("mode", mode);
    auto eng = engine();
    try {
        if (eng) eng->set_mode(mode);
        else core::save_config_keys(*cfg_, {"mode"});
    } catch (...) {
    }
}

void EngineController::on_learned() {
    try {
        if (auto eng = engine()) eng->reload_learned();
    } catch (...) {
    }
}

void EngineController::on_snippets_changed() {
    try {
        if (auto eng = engine()) eng->reload_snippets();
    } catch (...) {
    }
}

void EngineController::reload_modes() {
    try {
        if (auto eng = engine()) eng->reload_modes();
    } catch (...) {
    }
}

void EngineController::switch_active_model(const std::string& model_id, SwitchDone done) {
    const std::uint64_t generation = ++generation_;  // any load in flight is now stale
    model_loaded_ = false;
    busy_ = true;
    phase_ = Phase::Switching;
    tasks_->start("engine-switch", [this, model_id, done = std::move(done), generation]() mutable {
        switch_worker(std::move(model_id), std::move(done), generation);
    });
}

void EngineController::switch_worker(std::string model_id, SwitchDone done, std::uint64_t generation) {
    try {
        std::shared_ptr<EnginePort> old, eng;
        {
            std::lock_guard lock(engine_lock_);
            if (!is_current(generation)) return;
            old = std::move(engine_);
            model_loaded_ = false;
        }
        if (old) {
            try {
                old->stop();
            } catch (...) {
            }
            old.reset();  // the old engine ends here, on this thread
        }
        {
            std::lock_guard lock(engine_lock_);
            if (!is_current(generation)) return;
            cfg_->set("model", model_id);
            core::save_config_keys(*cfg_, {"model"});
            engine_ = build_engine();
            eng = engine_;
        }
        const auto started = load_and_start(*eng, generation, false);
        if (!started) return;
        const engine::ModelInfo& info = started->info;
        post_current(generation, [this, info, armed = started->armed] {
            busy_ = false;
            phase_ = armed ? Phase::ReadyArmed : Phase::ReadyPaused;
            end_notice(notices::MODEL);
            if (armed) shown_.not_armed = false;
            else report_not_armed();
            Q_EMIT switched(info, armed);
            Q_EMIT armed_changed(armed);
        });
        if (done) done(true, info, {});
    } catch (...) {
        const std::string error = error_text(std::current_exception());
        log_.error("Model switch failed:\n%s", core::Logger::describe_exception(std::current_exception()));
        post_current(generation, [this, e = QString::fromStdString(error)] { on_load_failed(e); });
        if (done) done(false, {}, error);
    }
}

void EngineController::paste_last_transcript(std::chrono::milliseconds settle) {
    if (!shown_.transcript || shown_.transcript->isEmpty()) return;
    const std::string text = shown_.transcript->toStdString();
    const double restore_ms = cfg_->get_number("clipboard_restore_delay_ms", 200);
    const double read_ms = cfg_->get_number("clipboard_read_timeout_ms", 2500);
    auto post = post_;
    tasks_->start("paste-last", [this, post, text, settle, restore_ms, read_ms] {
        std::this_thread::sleep_for(settle);
        bool delivered = false;
        try {
            auto clipboard = platform::make_clipboard(restore_ms, read_ms);
            delivered = clipboard && clipboard->paste_text(text);
        } catch (...) {
            log_.exception("Paste of the last transcript failed:");
        }
        log_.info("Pasted the last transcript again (%d chars, delivered=%s).",
                  static_cast<std::int64_t>(util::char_count(text)), delivered);
        post->post([this, delivered, text] {
            if (delivered) {
                set_status(QString::fromStdString(pasted_words(util::char_count(text))));
                return;
            }
            copy_last_transcript();
            set_status("Could not paste: the text is on the clipboard, press Ctrl+V to paste it.");
            notify(notices::paste_not_delivered());
        });
    });
}

void EngineController::copy_last_transcript() {
    if (!shown_.transcript || shown_.transcript->isEmpty()) return;
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(*shown_.transcript, QClipboard::Clipboard);
        set_status("Copied the last transcript to the clipboard");
    }
}

bool EngineController::shutdown(std::chrono::milliseconds limit) {
    ++generation_;  // nothing in flight reports any more
    std::shared_ptr<EnginePort> eng;
    {
        std::lock_guard lock(engine_lock_);
        eng = std::move(engine_);
    }
    model_loaded_ = false;
    if (eng) {
        tasks_->start("engine-stop", [eng = std::move(eng)]() mutable {
            eng->stop();
            eng.reset();
        });
    }
    return tasks_->wait_all(limit);
}

}  // namespace loquanta::ui
