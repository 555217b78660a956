#pragma once
// How long this machine needs to recognise five seconds of speech with a
// given model size, measured rather than guessed: the recogniser runs a few
// encoder layers and decoder steps on random weights of the model's real
// dimensions and the timing is extrapolated to the whole model. Results are
// cached in a small file keyed by the machine and the build's version, so the
// measurement runs once.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace loquanta::asr {

struct SpeedEstimateRequest {
    std::vector<std::string> model_ids;  // catalog ids ("base.en", "large-v3", ...)
    int threads = 0;                     // 0 = the recogniser's default
    std::filesystem::path cache_file;    // empty = no cache
    double budget_seconds = 3.0;         // total measuring time, all models together
    std::string compute_type = "int8";   // "int8" (what a CPU runs by default) or "float32"
    std::string version;                 // cache key; empty = this build's version
};

// Model id -> seconds of recognition per five seconds of speech. Ids whose
// dimensions are unknown, or that did not fit in the budget, are left out.
// Never throws; safe to call from a background thread.
std::map<std::string, double> estimate_speeds(const SpeedEstimateRequest& request);

// "≈ 0.7 s per 5 s of speech on this PC"
std::string format_speed_estimate(double seconds_per_5s);

// The dimensions behind an id (both "small" and "small.en"; the distilled and
// turbo variants), or none for an id the estimator does not know.
struct ModelShape {
    int d_model = 0;
    int encoder_layers = 0;
    int decoder_layers = 0;
    int heads = 0;
    int n_mels = 0;
    int vocab_size = 0;
};
std::optional<ModelShape> model_shape(const std::string& model_id);

// What a cache entry is keyed by: the CPU's name and the thread count.
std::string cpu_name();

}  // namespace loquanta::asr
