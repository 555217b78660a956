#include "ui/window/engine_controller.hpp"

#include "core/logging.hpp"

#include <QCoreApplication>
#include <QThread>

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

EngineController::EngineController(core::ConfigPtr cfg, EngineFactory factory, QObject* parent)
    : QObject(parent), cfg_(std::move(cfg)), factory_(std::move(factory)), log_(core::get_logger("parlino.gui")) {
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
    cb.on_state = [this, post, text](const std::string& s) { post->post([this, v = text(s)] { Q_EMIT state_changed(v); }); };
    cb.on_transcript = [this, post, text](const std::string& s) { post->post([this, v = text(s)] { Q_EMIT transcript(v); }); };
    cb.on_log = [this, post, text](const std::string& s) { post->post([this, v = text(s)] { Q_EMIT log_line(v); }); };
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
                schedule([this] { Q_EMIT log_line("Engine failed to initialize. See the log."); });
                return;
            }
        }
        eng = engine_;
        generation = ++generation_;
    }
    busy_ = true;
    phase_ = Phase::Loading;
    tasks_->start("engine-load", [this, eng = std::move(eng), generation]() mutable {
        load_worker(std::move(eng), generation);
    });
}

std::optional<EngineController::Started> EngineController::load_and_start(EnginePort& eng, std::uint64_t generation,
                                                                         bool announce_info) {
    const engine::ModelInfo info = eng.load_model([this, generation](const std::string& message) {
        post_current(generation, [this, m = QString::fromStdString(message)] { Q_EMIT log_line(m); });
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
    Q_EMIT load_failed(error);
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
    if (armed) log_.info("Dictation armed.");
    else log_.warning("Dictation not armed: the trigger could not be registered.");
    Q_EMIT started(armed);
    Q_EMIT armed_changed(armed);
}

void EngineController::set_armed(bool armed) {
    armed_ = armed;
    if (model_loaded_) phase_ = armed ? Phase::ReadyArmed : Phase::ReadyPaused;
    Q_EMIT armed_changed(armed);
}

void EngineController::toggle_dictation() { set_paused(armed_.load()); }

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
            set_armed(false);
        } else {
            set_armed(eng->resume());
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
    if (key != "beep") return;  // everything else is read live from the configuration
    try {
        if (auto eng = engine()) eng->set_beep(value);
    } catch (...) {
    }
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
