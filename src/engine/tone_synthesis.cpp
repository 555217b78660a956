#include "engine/tone_synthesis.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace loquanta::engine {

const std::vector<Tone>& feedback_tones() {
    static const std::vector<Tone> tones = {
        {"start", {{{587.33}, 0.06, 0.22}, {{880.0}, 0.075, 0.22}}, 880},
        {"stop", {{{880.0}, 0.06, 0.2}, {{587.33}, 0.085, 0.2}}, 660},
        {"done", {{{784.0, 1046.5}, 0.2, 0.26}}, 1175},
        {"error", {{{311.13}, 0.1, 0.2}, {{233.08}, 0.13, 0.2}}, 300},
        {"filtered", {{{659.25}, 0.09, 0.18}}, 520},
    };
    return tones;
}

const Tone* find_tone(std::string_view name) {
    for (const Tone& tone : feedback_tones()) {
        if (tone.name == name) return &tone;
    }
    return nullptr;
}

std::size_t note_samples(const Note& note) {
    const double exact = static_cast<double>(TONE_SAMPLE_RATE) * note.duration;
    // Durations are small positive data; guard anyway against a negative or
    // non-finite one turning into a huge count.
    if (!std::isfinite(exact) || exact < 4.0) return 4;
    return static_cast<std::size_t>(exact);
}

namespace {

// A linear ramp of `count` points from `from` to `to`, both end points included.
double ramp(double from, double to, std::size_t index, std::size_t count) {
    if (count < 2) return from;
    if (index + 1 == count) return to;
    return from + (to - from) * static_cast<double>(index) / static_cast<double>(count - 1);
}

}  // namespace

std::vector<std::int16_t> synthesise(const std::vector<Note>& notes) {
    std::vector<std::int16_t> out;
    for (const Note& note : notes) {
        const std::size_t n = note_samples(note);
        const std::size_t attack = std::min<std::size_t>(TONE_ATTACK_SAMPLES, n / 2);
        const std::size_t decay = std::min<std::size_t>(TONE_DECAY_SAMPLES, n - attack);
        out.reserve(out.size() + n);
        for (std::size_t i = 0; i < n; ++i) {
            const double t = static_cast<double>(i) / TONE_SAMPLE_RATE;
            double wave = 0.0;
            for (double f : note.frequencies) wave += std::sin(2.0 * std::numbers::pi * f * t);
            if (!note.frequencies.empty()) wave /= static_cast<double>(note.frequencies.size());

            double envelope = 1.0;
            if (i < attack) envelope = ramp(0.0, 1.0, i, attack);
            else if (i >= n - decay) envelope = ramp(1.0, 0.0, i - (n - decay), decay);

            double value = wave * envelope * note.volume;
            // A non-finite value (bad note data) becomes silence, never an
            // undefined conversion.
            if (!std::isfinite(value)) value = 0.0;
            value = std::clamp(value, -1.0, 1.0);
            out.push_back(static_cast<std::int16_t>(value * 32767.0));  // truncates toward zero
        }
    }
    return out;
}

}  // namespace loquanta::engine
