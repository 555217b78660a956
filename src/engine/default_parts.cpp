#include "engine/default_parts.hpp"

#include "engine/dictation_engine.hpp"
#include "engine/utterance_pipeline_impl.hpp"

#include <stdexcept>

namespace loquanta::engine {

namespace {

// Stand-in until model loading is built in.
class MissingRecogniser : public Recogniser {
public:
    explicit MissingRecogniser(DictationEngine& engine) : engine_(engine) {}

    ModelInfo load_model(const ProgressSink&) override {
        throw std::runtime_error("No speech recogniser is built into this program.");
    }
    ModelInfo current_model_info() const override {
        ModelInfo info;
        info.model = engine_.cfg()->get_string("model");
        return info;
    }
    bool is_loaded() const override { return false; }
    std::string device() const override { return ""; }
    std::string transcribe(const Audio&, const std::string&) override {
        throw std::runtime_error("No speech recogniser is built into this program.");
    }

private:
    DictationEngine& engine_;
};

}  // namespace

std::unique_ptr<Recogniser> make_recogniser(DictationEngine& engine) {
    return std::make_unique<MissingRecogniser>(engine);
}

std::unique_ptr<UtterancePipeline> make_pipeline(DictationEngine& engine) {
    return std::make_unique<DictationPipeline>(engine);
}

std::shared_ptr<TonePlayer> make_beeper(bool /*enabled*/) { return std::make_shared<SilentTones>(); }

}  // namespace loquanta::engine
