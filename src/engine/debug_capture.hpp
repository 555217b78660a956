#pragma once
// Debug capture ("Save recordings"): each utterance's audio as a 16-bit WAV
// file in the recordings folder and one line about it in "transcripts.jsonl".
// Nothing here throws; failures are logged on "parlino.debuglog".

#include "engine/audio.hpp"
#include "util/json.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace loquanta::engine {

// Local time as "YYYYMMDD-HHMMSS-mmm".
std::string recording_stamp(std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// Float samples as 16-bit PCM: clipped to -1..1, times 32767, truncated
// toward zero. NaN becomes silence and infinities the clip limits, so a bad
// sample never turns into an undefined conversion.
std::vector<std::int16_t> to_pcm16(const Audio& audio);

// Writes the audio as "<stamp>-<mode>.wav" into the recordings folder and
// appends the metadata (in its order) plus "time", "wav" and "duration_s" to
// "transcripts.jsonl". `meta` may carry "mode" ("rec" when absent). Returns
// the WAV path, or null for empty audio or on any failure.
std::optional<std::filesystem::path> save_recording(const Audio& audio, int sample_rate,
                                                    const util::Json& meta = util::Json::object());

}  // namespace loquanta::engine
