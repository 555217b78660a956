// Streaming dictation latency through the real engine, streaming session and
// recogniser (random Whisper weights of real sizes, int8): speech with pauses
// is fed in real time, 50 ms blocks as a microphone delivers them, and every
// insertion is timed against the end of the speech before it.
//
//   bench_streaming_latency [--sizes tiny,small] [--threads 1,2] [--runs 5] [--utterances 2]
//                           [--speech 2] [--gap 4] [--eot-bias X] [--models DIR]
//
// A run is one streaming dictation of `utterances` pieces of `speech` seconds
// of real speech (tests/data/jfk.wav), each followed by `gap` seconds of
// silence. The end of speech is the last block the session counts as voice.
// Per piece, over all runs (the first run warms up and is not counted):
//   final     end of speech -> the utterance's last decode is done (its text
//             is settled and, if new words remain, inserted), for the pieces
//             whose decode ended before the next piece began (n of them)
//   inserted  end of speech -> the last insertion before the next piece, for
//             the pieces that had one (n of them); random weights often
//             settle their words before the speech ends
//   idle cpu  the process's CPU time over the last second of each gap in
//             which no recognition ran, in per cent of one core: what the
//             decode loop costs while nobody speaks (n such seconds)
//   pieces    the pieces of text inserted over the counted runs
// Medians and 90th percentiles; the one-minute load average is printed
// beside each line because the figures mean little on a busy machine.
#include "bench_support.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/credential_store.hpp"
#include "engine/dictation_engine.hpp"
#include "engine/default_parts.hpp"
#include "engine/whisper_recogniser.hpp"
#include "engine_fakes.hpp"
#include "support/scratch_dir.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace loquanta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::kRate;

