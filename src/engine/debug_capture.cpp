/*
 * Stores one utterance as a WAV file and a JSON line describing it. save_recording converts the
 * samples, writes the WAV and appends the line only once that has succeeded, so a failed WAV write
 * leaves no line behind. The steps signal failure by throwing, and the single catch-all in
 * save_recording turns that into a log entry and a null result.
 */
#include "engine/debug_capture.hpp"

#include "core/constants.hpp"
#include "core/logging.hpp"
#include "engine/wav_format.hpp"
#include "util/files.hpp"
#include "util/time_stamp.hpp"

#include <cmath>
#include <fstream>
#include <mutex>
#include <stdexcept>

namespace loquanta::engine {

namespace {

core::Logger& log() {
    static core::Logger logger = core::get_logger("parlino.debuglog");
    return logger;
}

// Serialises appends to transcripts.jsonl between the worker and the control thread.
std::mutex& jsonl_lock() {
    static std::mutex m;
    return m;
}

// Two decimals: 1.23456 becomes 123.456, then 123, then 1.23.
double round2(double x) { return std::round(x * 100.0) / 100.0; }

void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& pcm, int sample_rate) {
    const std::vector<std::uint8_t> bytes = wav_bytes(pcm, sample_rate);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so the check must come after it to notice a failed flush. It
    // also covers a failed open, since writes to such a stream do nothing.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::string recording_stamp(std::chrono::system_clock::time_point when) {
    return util::local_stamp(std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count());
}

std::vector<std::int16_t> to_pcm16(const Audio& audio) {
    std::vector<std::int16_t> out;
    out.reserve(audio.size());
    for (float s : audio) {
        // NaN is replaced first because it fails both clip comparisons and would reach the integer
        // cast, where the conversion is undefined.
        float v = std::isnan(s) ? 0.0f : s;
        if (v > 1.0f) v = 1.0f;
        if (v < -1.0f) v = -1.0f;
        // 0.5 gives 16383.5 and is stored as 16383; the lowest value is -32767, never -32768.
        out.push_back(static_cast<std::int16_t>(v * 32767.0f));
    }
    return out;
}

std::optional<std::filesystem::path> save_recording(const Audio& audio, int sample_rate, const util::Json& meta) {
    if (audio.empty()) return std::nullopt;
    try {
        if (sample_rate <= 0) throw std::invalid_argument("bad sample rate");
        const std::filesystem::path dir = core::RECORDINGS_DIR();
        if (!util::make_dirs(dir)) throw std::runtime_error("cannot create " + dir.string());
        // Taken once, so the file name and the line's "time" carry the same stamp.
        const std::string stamp = recording_stamp();
        std::string mode = "rec";
        if (meta.is_object())
            if (auto m = util::get_string(meta, "mode"); m && !m->empty()) mode = *m;
        const std::string name = stamp + "-" + mode + ".wav";
        const std::filesystem::path wav = dir / name;
        write_wav(wav, to_pcm16(audio), sample_rate);

        // The audio is mono, so samples over rate is seconds: 24000 samples at 16000 Hz last 1.5.
        const double duration = static_cast<double>(audio.size()) / sample_rate;
        util::Json line = util::Json::object();
        if (meta.is_object())
            for (const auto& [key, value] : meta.items()) line[key] = value;
        // Set after the copy, so these three values win over entries of the same name in meta.
        line["time"] = stamp;
        line["wav"] = name;
        line["duration_s"] = round2(duration);
        util::DumpOptions opts;
        opts.ensure_ascii = false;
        {
            // Held for the append alone; the WAV is already written by then. Text and newline go
            // out in one call, so lines from two threads can't mix.
            std::lock_guard lock(jsonl_lock());
            const std::string err = util::append_file(dir / "transcripts.jsonl", util::dump_json(line, opts) + "\n");
            if (!err.empty()) throw std::runtime_error("cannot append to transcripts.jsonl: " + err);
        }
        log().info("Saved recording %s (%s, %.2fs)", name, mode, duration);
        return wav;
    } catch (...) {
        // A WAV already written stays on disk if the append fails, so a null result doesn't mean
        // that no file was made.
        log().exception("save_recording failed");
        return std::nullopt;
    }
}

}  // namespace loquanta::engine
