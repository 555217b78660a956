#pragma once
// What the worker thread does with a finished recording: recognise it, act on
// a spoken command or clean and paste the text, record it. The engine only
// hands items over; the pipeline owns everything after that, including its
// learned data, snippets and modes.

#include "engine/audio.hpp"

namespace loquanta::engine {

class UtterancePipeline {
public:
    virtual ~UtterancePipeline() = default;

    // One dictation recording, on the worker thread. May throw: the worker
    // logs it, plays the error tone and returns the engine to idle.
    virtual void handle_recording(const Audio& audio) = 0;
    // One command capture, on the worker thread. Same failure rule.
    virtual void handle_command(const Audio& audio) = 0;

    // Reloads after the user edited the data; they affect the next utterance
    // and never throw.
    virtual void reload_learned() = 0;
    virtual void reload_snippets() = 0;
    virtual void reload_modes() = 0;
};

}  // namespace loquanta::engine
