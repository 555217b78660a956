#include "file_transcribe/transcribe_cli.hpp"

#include "core/config.hpp"
#include "engine/whisper_recogniser.hpp"
#include "file_transcribe/formats.hpp"
#include "file_transcribe/transcribe_file.hpp"
#include "models/gpu_runtime.hpp"
#include "personal/learn.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <optional>
#include <set>

namespace loquanta::file_transcribe {

namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = "parlino-transcribe";
constexpr const char* kUsage =
    "usage: parlino-transcribe FILE... [--format text|srt|vtt] [--model NAME|PATH] [--language L]\n"
    "                          [--out DIR] [--threads N]\n"
    "\n"
    "Transcribes audio and video files with the local speech model.\n"
    "\n"
    "  --format F     text (default), srt or vtt\n"
    "  --model M      a model name from the catalog or a model folder (default: the configured model)\n"
    "  --language L   the spoken language, e.g. en or de; auto detects it (default: the configured one)\n"
    "  --out DIR      write one file per input into DIR (default: beside each input; a single\n"
    "                 input without --out is written to standard output)\n"
    "                 An existing file is never replaced: when talk_transcript.srt exists, the\n"
    "                 output is talk_transcript (2).srt, and so on.\n"
    "  --threads N    processor threads for recognition (default: all)\n";

struct Arguments {
    std::vector<fs::path> files;
    std::string format = "text";
    std::optional<std::string> model;
    std::optional<std::string> language;
    std::optional<fs::path> out_dir;
    int threads = 0;
    bool help = false;
};

struct UsageError {
    std::string message;
};

Arguments parse(const std::vector<std::string>& args) {
    Arguments a;
    bool options_done = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_done || arg.empty() || arg[0] != '-' || arg == "-") {
            a.files.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") {
            a.help = true;
            continue;
        }
        std::string name = arg, value;
        bool has_value = false;
        if (const auto eq = arg.find('='); eq != std::string::npos && arg.starts_with("--")) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        static const std::set<std::string> kValued = {"--format", "--model", "--language", "--out", "--threads"};
        if (!kValued.count(name)) throw UsageError{"unknown option " + name};
        if (!has_value) {
            if (i + 1 >= args.size()) throw UsageError{name + " needs a value"};
            value = args[++i];
        }
        if (name == "--format") {
            const auto& names = FORMAT_NAMES();
            if (std::find(names.begin(), names.end(), value) == names.end())
                throw UsageError{"--format must be text, srt or vtt, not '" + value + "'"};
            a.format = value;
        } else if (name == "--model") {
            if (util::strip(value).empty()) throw UsageError{"--model needs a model name or folder"};
            a.model = value;
        } else if (name == "--language") {
            if (util::strip(value).empty()) throw UsageError{"--language needs a language code or auto"};
            a.language = value;
        } else if (name == "--out") {
            if (value.empty()) throw UsageError{"--out needs a folder"};
            a.out_dir = value;
        } else {
            int n = 0;
            const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
            if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > 1024)
                throw UsageError{"--threads must be a whole number from 1, not '" + value + "'"};
            a.threads = n;
        }
    }
    if (!a.help && a.files.empty()) throw UsageError{"no input files"};
    return a;
}

// The learned bias that dictation uses, set on the configuration the same way.
void apply_learned_bias(core::Config& cfg) {
    try {
        const std::string base = cfg.get_string("initial_prompt");
        if (!cfg.get_bool("personal_vocab_enabled", true)) {
            cfg.set("learned_bias_prompt", base);
            return;
        }
        const util::Json vocab = personal::load_vocab();
        cfg.set("learned_hotwords", personal::build_hotwords(vocab));
        cfg.set("learned_bias_prompt", personal::augmented_prompt(base, vocab).value_or(""));
    } catch (...) {
        // Without the learned terms the files are still transcribed.
    }
}

struct LoadedModel {
    engine::SpeechModelPtr model;
    fs::path folder;
};

// The model on the GPU when the configuration asks for it and it works, else on the CPU.
LoadedModel load_model(const core::Config& cfg, const std::string& name, int threads) {
    LoadedModel loaded;
    loaded.folder = engine::resolve_model_folder(name, core::resolve_download_root(cfg),
                                                 cfg.get_bool("local_files_only"));
    const std::string device = cfg.get_string("device", "auto");
    if (device == "auto" || device == "cuda") {
        try {
            const std::string gpu_type = models::supported_cuda_compute(cfg.get_string("compute_type", "int8_float16"));
            loaded.model = std::make_shared<const engine::WhisperSpeechModel>(loaded.folder, "cuda", gpu_type, threads);
            return loaded;
        } catch (const std::exception&) {
            // No usable GPU: the CPU follows.
        }
    }
    loaded.model = std::make_shared<const engine::WhisperSpeechModel>(
        loaded.folder, "cpu", cfg.get_string("cpu_compute_type", "int8"), threads);
    return loaded;
}