namespace {

constexpr std::size_t kBlock = kRate / 20;  // 50 ms, the session's own block

struct Timeline {
    std::mutex mutex;
    std::vector<Clock::time_point> inserts;
    std::vector<Clock::time_point> decodes;  // ends of streaming recognitions
    int decoding = 0;                        // recognitions in progress
    void reset() {
        std::lock_guard lock(mutex);
        inserts.clear();
        decodes.clear();
    }
};

// The Typer that inserts the pieces ("type" insertion): it only notes when.
class TimedTyper : public platform::Typer {
public:
    explicit TimedTyper(Timeline& t) : t_(t) {}
    void type_text(const std::string& text) override {
        std::lock_guard lock(t_.mutex);
        if (!text.empty() && text != " ") t_.inserts.push_back(Clock::now());  // the closing space is no text
    }
    void press_keys(const std::string&, int) override {}
    bool supports_incremental() const override { return true; }

private:
    Timeline& t_;
};

class Backend : public test::FakeBackend {
public:
    explicit Backend(Timeline& t) : t_(t) {}
    std::unique_ptr<platform::Typer> make_typer() override { return std::make_unique<TimedTyper>(t_); }

private:
    Timeline& t_;
};

// The engine's own recogniser on `threads` CPU threads, noting when each
// streaming recognition ends.
class ThreadedRecogniser : public engine::Recogniser {
public:
    ThreadedRecogniser(Timeline& t, int threads) : t_(t), threads_(threads) {}
    void attach(engine::DictationEngine& engine) {
        const int threads = threads_;
        inner_ = std::make_unique<engine::WhisperRecogniser>(
            engine, [threads](const std::string& folder, const std::string& device, const std::string& compute_type) {
                return std::make_shared<const engine::WhisperSpeechModel>(folder, device, compute_type, threads);
            });
    }
    engine::ModelInfo load_model(const engine::ProgressSink& progress) override { return inner_->load_model(progress); }
    engine::ModelInfo current_model_info() const override { return inner_->current_model_info(); }
    bool is_loaded() const override { return inner_ && inner_->is_loaded(); }
    std::string device() const override { return inner_ ? inner_->device() : ""; }
    std::string transcribe(const engine::Audio& audio, const std::string& prompt) override {
        return inner_->transcribe(audio, prompt);
    }
    std::string stream_transcribe(const engine::Audio& audio) override {
        {
            std::lock_guard lock(t_.mutex);
            ++t_.decoding;
        }
        std::string text;
        try {
            text = inner_->stream_transcribe(audio);
        } catch (...) {
            std::lock_guard lock(t_.mutex);
            --t_.decoding;
            throw;
        }
        std::lock_guard lock(t_.mutex);
        --t_.decoding;
        t_.decodes.push_back(Clock::now());
        return text;
    }

private:
    Timeline& t_;
    int threads_;
    std::unique_ptr<engine::Recogniser> inner_;
};

double cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

bool voiced(const float* block, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(block[i]) * block[i];
    return std::sqrt(sum / static_cast<double>(n)) > engine::StreamingSession::SILENCE_RMS;
}

struct Piece {
    Clock::time_point speech_end;  // the last voiced block delivered
    Clock::time_point next_start;  // the next piece begins (or the run ends)
    std::optional<double> idle_cpu_percent;
};

// Feeds `audio` in real time from `start`; returns when the last block went in.
Clock::time_point feed_real_time(test::FakeAudioInput& mic, const std::vector<float>& audio, Clock::time_point start,
                                 Clock::time_point* last_voiced) {
    Clock::time_point due = start;
    for (std::size_t at = 0; at < audio.size(); at += kBlock) {
        std::this_thread::sleep_until(due);
        const std::size_t n = std::min(kBlock, audio.size() - at);
        std::vector<float> block(audio.begin() + static_cast<std::ptrdiff_t>(at),
                                 audio.begin() + static_cast<std::ptrdiff_t>(at + n));
        mic.feed(block, kBlock);
        if (last_voiced && voiced(block.data(), n)) *last_voiced = Clock::now();
        due += std::chrono::milliseconds(50);
    }
    return due;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> sizes{"tiny", "small"};
    std::vector<int> thread_counts{1, 2};
    int runs = 5;
    int utterances = 2;
    double speech_s = 2.0;
    double gap_s = 4.0;
    std::optional<double> eot_bias_option;
    fs::path models = fs::temp_directory_path() / "loquanta-bench-models";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--sizes") sizes = bench::split_list(value());
        else if (arg == "--threads") {
            thread_counts.clear();
            for (const auto& s : bench::split_list(value())) thread_counts.push_back(std::max(1, std::stoi(s)));
        } else if (arg == "--runs") runs = std::max(1, std::stoi(value()));
        else if (arg == "--utterances") utterances = std::max(1, std::stoi(value()));
        else if (arg == "--speech") speech_s = std::max(0.5, std::stod(value()));
        else if (arg == "--gap") gap_s = std::max(1.5, std::stod(value()));
        else if (arg == "--eot-bias") eot_bias_option = std::stod(value());
        else if (arg == "--models") models = value();
        else {
            std::cerr << "usage: bench_streaming_latency [--sizes tiny,small] [--threads 1,2] [--runs N] "
                         "[--utterances N] [--speech S] [--gap S] [--eot-bias X] [--models DIR]\n";
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<float> speech = bench::read_speech(fs::path(LOQUANTA_SOURCE_DIR) / "tests/data/jfk.wav");
    const auto piece_len = static_cast<std::size_t>(speech_s * kRate);
    test::ScratchDataDir data;
    core::set_credential_store(core::make_memory_store());

    std::printf("%-6s %3s %5s | %8s %8s %4s | %8s %8s %4s | %8s %4s | %6s\n", "size", "thr", "load", "final", "p90", "n",
                "inserted", "p90", "n", "idle cpu", "n", "pieces");
    for (const std::string& size : sizes) {
        const fs::path dir = bench::random_model(models, size, eot_bias_option.value_or(bench::default_eot_bias(size)));
        for (int threads : thread_counts) {
            auto cfg = core::load_config();
            cfg->set("model", dir.string());
            cfg->set("device", "cpu");
            cfg->set("cpu_compute_type", "int8");
            cfg->set("mode", "streaming");
            cfg->set("streaming_insert", "type");
            Timeline timeline;
            auto backend = std::make_shared<Backend>(timeline);
            auto mic = std::make_shared<test::FakeAudioInput>();
            auto recogniser = std::make_unique<ThreadedRecogniser>(timeline, threads);
            ThreadedRecogniser* threaded = recogniser.get();
            engine::EngineParts parts;
            parts.platform = backend;
            parts.audio_input = mic;
            parts.recogniser = std::move(recogniser);
            parts.beeper = std::make_shared<engine::SilentTones>();
            engine::DictationEngine engine(cfg, {}, std::move(parts));
            threaded->attach(engine);
            engine.load_model();
            if (!engine.start()) {
                std::cerr << "the engine did not start\n";
                return 1;
            }
            const std::string trigger = cfg->get_string("trigger");
            const double load = bench::load_average();
            std::vector<double> final_ms, inserted_ms, idle_cpu;
            std::size_t pieces_inserted = 0;
            for (int run = 0; run <= runs; ++run) {  // run 0 warms up
                timeline.reset();
                backend->fire(trigger);
                if (!test::wait_until([&] { return mic->current != nullptr; }, 10)) {
                    std::cerr << "streaming did not start\n";
                    return 1;
                }
                std::vector<Piece> pieces;
                Clock::time_point due = Clock::now();
                for (int u = 0; u < utterances; ++u) {
                    const std::size_t offset = (static_cast<std::size_t>(run * utterances + u) * piece_len) %
                                               (speech.size() - piece_len);
                    std::vector<float> audio(speech.begin() + static_cast<std::ptrdiff_t>(offset),
                                             speech.begin() + static_cast<std::ptrdiff_t>(offset + piece_len));
                    Piece piece;
                    piece.speech_end = due;
                    due = feed_real_time(*mic, audio, due, &piece.speech_end);
                    // The gap, with the CPU measured over its last second.
                    const auto gap_blocks = static_cast<std::size_t>(gap_s * kRate);
                    const std::vector<float> silence(gap_blocks - kRate, 0.0f), last_second(kRate, 0.0f);
                    due = feed_real_time(*mic, silence, due, nullptr);
                    bool idle_throughout;
                    {
                        std::lock_guard lock(timeline.mutex);
                        idle_throughout = timeline.decoding == 0;
                    }
                    const double cpu0 = cpu_seconds();
                    const auto wall0 = Clock::now();
                    due = feed_real_time(*mic, last_second, due, nullptr);
                    std::this_thread::sleep_until(due);
                    const double cpu = cpu_seconds() - cpu0;
                    const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
                    {
                        std::lock_guard lock(timeline.mutex);
                        // Only a second in which no recognition ran at all counts as idle.
                        const bool settled = idle_throughout && timeline.decoding == 0 &&
                                             std::none_of(timeline.decodes.begin(), timeline.decodes.end(),
                                                          [&](Clock::time_point t) { return t > wall0; });
                        if (settled) piece.idle_cpu_percent = 100.0 * cpu / wall;
                    }
                    piece.next_start = due;
                    pieces.push_back(piece);
                }
                backend->fire(trigger);
                if (!test::wait_until([&] { return engine.state() == core::IDLE; }, 120)) {
                    std::cerr << "the streaming run did not finish\n";
                    return 1;
                }
                if (run == 0) continue;
                std::lock_guard lock(timeline.mutex);
                for (const Piece& p : pieces) {
                    const auto last_in = [&](const std::vector<Clock::time_point>& times) {
                        std::optional<Clock::time_point> last;
                        for (auto t : times)
                            if (t > p.speech_end && t < p.next_start) last = t;
                        return last;
                    };
                    if (auto d = last_in(timeline.decodes)) final_ms.push_back(bench::ms(*d - p.speech_end));
                    if (auto i = last_in(timeline.inserts)) inserted_ms.push_back(bench::ms(*i - p.speech_end));
                    if (p.idle_cpu_percent) idle_cpu.push_back(*p.idle_cpu_percent);
                }
                pieces_inserted += timeline.inserts.size();
            }
            std::printf("%-6s %3d %5.2f | %8.0f %8.0f %4zu | %8.0f %8.0f %4zu | %7.1f%% %4zu | %6zu\n", size.c_str(),
                        threads, load, bench::median(final_ms), bench::percentile(final_ms, 0.9), final_ms.size(),
                        bench::median(inserted_ms), bench::percentile(inserted_ms, 0.9), inserted_ms.size(),
                        bench::median(idle_cpu), idle_cpu.size(), pieces_inserted);
            engine.stop();
        }
    }
    return 0;
}
