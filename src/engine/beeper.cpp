#include "engine/beeper.hpp"

#include "core/logging.hpp"
#include "engine/tone_synthesis.hpp"
#include "engine/wav_format.hpp"

namespace loquanta::engine {

namespace {
core::Logger beep_log() { return core::get_logger("parlino.engine"); }
}  // namespace

Beeper::Beeper(bool enabled, std::shared_ptr<SoundOutput> output)
    : enabled_(enabled && output != nullptr), output_(std::move(output)) {}

Beeper::~Beeper() {
    std::vector<Job> jobs;
    {
        std::lock_guard lock(jobs_mutex_);
        jobs.swap(jobs_);
    }
    for (Job& job : jobs) {
        if (job.thread.joinable()) job.thread.join();
    }
}

void Beeper::play(std::string_view tone) {
    if (!enabled_ || find_tone(tone) == nullptr) return;
    try {
        std::lock_guard lock(jobs_mutex_);
        // Reap the threads that have ended; their join returns at once.
        std::erase_if(jobs_, [](Job& job) {
            if (!job.finished->load()) return false;
            job.thread.join();
            return true;
        });
        const std::uint64_t ticket = next_ticket_++;
        auto finished = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([this, name = std::string(tone), ticket, finished] {
            run(name, ticket);
            finished->store(true);
        });
        jobs_.push_back(Job{std::move(thread), std::move(finished)});
    } catch (...) {
        // No thread to spare: the tone is skipped, the caller carries on.
    }
}

std::shared_ptr<const std::vector<std::uint8_t>> Beeper::wav_for(const std::string& name) {
    {
        std::lock_guard lock(cache_mutex_);
        if (auto it = cache_.find(name); it != cache_.end()) return it->second;
    }
    // Synthesised outside the lock; two threads doing it at once is harmless
    // and the first one's bytes are kept.
    const Tone* tone = find_tone(name);
    auto wav = std::make_shared<const std::vector<std::uint8_t>>(wav_bytes(synthesise(tone->notes), TONE_SAMPLE_RATE));
    std::lock_guard lock(cache_mutex_);
    return cache_.emplace(name, std::move(wav)).first->second;
}

void Beeper::run(std::string name, std::uint64_t ticket) {
    core::set_thread_name("tone");
    try {
        auto wav = wav_for(name);
        std::lock_guard lock(output_mutex_);
        if (ticket + 1 < last_played_) return;  // a newer tone already sounds
        last_played_ = ticket + 1;
        bool played = false;
        try {
            played = output_->play(*wav);
        } catch (const std::exception& e) {
            if (!warned_) beep_log().warning("Feedback tone failed: %s", e.what());
            warned_ = true;
        }
        if (played) return;
        try {
            output_->beep(find_tone(name)->fallback_hz, FALLBACK_BEEP_MS);
        } catch (...) {
            // Nothing to hear then.
        }
    } catch (...) {
        // Synthesis out of memory, a logging failure: stay silent.
    }
}

}  // namespace loquanta::engine
