// Time from the stop trigger to the paste, per stage, for a whole dictation
// through the real engine, recogniser and utterance pipeline (random Whisper
// weights of real sizes, int8 on the machine's threads). The trigger and the
// microphone are driven by the benchmark; the clipboard is in memory, so the
// paste cycle costs only its fixed settle times (the X11 and Wayland tools
// are timed by bench_paste_cycle).
//
//   bench_stop_to_paste [--sizes tiny,small] [--seconds 2,5,15] [--runs 5] [--eot-bias X] [--models DIR]
//
// Random weights know no words: an end-of-text push (bench_support.hpp;
// --eot-bias sets one for all sizes) makes them stop after a few words; the
// characters pasted are printed beside the times.
//
// Stages, medians over the runs:
//   hand-off   stop trigger -> recognition starts (capture closed, audio joined and queued, mode prompt)
//   recognise  the recogniser's transcribe call
//   paste      the paste cycle (fixed settle times included)
//   own        everything but recognition and the paste cycle, from the stop trigger back to idle (the
//              hand-off included): the pipeline's own share
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/credential_store.hpp"
#include "engine/default_parts.hpp"
#include "engine/dictation_engine.hpp"
#include "engine/wav_format.hpp"
#include "bench_support.hpp"
#include "engine_fakes.hpp"
#include "support/scratch_dir.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

using namespace loquanta;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::kRate;
using bench::median;
using bench::ms;

