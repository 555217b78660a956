/*
 * Binds the engine's part interfaces to their concrete classes. Callers receive only interface
 * pointers, so swapping a class stays within these functions; the recogniser and pipeline are
 * built around the engine passed in, the beeper needs just its flag.
 */
#include "engine/default_parts.hpp"

#include "engine/beeper.hpp"
#include "engine/dictation_engine.hpp"
#include "engine/portaudio_output.hpp"
#include "engine/utterance_pipeline_impl.hpp"
#include "engine/whisper_recogniser.hpp"

#include <stdexcept>

namespace loquanta::engine {

std::unique_ptr<Recogniser> make_recogniser(DictationEngine& engine) {
    return std::make_unique<WhisperRecogniser>(engine);
}

std::unique_ptr<UtterancePipeline> make_pipeline(DictationEngine& engine) {
    return std::make_unique<DictationPipeline>(engine);
}

std::shared_ptr<TonePlayer> make_beeper(bool enabled) {
    // A disabled Beeper never touches the sound system.
    return std::make_shared<Beeper>(enabled, enabled ? make_portaudio_output() : nullptr);
}

}  // namespace loquanta::engine
