#pragma once
// The engine's replaceable parts as the product builds them. Each is one
// function here, so a new implementation plugs in by changing one line in
// default_parts.cpp; tests hand the engine their own parts instead.

#include "engine/recogniser.hpp"
#include "engine/tone_player.hpp"
#include "engine/utterance_pipeline.hpp"

#include <memory>

namespace loquanta::engine {

class DictationEngine;

// The recogniser (model loading and recognition). It may keep a reference to
// the engine for its configuration and log.
std::unique_ptr<Recogniser> make_recogniser(DictationEngine& engine);
// The utterance pipeline of the worker thread.
std::unique_ptr<UtterancePipeline> make_pipeline(DictationEngine& engine);
// The tone player; silent when `enabled` is false.
std::shared_ptr<TonePlayer> make_beeper(bool enabled);

// A tone player that plays nothing.
class SilentTones : public TonePlayer {
public:
    void start() override {}
    void stop() override {}
    void done() override {}
    void error() override {}
    void filtered() override {}
};

}  // namespace loquanta::engine
