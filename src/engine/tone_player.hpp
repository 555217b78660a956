#pragma once
// The feedback tones the engine plays. Each call returns at once; the sound
// plays in the background.

namespace loquanta::engine {

class TonePlayer {
public:
    virtual ~TonePlayer() = default;
    virtual void start() = 0;     // recording started
    virtual void stop() = 0;      // recording stopped
    virtual void done() = 0;      // text delivered
    virtual void error() = 0;     // something failed
    virtual void filtered() = 0;  // dropped as a hallucination, command not recognised
};

}  // namespace loquanta::engine
