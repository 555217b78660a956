#pragma once
// The feedback tones of the engine, played through a SoundOutput.

#include "engine/sound_output.hpp"
#include "engine/tone_player.hpp"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace loquanta::engine {

// Each operation starts a short-lived thread ("tone") that synthesises the
// tone on first use (the WAV bytes are then cached under the tone's name),
// hands it to the output and, when the output cannot play it, tries the
// output's plain beep at the tone's fallback frequency; the caller never
// waits. Tones reach the output in the order they were asked for: a tone
// that would arrive after a newer one is dropped, since the newer one would
// replace it at once. Nothing the output throws reaches the caller.
//
// The threads use the Beeper itself, so the destructor joins them; a tone
// thread lasts as long as synthesis and opening the output take (well under
// a second), and a destructor waits at most that long.
class Beeper : public TonePlayer {
public:
    // A disabled Beeper (or one without an output) plays nothing and starts
    // no threads.
    Beeper(bool enabled, std::shared_ptr<SoundOutput> output);
    ~Beeper() override;
    Beeper(const Beeper&) = delete;
    Beeper& operator=(const Beeper&) = delete;

    bool enabled() const { return enabled_; }

    void start() override { play("start"); }
    void stop() override { play("stop"); }
    void done() override { play("done"); }
    void error() override { play("error"); }
    void filtered() override { play("filtered"); }

    // Plays the named tone ("start", "stop", "done", "error", "filtered");
    // an unknown name plays nothing.
    void play(std::string_view tone);

private:
    struct Job {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };

    void run(std::string name, std::uint64_t ticket);
    std::shared_ptr<const std::vector<std::uint8_t>> wav_for(const std::string& name);

    const bool enabled_;
    const std::shared_ptr<SoundOutput> output_;

    std::mutex jobs_mutex_;
    std::vector<Job> jobs_;
    std::uint64_t next_ticket_ = 0;  // under jobs_mutex_

    std::mutex cache_mutex_;
    std::map<std::string, std::shared_ptr<const std::vector<std::uint8_t>>, std::less<>> cache_;

    std::mutex output_mutex_;         // one tone at a time reaches the output
    std::uint64_t last_played_ = 0;   // under output_mutex_: ticket + 1 of the newest tone handed over
    bool warned_ = false;             // under output_mutex_
};

}  // namespace loquanta::engine
