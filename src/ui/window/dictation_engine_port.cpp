#include "core/instance_lock.hpp"
#include "core/logging.hpp"
#include "engine/default_parts.hpp"
#include "ui/window/engine_port.hpp"

namespace loquanta::ui {

namespace {

class DictationEnginePort final : public EnginePort {
public:
    DictationEnginePort(core::ConfigPtr cfg, engine::EngineCallbacks callbacks)
        : engine_(std::move(cfg), std::move(callbacks)) {}

    engine::ModelInfo load_model(const engine::ProgressSink& progress) override { return engine_.load_model(progress); }
    engine::ModelInfo current_model_info() const override { return engine_.current_model_info(); }
    bool start() override { return engine_.start(); }
    void pause() override { engine_.pause(); }
    bool resume() override { return engine_.resume(); }
    bool is_armed() const override { return engine_.is_armed(); }
    void stop() override { engine_.stop(); }
    bool set_trigger(const std::string& trigger) override { return engine_.set_trigger(trigger); }
    std::string trigger() const override { return engine_.trigger(); }
    std::string set_mode(const std::string& mode) override { return engine_.set_mode(mode); }
    void set_beep(bool on) override { engine_.set_beeper(engine::make_beeper(on)); }
    void reload_learned() override { engine_._reload_learned(); }
    void reload_snippets() override { engine_.reload_snippets(); }
    void reload_modes() override { engine_.reload_modes(); }
    void dictate(std::optional<std::uint64_t> return_focus) override { engine_.dictate_manually(return_focus); }
    std::string unarmed_reason() const override { return engine_.unarmed_reason(); }

    engine::SpeechModelPtr speech_model() const override { return whisper_ ? whisper_->model() : nullptr; }
    std::recursive_mutex& model_lock() override { return whisper_ ? whisper_->model_lock() : no_model_lock_; }
    engine::SpeechModelPtr switch_to_cpu() override {
        if (!whisper_) return nullptr;
        try {
            return whisper_->_switch_to_cpu();
        } catch (...) {
            core::get_logger("parlino.gui").exception("Loading the model on the CPU failed:");
            return nullptr;
        }
    }

private:
    engine::DictationEngine engine_;
    // The engine's own recogniser on our Whisper runtime (always, unless a test swapped it).
    engine::WhisperRecogniser* whisper_ = dynamic_cast<engine::WhisperRecogniser*>(&engine_.recogniser());
    std::recursive_mutex no_model_lock_;
};

}  // namespace

std::shared_ptr<EnginePort> make_dictation_engine(core::ConfigPtr cfg, engine::EngineCallbacks callbacks) {
    if (!callbacks.arm_blocker) {
        // A background runtime of the same user and data folder arms the
        // trigger itself: both would paste every transcript.
        callbacks.arm_blocker = []() -> std::optional<std::string> {
            if (!core::instance_lock_held_elsewhere(core::BACKGROUND_RUNTIME_LOCK)) return std::nullopt;
            return "The background runtime (parlino-cli) holds the trigger. Quit it from its tray icon to use the "
                   "trigger here; the Dictate button works meanwhile.";
        };
    }
    return std::make_shared<DictationEnginePort>(std::move(cfg), std::move(callbacks));
}

}  // namespace loquanta::ui
