#pragma once
// What the window needs of a dictation engine. The real one wraps
// DictationEngine; tests give the controller a scripted fake whose callbacks
// fire from other threads.

#include "core/config.hpp"
#include "engine/dictation_engine.hpp"
#include "engine/recogniser.hpp"
#include "engine/whisper_recogniser.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace loquanta::ui {

class EnginePort {
public:
    virtual ~EnginePort() = default;
    virtual engine::ModelInfo load_model(const engine::ProgressSink& progress) = 0;
    virtual engine::ModelInfo current_model_info() const = 0;
    virtual bool start() = 0;
    virtual void pause() = 0;
    virtual bool resume() = 0;
    virtual bool is_armed() const = 0;
    virtual void stop() = 0;
    virtual bool set_trigger(const std::string& trigger) = 0;
    virtual std::string trigger() const = 0;
    virtual std::string set_mode(const std::string& mode) = 0;
    virtual void set_beep(bool on) = 0;
    virtual void reload_learned() = 0;
    virtual void reload_snippets() = 0;
    virtual void reload_modes() = 0;
    // A dictation started or stopped from the window or the tray; the text
    // goes to `return_focus` (the window focused before the click).
    virtual void dictate(std::optional<std::uint64_t> /*return_focus*/) {}
    // Why no trigger is armed (with what fixes it); empty while one is.
    virtual std::string unarmed_reason() const { return {}; }

    // File transcription shares the loaded model with dictation.
    // The installed model (null before loading); use it under model_lock().
    virtual engine::SpeechModelPtr speech_model() const = 0;
    virtual std::recursive_mutex& model_lock() = 0;
    // After a GPU failure: loads the model on the CPU and installs it as the
    // engine's model, so dictation continues on the CPU too; null on failure.
    virtual engine::SpeechModelPtr switch_to_cpu() = 0;
};

// Builds an engine over the shared configuration with the window's callbacks.
using EngineFactory =
    std::function<std::shared_ptr<EnginePort>(core::ConfigPtr cfg, engine::EngineCallbacks callbacks)>;

// The real DictationEngine.
std::shared_ptr<EnginePort> make_dictation_engine(core::ConfigPtr cfg, engine::EngineCallbacks callbacks);

}  // namespace loquanta::ui
