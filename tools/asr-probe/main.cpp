// asr-probe: transcribes one audio file with a model folder and prints JSON
// (token ids, segments, no-speech and language probabilities, stage times).

#include "asr/whisper_model.hpp"
#include "audio_input.hpp"
#include "util/json.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

namespace {

// Goes to standard output for --help and to standard error after a bad command line, so that
// standard output never mixes it with JSON.
constexpr const char* kUsage =
    "usage: asr-probe --model DIR --audio FILE [--compute-type float32|int8] [--threads N]\n"
    "                 [--beam-size N] [--language CODE] [--task transcribe|translate]\n"
    "                 [--initial-prompt TEXT] [--hotwords TEXT] [--vad] [--no-condition]\n"
    "                 [--without-timestamps] [--seed N] [--temperature T]... [--max-new-tokens N]\n"
    "  FILE is anything FFmpeg reads, or raw little-endian float32 at 16 kHz (.f32).\n";

// Seconds as a fraction. The steady clock keeps the stage times right even if the system time is
// changed during a run.
double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

// Works in two stages with separate handlers. Problems in the arguments print the usage and return
// 2; failures while loading, reading or transcribing print only the message and return 1.
int main(int argc, char** argv) {
    using namespace loquanta;
    std::string model_dir;
    std::string audio_path;
    asr::ModelOptions model_options;
    asr::TranscribeOptions options;
    // Set before the loop, so that --beam-size can still override it.
    options.beam_size = 1;
    bool temperatures_given = false;
    try {
        for (int i = 1; i < argc; ++i) {
            const std::string arg = argv[i];
            // Moves the loop's own index on, so the value is not read again as an option. It is
            // called only in the branch that matched, which leaves flags such as --vad without a
            // value.
            auto value = [&]() -> std::string {
                if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
                return argv[++i];
            };
            if (arg == "--model") model_dir = value();
            else if (arg == "--audio") audio_path = value();
            else if (arg == "--compute-type") model_options.compute_type = value();
            else if (arg == "--threads") model_options.cpu_threads = std::stoi(value());
            else if (arg == "--beam-size") options.beam_size = std::stoi(value());
            else if (arg == "--language") options.language = value();
            else if (arg == "--task") options.task = value();
            else if (arg == "--initial-prompt") options.initial_prompt = value();
            else if (arg == "--hotwords") options.hotwords = value();
            else if (arg == "--vad") options.vad_filter = true;
            else if (arg == "--no-condition") options.condition_on_previous_text = false;
            else if (arg == "--without-timestamps") options.without_timestamps = true;
            else if (arg == "--seed") options.seed = std::stoull(value());
            else if (arg == "--temperature") {
                // Repeatable: the first one replaces the default fallback ladder.
                if (!temperatures_given) options.temperatures.clear();
                // Marks the list as the user's own, so that later uses append: "--temperature 0
                // --temperature 0.4" ends as {0, 0.4}.
                temperatures_given = true;
                options.temperatures.push_back(std::stof(value()));
            } else if (arg == "--max-new-tokens") options.max_new_tokens = std::stoi(value());
            else if (arg == "--help" || arg == "-h") {
                // Returns from inside the loop, so help works without the required options.
                std::cout << kUsage;
                return 0;
            } else {
                // This lands in the handler below, as do the exceptions std::stoi and its
                // relatives throw for text that is not a number.
                throw std::runtime_error("unknown option " + arg);
            }
        }
        // Checked after the loop, so the options may come in any order.
        if (model_dir.empty() || audio_path.empty()) throw std::runtime_error("--model and --audio are required");
        if (options.vad_filter) {
            // These two replace the library's settings only when --vad is given; other VAD
            // parameters keep their defaults.
            options.vad_parameters.min_silence_duration_ms = 500;
            options.vad_parameters.speech_pad_ms = 200;
        }
    } catch (const std::exception& e) {
        std::cerr << "asr-probe: " << e.what() << "\n" << kUsage;
        return 2;
    }

    try {
        // Stays fixed for the total, while t0 is reset before each stage.
        const auto start = std::chrono::steady_clock::now();
        auto t0 = std::chrono::steady_clock::now();
        const asr::WhisperModel model(model_dir, model_options);
        const double load = since(t0);
        t0 = std::chrono::steady_clock::now();
        // Uses the default rate of 16000 Hz, which is also the rate a .f32 file is taken to have.
        const std::vector<float> audio = tools::read_audio(audio_path);
        const double read = since(t0);

        t0 = std::chrono::steady_clock::now();
        auto [segments, info] = model.transcribe(audio, options);
        util::Json out_segments = util::Json::array();
        util::Json all_tokens = util::Json::array();
        std::string text;
        // Segments are pulled one by one until next() returns nothing. The time for "transcribe"
        // is taken after the loop, so it covers the work done in these calls as well as in
        // transcribe itself.
        while (auto segment = segments.next()) {
            util::Json s = util::Json::object();
            s["id"] = segment->id;
            s["seek"] = segment->seek;
            s["start"] = segment->start;
            s["end"] = segment->end;
            s["text"] = segment->text;
            s["tokens"] = segment->tokens;
            s["avg_logprob"] = segment->avg_logprob;
            s["compression_ratio"] = segment->compression_ratio;
            s["no_speech_prob"] = segment->no_speech_prob;
            s["temperature"] = segment->temperature;
            // s is moved from here, so the lines below read from segment and not from s.
            out_segments.push_back(std::move(s));
            // Collects the ids of all segments into one flat list, next to the list each segment
            // keeps.
            for (std::int32_t t : segment->tokens) all_tokens.push_back(t);
            text += segment->text;
        }
        const double transcribe = since(t0);
        // Read after the loop, so that whatever next() adds to the stage times is included.
        const asr::StageTimes& times = segments.times();

        util::Json out = util::Json::object();
        out["model"] = model_dir;
        out["audio"] = audio_path;
        out["compute_type"] = model.compute_type();
        out["threads"] = model.cpu_threads();
        out["language"] = info.language;
        out["language_probability"] = info.language_probability;
        util::Json probs = util::Json::array();
        // Takes at most the first five pairs, in the order the model returns them. With fewer the
        // list is shorter, and with none it is an empty array.
        for (std::size_t i = 0; i < info.all_language_probs.size() && i < 5; ++i) {
            probs.push_back(util::Json::array({info.all_language_probs[i].first, info.all_language_probs[i].second}));
        }
        out["top_language_probs"] = probs;
        out["duration"] = info.duration;
        out["duration_after_vad"] = info.duration_after_vad;
        out["text"] = text;
        out["tokens"] = all_tokens;
        out["segments"] = out_segments;
        util::Json timing = util::Json::object();
        // load, read_audio, transcribe and total are measured here around the calls, while the
        // other stages come from the model's own figures. The stages within transcribe are
        // therefore not to be added to it.
        timing["load"] = load;
        timing["read_audio"] = read;
        timing["vad"] = times.vad;
        timing["features"] = times.features;
        timing["language"] = times.language;
        timing["encoder"] = times.encoder;
        timing["decoder"] = times.decoder;
        timing["transcribe"] = transcribe;
        // Includes building the JSON up to this line, but not printing it.
        timing["total"] = since(start);
        timing["windows"] = times.windows;
        timing["decoded_tokens"] = times.decoded_tokens;
        out["timings"] = timing;
        util::DumpOptions dump;
        dump.indent = 2;
        dump.ensure_ascii = false;
        // Printed in one go after everything has succeeded, so a run that fails earlier leaves
        // standard output empty and a caller never gets half a document.
        std::cout << util::dump_json(out, dump) << "\n";
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "asr-probe: " << e.what() << "\n";
        return 1;
    }
}
