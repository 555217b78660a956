#pragma once
// A scripted engine for the window's tests. Its callbacks fire from other
// threads, as the real engine's do: load_model and start run on the
// controller's workers, and `fire` replays a sequence on a thread of its own.

#include "ui/window/engine_port.hpp"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace loquanta::test {

struct FakeScript {
    std::mutex mutex;
    std::condition_variable changed;
    std::set<int> blocked_loads;  // engine ids whose load waits for release_load
    std::string fail_load;        // non-empty: load_model throws this
    bool start_result = true;
    std::string unarmed_reason;  // what the engine says while no trigger is armed
    std::atomic<int> dictations{0};
    bool resume_result = true;

    std::atomic<int> built{0}, starts{0}, pauses{0}, resumes{0}, stops{0}, destroyed{0};
    std::atomic<bool> destroyed_on_ui{false};
    std::vector<std::string> set_triggers;  // guarded by mutex

    // The model file transcription uses, and what a GPU failure switches to.
    std::shared_ptr<const engine::SpeechModel> model;
    std::shared_ptr<const engine::SpeechModel> cpu_model;
    std::recursive_mutex model_lock;
    std::atomic<int> cpu_switches{0};

    void release_load(int id) {
        std::lock_guard lock(mutex);
        blocked_loads.erase(id);
        changed.notify_all();
    }
    void release_all() {
        std::lock_guard lock(mutex);
        blocked_loads.clear();
        changed.notify_all();
    }
};

class FakeEngine final : public ui::EnginePort {
public:
    FakeEngine(std::shared_ptr<FakeScript> script, core::ConfigPtr cfg, engine::EngineCallbacks cb, int id,
               std::thread::id ui_thread)
        : script_(std::move(script)), cfg_(std::move(cfg)), cb_(std::move(cb)), id_(id), ui_thread_(ui_thread),
          trigger_(cfg_->get_string("trigger")) {}
    ~FakeEngine() override {
        if (std::this_thread::get_id() == ui_thread_) script_->destroyed_on_ui = true;
        ++script_->destroyed;
        join();
    }

    int id() const { return id_; }

    engine::ModelInfo load_model(const engine::ProgressSink& progress) override {
        if (progress) progress("Loading model " + cfg_->get_string("model") + "\u2026");
        {
            std::unique_lock lock(script_->mutex);
            script_->changed.wait(lock, [this] { return script_->blocked_loads.count(id_) == 0; });
            if (!script_->fail_load.empty()) throw std::runtime_error(script_->fail_load);
        }
        info_.model = cfg_->get_string("model");
        info_.loaded_name = info_.model + "#" + std::to_string(id_);
        info_.device = "cpu";
        info_.compute_type = "int8";
        info_.loaded = true;
        return info_;
    }
    engine::ModelInfo current_model_info() const override { return info_; }
    bool start() override {
        ++script_->starts;
        if (cb_.on_state) cb_.on_state("idle");
        if (cb_.on_log) cb_.on_log("Engine started.");
        armed_ = script_->start_result;
        return armed_;
    }
    void pause() override {
        ++script_->pauses;
        armed_ = false;
    }
    bool resume() override {
        ++script_->resumes;
        armed_ = script_->resume_result;
        return armed_;
    }
    bool is_armed() const override { return armed_; }
    void stop() override { ++script_->stops; }
    bool set_trigger(const std::string& trigger) override {
        std::lock_guard lock(script_->mutex);
        script_->set_triggers.push_back(trigger);
        trigger_ = trigger;
        return true;
    }
    std::string trigger() const override { return trigger_; }
    std::string set_mode(const std::string& mode) override { return mode; }
    void set_beep(bool) override {}
    void reload_learned() override {}
    void reload_snippets() override {}
    void reload_modes() override {}
    void dictate(std::optional<std::uint64_t>) override { ++script_->dictations; }
    std::string unarmed_reason() const override { return armed_ ? std::string() : script_->unarmed_reason; }
    engine::SpeechModelPtr speech_model() const override {
        std::lock_guard lock(script_->model_lock);
        return script_->model;
    }
    std::recursive_mutex& model_lock() override { return script_->model_lock; }
    engine::SpeechModelPtr switch_to_cpu() override {
        ++script_->cpu_switches;
        std::lock_guard lock(script_->model_lock);
        if (script_->cpu_model) script_->model = script_->cpu_model;
        return script_->cpu_model;
    }

    // Replays callbacks on a thread of the engine's own, in order.
    void fire(std::vector<std::function<void(const engine::EngineCallbacks&)>> steps) {
        join();
        thread_ = std::thread([this, steps = std::move(steps)] {
            for (const auto& step : steps) step(cb_);
        });
    }
    void join() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::shared_ptr<FakeScript> script_;
    core::ConfigPtr cfg_;
    engine::EngineCallbacks cb_;
    int id_;
    std::thread::id ui_thread_;
    std::string trigger_;
    engine::ModelInfo info_;
    std::atomic<bool> armed_{false};
    std::thread thread_;
};

// A factory that builds FakeEngines numbered 1, 2, ... and remembers the latest.
struct FakeFactory {
    std::shared_ptr<FakeScript> script = std::make_shared<FakeScript>();
    std::shared_ptr<std::vector<std::weak_ptr<FakeEngine>>> engines =
        std::make_shared<std::vector<std::weak_ptr<FakeEngine>>>();
    std::thread::id ui_thread = std::this_thread::get_id();

    ui::EngineFactory factory() const {
        return [script = script, engines = engines, ui = ui_thread](core::ConfigPtr cfg, engine::EngineCallbacks cb) {
            const int id = ++script->built;
            auto e = std::make_shared<FakeEngine>(script, std::move(cfg), std::move(cb), id, ui);
            engines->push_back(e);
            return std::shared_ptr<ui::EnginePort>(e);
        };
    }
    std::shared_ptr<FakeEngine> engine(int id) const {
        return id >= 1 && id <= static_cast<int>(engines->size()) ? (*engines)[id - 1].lock() : nullptr;
    }
};

}  // namespace loquanta::test