std::string clock_text(double seconds) {
    const auto s = static_cast<long long>(std::max(0.0, seconds));
    char buffer[32];
    if (s >= 3600) std::snprintf(buffer, sizeof buffer, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else std::snprintf(buffer, sizeof buffer, "%02lld:%02lld", s / 60, s % 60);
    return buffer;
}

class ProgressLine {
public:
    explicit ProgressLine(const CliStreams& streams) : streams_(streams) {}
    void show(const std::string& text) {
        if (!streams_.err_is_terminal) return;
        streams_.err << "\r\033[K" << text << std::flush;
        shown_ = true;
    }
    void clear() {
        if (!shown_) return;
        streams_.err << "\r\033[K" << std::flush;
        shown_ = false;
    }
    // A line of its own, above the progress line.
    void print(const std::string& line) {
        clear();
        streams_.err << line << '\n' << std::flush;
    }

private:
    const CliStreams& streams_;
    bool shown_ = false;
};

// "talk_transcript.srt", made unique among the outputs of this run and the
// files already there (a hand-edited transcript must never be replaced).
fs::path output_path(const fs::path& input, const Arguments& a, std::set<fs::path>& taken) {
    const fs::path folder = a.out_dir ? *a.out_dir : input.parent_path();
    const std::string stem = input.stem().string() + "_transcript";
    const std::string extension = extension_for(a.format);
    fs::path candidate = folder / (stem + extension);
    const auto in_use = [&](const fs::path& path) {
        std::error_code ec;
        return taken.count(fs::weakly_canonical(path)) > 0 || fs::exists(fs::symlink_status(path, ec));
    };
    for (int n = 2; in_use(candidate); ++n)
        candidate = folder / (stem + " (" + std::to_string(n) + ")" + extension);
    taken.insert(fs::weakly_canonical(candidate));
    return candidate;
}

}  // namespace

int run_transcribe_cli(const std::vector<std::string>& args, const CliStreams& streams) {
    Arguments a;
    try {
        a = parse(args);
    } catch (const UsageError& e) {
        streams.err << kProgram << ": " << e.message << "\n" << kUsage;
        return EXIT_USAGE;
    }
    if (a.help) {
        streams.out << kUsage;
        return 0;
    }
    ProgressLine line(streams);
    auto fail_line = [&](const std::string& what) { line.print(std::string(kProgram) + ": " + what); };

    core::ConfigPtr cfg = core::load_config();
    if (a.language) cfg->set("language", *a.language);
    apply_learned_bias(*cfg);
    const std::string model_name = a.model ? *a.model : cfg->get_string("model");
    if (a.model) cfg->set("model", *a.model);  // English-only names decide whether translation applies

    if (a.out_dir) {
        std::error_code ec;
        if (!fs::is_directory(*a.out_dir, ec) && !util::make_dirs(*a.out_dir, 0755)) {
            fail_line("cannot create the folder " + a.out_dir->string());
            return EXIT_SOME_FAILED;
        }
    }

    line.show("Loading the speech model '" + model_name + "'...");
    LoadedModel loaded;
    try {
        loaded = load_model(*cfg, model_name, a.threads);
    } catch (const std::exception& e) {
        fail_line("cannot load the speech model '" + model_name + "': " + e.what());
        return EXIT_SOME_FAILED;
    }

    const bool to_stdout = a.files.size() == 1 && !a.out_dir;
    std::set<fs::path> taken;
    bool some_failed = false;
    const std::size_t n = a.files.size();
    for (std::size_t i = 0; i < n; ++i) {
        const fs::path& input = a.files[i];
        const std::string name = input.filename().string();
        const std::string counter = n > 1 ? "[" + std::to_string(i + 1) + "/" + std::to_string(n) + "] " : "";
        std::error_code ec;
        if (!fs::exists(input, ec)) {
            fail_line(input.string() + ": no such file");
            some_failed = true;
            continue;
        }
        if (fs::is_directory(input, ec)) {
            fail_line(input.string() + ": is a folder, not a media file");
            some_failed = true;
            continue;
        }
        line.show(counter + name + ": decoding...");
        FileTranscribeTuning tuning;
        tuning.on_position = [&](double done, double total) {
            std::string text = counter + name + ": ";
            if (total > 0) text += std::to_string(static_cast<int>(std::min(100.0, 100.0 * done / total))) + "% ";
            text += clock_text(done);
            if (total > 0) text += " / " + clock_text(total);
            line.show(text);
        };
        auto on_cuda_error = [&](const std::string&) -> engine::SpeechModelPtr {
            return std::make_shared<const engine::WhisperSpeechModel>(
                loaded.folder, "cpu", cfg->get_string("cpu_compute_type", "int8"), a.threads);
        };
        auto on_progress = [&](const std::string& status) { line.show(counter + name + ": " + status); };
        TranscribeFileResult result =
            transcribe_file(input, loaded.model, cfg, on_progress, streams.interrupted, on_cuda_error, nullptr, tuning);
        if (result.error && *result.error == CANCELED) {
            line.print("Interrupted.");
            return EXIT_INTERRUPTED;
        }
        if (result.error) {
            fail_line(input.string() + ": " + *result.error);
            some_failed = true;
            continue;
        }
        const std::string body = format_segments(result.segments, a.format);
        if (segments_to_text(result.segments).empty()) line.print(std::string(kProgram) + ": " + input.string() + ": no speech found");
        if (to_stdout) {
            line.clear();
            streams.out << body;
            if (!body.empty() && body.back() != '\n') streams.out << '\n';
            streams.out << std::flush;
            continue;
        }
        const fs::path target = output_path(input, a, taken);
        if (const std::string error = util::write_file_atomic(target, body, 0644); !error.empty()) {
            fail_line("cannot write " + target.string() + ": " + error);
            some_failed = true;
            continue;
        }
        line.print(counter + name + " -> " + target.string());
    }
    line.clear();
    return some_failed ? EXIT_SOME_FAILED : 0;
}

}  // namespace loquanta::file_transcribe