namespace {

struct Marks {
    std::mutex mutex;
    Clock::time_point recognise_begin, recognise_end, place, restored, transcript;
    std::size_t chars = 0;
    void set(Clock::time_point Marks::*field) {
        std::lock_guard lock(mutex);
        this->*field = Clock::now();
    }
};

// Times the recogniser the engine would build for itself.
class TimedRecogniser : public engine::Recogniser {
public:
    explicit TimedRecogniser(Marks& marks) : marks_(marks) {}
    void attach(engine::DictationEngine& engine) { inner_ = engine::make_recogniser(engine); }
    engine::ModelInfo load_model(const engine::ProgressSink& progress) override { return inner_->load_model(progress); }
    engine::ModelInfo current_model_info() const override { return inner_->current_model_info(); }
    bool is_loaded() const override { return inner_ && inner_->is_loaded(); }
    std::string device() const override { return inner_ ? inner_->device() : ""; }
    std::string transcribe(const engine::Audio& audio, const std::string& prompt) override {
        marks_.set(&Marks::recognise_begin);
        std::string text = inner_->transcribe(audio, prompt);
        marks_.set(&Marks::recognise_end);
        return text;
    }
    std::string stream_transcribe(const engine::Audio& audio) override { return inner_->stream_transcribe(audio); }

private:
    Marks& marks_;
    std::unique_ptr<engine::Recogniser> inner_;
};

// An in-memory clipboard that marks the start and the end of the paste cycle.
class TimedClipboard : public platform::ClipboardManager {
public:
    explicit TimedClipboard(Marks& marks) : ClipboardManager(0, 300), marks_(marks) {}
    platform::ClipboardSnapshot save() override {
        marks_.set(&Marks::place);
        return {{"UTF8_STRING", held_}};
    }
    void restore(const platform::ClipboardSnapshot& saved) override {
        held_ = std::get<std::string>(saved.at("UTF8_STRING"));
        marks_.set(&Marks::restored);
    }
    void _set_text_immediate(const std::string& text) override { held_ = text; }
    void _clear() override { held_.clear(); }

protected:
    void _send_paste() override {}

private:
    Marks& marks_;
    std::string held_ = "what the user had copied";
};

class Backend : public test::FakeBackend {
public:
    explicit Backend(Marks& marks) : marks_(marks) {}
    platform::ClipboardManagerPtr make_clipboard(double, double) override {
        return std::make_unique<TimedClipboard>(marks_);
    }

private:
    Marks& marks_;
};

// `seconds` of speech: the recording repeated as often as needed.
std::vector<float> speech_of(const std::vector<float>& speech, double seconds) {
    std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = speech[i % speech.size()];
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> sizes{"tiny", "small"};
    std::vector<double> lengths{2, 5, 15};
    int runs = 5;
    std::optional<double> eot_bias_option;
    fs::path models = fs::temp_directory_path() / "loquanta-bench-models";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (arg == "--sizes") sizes = bench::split_list(value());
        else if (arg == "--seconds") {
            lengths.clear();
            for (const auto& s : bench::split_list(value())) lengths.push_back(std::stod(s));
        } else if (arg == "--runs") runs = std::max(1, std::stoi(value()));
        else if (arg == "--eot-bias") eot_bias_option = std::stod(value());
        else if (arg == "--models") models = value();
        else {
            std::cerr << "usage: bench_stop_to_paste [--sizes tiny,small] [--seconds 2,5,15] [--runs N] "
                         "[--eot-bias X] [--models DIR]\n";
            return 2;
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<float> speech = bench::read_speech(fs::path(LOQUANTA_SOURCE_DIR) / "tests/data/jfk.wav");
    test::ScratchDataDir data;
    core::set_credential_store(core::make_memory_store());

    std::printf("%-6s %5s | %9s %9s %9s %9s | %9s | %6s\n", "size", "sec", "hand-off", "recognise", "paste",
                "own", "total ms", "chars");
    for (const std::string& size : sizes) {
        const fs::path dir =
            bench::random_model(models, size, eot_bias_option.value_or(bench::default_eot_bias(size)));
        auto cfg = core::load_config();
        cfg->set("model", dir.string());
        cfg->set("device", "cpu");
        cfg->set("cpu_compute_type", "int8");
        cfg->set("vad_filter", false);
        Marks marks;
        auto backend = std::make_shared<Backend>(marks);
        auto audio_input = std::make_shared<test::FakeAudioInput>();
        auto recogniser = std::make_unique<TimedRecogniser>(marks);
        TimedRecogniser* timed = recogniser.get();
        engine::EngineCallbacks callbacks;
        callbacks.on_transcript = [&](const std::string& text) {
            marks.set(&Marks::transcript);
            std::lock_guard lock(marks.mutex);
            marks.chars = text.size();
        };
        engine::EngineParts parts;
        parts.platform = backend;
        parts.audio_input = audio_input;
        parts.recogniser = std::move(recogniser);
        parts.beeper = std::make_shared<engine::SilentTones>();
        engine::DictationEngine engine(cfg, callbacks, std::move(parts));
        timed->attach(engine);
        engine.load_model();
        if (!engine.start()) {
            std::cerr << "the engine did not start\n";
            return 1;
        }
        const std::string trigger = cfg->get_string("trigger");
        for (double seconds : lengths) {
            const std::vector<float> audio = speech_of(speech, seconds);
            std::vector<double> handoff, recognise, paste, own, total;
            std::size_t chars = 0;
            for (int run = 0; run <= runs; ++run) {  // run 0 warms up
                marks.transcript = {};
                backend->fire(trigger);
                audio_input->feed(audio, 1024);
                const auto stop = Clock::now();
                backend->fire(trigger);
                if (!test::wait_until([&] { return engine.state() == core::IDLE; }, 600)) {
                    std::cerr << "the dictation did not finish\n";
                    return 1;
                }
                const auto idle = Clock::now();
                std::lock_guard lock(marks.mutex);
                if (marks.transcript == Clock::time_point{}) {
                    std::cerr << "nothing was pasted (the random model produced no text)\n";
                    continue;
                }
                if (run == 0) continue;
                handoff.push_back(ms(marks.recognise_begin - stop));
                recognise.push_back(ms(marks.recognise_end - marks.recognise_begin));
                paste.push_back(ms(marks.restored - marks.place));
                total.push_back(ms(idle - stop));
                own.push_back(total.back() - recognise.back() - paste.back());
                chars = marks.chars;
            }
            std::printf("%-6s %5.1f | %9.1f %9.1f %9.1f %9.1f | %9.1f | %6zu\n", size.c_str(), seconds,
                        median(handoff), median(recognise), median(paste), median(own), median(total), chars);
        }
        engine.stop();
    }
    return 0;
}
