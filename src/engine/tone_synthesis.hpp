#pragma once
// The feedback tones as data and their synthesis into 16-bit samples (the
// sound output receives them as WAV files made by wav_format.hpp).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace loquanta::engine {

inline constexpr int TONE_SAMPLE_RATE = 44100;
inline constexpr int TONE_ATTACK_SAMPLES = 264;  // 6 ms
inline constexpr int TONE_DECAY_SAMPLES = 4410;  // 100 ms
inline constexpr int FALLBACK_BEEP_MS = 110;

// One frequency, or a chord of several, held for `duration` seconds at
// `volume` (0 to 1).
struct Note {
    std::vector<double> frequencies;
    double duration = 0.0;
    double volume = 0.0;
};

struct Tone {
    std::string_view name;
    std::vector<Note> notes;
    int fallback_hz = 0;  // the plain beep sounded when the tone cannot be played
};

// "start", "stop", "done", "error" and "filtered", in that order.
const std::vector<Tone>& feedback_tones();
// The tone of that name, or nullptr.
const Tone* find_tone(std::string_view name);

// Number of samples one note lasts: at least 4.
std::size_t note_samples(const Note& note);

// The notes one after another at TONE_SAMPLE_RATE: the mean of the note's
// sines, shaped by a linear attack and decay, scaled by the volume, clipped
// to -1..1 and truncated to 16 bits.
std::vector<std::int16_t> synthesise(const std::vector<Note>& notes);

}  // namespace loquanta::engine
