#include "asr/speed_estimate.hpp"

#include "asr/mel.hpp"
#include "asr/model_file.hpp"
#include "asr/model_folder.hpp"
#include "asr/primitives.hpp"
#include "asr/whisper_net.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#ifndef LOQUANTA_BUILD_VERSION
#define LOQUANTA_BUILD_VERSION "unversioned"
#endif

namespace loquanta::asr {

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Five seconds of dictation: about 14 words plus timestamps and the end of
// text, decoded greedily (the CPU default), after a prompt of four tokens
// that costs about one more step.
constexpr int kTokensPer5s = 20;
constexpr int kPromptSteps = 1;
// Decoder layers actually run; two, so their weights stream from memory as a
// whole model's do instead of staying in the cache.
constexpr int kDecoderLayers = 2;
constexpr int kTimedSteps = 6;
// Throughput assumed for the first prediction, before anything was measured
// (a slow laptop's: better to skip a model than to blow the budget).
constexpr double kAssumedFlopsPerSecond = 40e9;

// Cheap deterministic noise: the timings do not depend on the values, only on
// their being ordinary numbers (no denormals, no NaN).
class Noise {
public:
    float next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<float>(static_cast<std::int32_t>(state_ >> 32)) * (1.0f / 2147483648.0f);
    }
    std::int8_t next_int8() { return static_cast<std::int8_t>(static_cast<int>(next() * 127.0f)); }

private:
    std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

WhisperDims dims_of(const ModelShape& s, int encoder_layers, int decoder_layers) {
    WhisperDims d;
    d.d_model = s.d_model;
    d.n_mels = s.n_mels;
    d.encoder_layers = encoder_layers;
    d.decoder_layers = decoder_layers;
    d.encoder_heads = s.heads;
    d.decoder_heads = s.heads;
    d.ffn_dim = 4 * static_cast<std::int64_t>(s.d_model);
    d.vocab_size = s.vocab_size;
    d.max_source_positions = 1500;
    d.max_target_positions = 448;
    return d;
}

// A model file with random weights of these dimensions; with int8 the linear
// weights are stored already quantised, as an int8 conversion holds them.
ModelFile random_model(const WhisperDims& dims, WeightType type, Noise& noise) {
    constexpr float kScale = 0.02f;
    ModelFile file("WhisperSpec", 3);
    for (const auto& [name, shape] : whisper_variable_shapes(dims)) {
        const bool quantisable = name.ends_with("weight") && !name.starts_with("encoder/conv");
        if (type == WeightType::int8 && quantisable) {
            StorageView q(shape, DType::int8);
            std::int8_t* p = q.data<std::int8_t>();
            for (std::int64_t i = 0; i < q.size(); ++i) p[i] = noise.next_int8();
            StorageView scale({shape[0]});
            std::fill_n(scale.data<float>(), shape[0], 127.0f / kScale);
            file.add(name, std::move(q));
            file.add(name + "_scale", std::move(scale));
            continue;
        }
        StorageView v(shape);
        float* p = v.data<float>();
        const bool gamma = name.ends_with("/gamma");
        for (std::int64_t i = 0; i < v.size(); ++i) p[i] = gamma ? 1.0f : kScale * noise.next();
        file.add(name, std::move(v));
    }
    return file;
}

// Multiply-adds of the measurement itself, to predict how long it will take.
double measuring_flops(const ModelShape& s) {
    const double d = s.d_model;
    const double conv = 2 * 3000 * d * s.n_mels * 3 + 2 * 1500 * d * d * 3;
    const double layer = 2 * 1500 * 12 * d * d + 4 * 1500.0 * 1500 * d;
    const double kv = kDecoderLayers * 2 * 1500 * 2 * d * d;
    return 2 * conv + layer + kv;
}

// Seconds per five seconds of speech for one model shape.
double measure(const ModelShape& s, WeightType type) {
    Noise noise;
    const WhisperDims dims = dims_of(s, 1, kDecoderLayers);
    WhisperDims conv_only = dims_of(s, 0, 0);
    ModelFile file = random_model(dims, type, noise);

    // Features of five seconds of audio (the window is padded to 30 s after).
    std::vector<float> audio(5 * 16000);
    for (float& v : audio) v = 0.1f * noise.next();
    MelSettings mel_settings;
    mel_settings.n_mels = s.n_mels;
    const MelFrontEnd mel(mel_settings);
    // Every stage runs once before it is timed: the first run of a buffer
    // faults its pages in, which the product's reused buffers no longer do.
    mel.compute(audio);
    auto t0 = Clock::now();
    const LogMel features = mel.compute(audio);
    const double feature_time = since(t0);
    std::vector<float> window = MelFrontEnd::window(features, 0, features.frames - 1, 3000);
    const StorageView input = StorageView::view(window.data(), {s.n_mels, 3000}, DType::float32);

    // Encoder: with one layer, then the convolutions alone; the difference is a layer.
    StorageView memory;
    double conv_time = 0.0;
    double layer_time = 0.0;
    {
        const WhisperEncoder with_layer(file, dims, type, 1e-5f);
        const WhisperEncoder convolutions(file, conv_only, type, 1e-5f);
        EncoderState state;
        with_layer(input, memory, state);
        t0 = Clock::now();
        with_layer(input, memory, state);
        const double one_layer = since(t0);
        StorageView scratch;
        convolutions(input, scratch, state);
        t0 = Clock::now();
        convolutions(input, scratch, state);
        conv_time = since(t0);
        layer_time = std::max(0.0, one_layer - conv_time);
    }

    // Decoder: steps with no layer (embedding, final norm, projection to the
    // vocabulary), then with kDecoderLayers; the difference per layer scales.
    const auto time_steps = [&](const WhisperDims& d, double* cross_time) {
        const WhisperDecoder decoder(file, d, type, 1e-5f);
        DecoderState state;
        StorageView logits;
        decoder.start(state, memory, 1);
        auto t = Clock::now();
        decoder.start(state, memory, 1);
        if (cross_time) *cross_time = since(t);
        const std::int32_t prompt[] = {1, 2, 3, 4};
        decoder.prefill(state, prompt, 3, logits);
        std::int32_t token = 5;
        decoder.step(state, std::span<const std::int32_t>(&token, 1), logits);  // warm-up
        t = Clock::now();
        for (int i = 0; i < kTimedSteps; ++i) {
            token = static_cast<std::int32_t>(
                primitives::argmax(logits.data<float>(), static_cast<std::size_t>(logits.dim(1))));
            decoder.step(state, std::span<const std::int32_t>(&token, 1), logits);
        }
        return since(t) / kTimedSteps;
    };
    const double fixed_step = time_steps(conv_only, nullptr);
    double cross_time = 0.0;
    const double layers_step = time_steps(dims, &cross_time);
    const double layer_step = std::max(0.0, layers_step - fixed_step) / kDecoderLayers;

    // What the decoding loop adds per token: a log-softmax over the vocabulary.
    std::vector<float> scores(static_cast<std::size_t>(s.vocab_size));
    for (float& v : scores) v = noise.next();
    t0 = Clock::now();
    primitives::log_softmax(scores.data(), scores.size());
    const double per_token_overhead = since(t0);

    const double token = fixed_step + per_token_overhead + s.decoder_layers * layer_step;
    return feature_time + conv_time + s.encoder_layers * layer_time +
           s.decoder_layers * cross_time / kDecoderLayers + (kTokensPer5s + kPromptSteps) * token;
}

std::string lower_id(const std::string& id) { return util::to_lower(util::strip(id)); }

// The cache: one file for this machine, thread count, compute type and build.
struct CacheKey {
    std::string version, cpu, compute_type;
    int threads = 0;
};

std::map<std::string, double> read_cache(const std::filesystem::path& path, const CacheKey& key) {
    std::map<std::string, double> out;
    if (path.empty()) return out;
    const util::ReadResult file = util::read_file(path, 1 << 20);
    if (!file.data) return out;
    const util::JsonParseResult parsed = util::parse_json(*file.data);
    if (!parsed.value || !parsed.value->is_object()) return out;
    const util::Json& j = *parsed.value;
    if (util::get_string(j, "version") != key.version || util::get_string(j, "cpu") != key.cpu ||
        util::get_string(j, "compute_type") != key.compute_type || util::get_int(j, "threads") != key.threads) {
        return out;
    }
    const util::Json* estimates = util::find_member(j, "seconds_per_5s");
    if (!estimates || !estimates->is_object()) return out;
    for (const auto& [id, value] : estimates->items()) {
        if (!value.is_number()) continue;
        const double seconds = value.get<double>();
        if (std::isfinite(seconds) && seconds > 0.0) out[id] = seconds;
    }
    return out;
}

void write_cache(const std::filesystem::path& path, const CacheKey& key, const std::map<std::string, double>& values) {
    if (path.empty()) return;
    util::Json j = util::Json::object();
    j["version"] = key.version;
    j["cpu"] = key.cpu;
    j["threads"] = key.threads;
    j["compute_type"] = key.compute_type;
    util::Json estimates = util::Json::object();
    for (const auto& [id, seconds] : values) estimates[id] = seconds;
    j["seconds_per_5s"] = std::move(estimates);
    if (path.has_parent_path()) util::make_dirs(path.parent_path());
    util::write_file_atomic(path, util::dump_json(j, {.indent = 2}) + "\n", 0600);
}

}  // namespace

std::optional<ModelShape> model_shape(const std::string& model_id) {
    std::string id = lower_id(model_id);
    for (const char* prefix : {"systran/faster-whisper-", "systran/faster-distil-whisper-"}) {
        if (id.starts_with(prefix)) id = (std::strstr(prefix, "distil") ? "distil-" : "") + id.substr(std::strlen(prefix));
    }
    const bool english = id.ends_with(".en");
    const std::string base = english ? id.substr(0, id.size() - 3) : id;
    struct Row {
        const char* name;
        ModelShape shape;
    };
    // Standard Whisper dimensions; English-only vocabularies are one token shorter.
    static const Row rows[] = {
        {"tiny", {384, 4, 4, 6, 80, 51865}},
        {"base", {512, 6, 6, 8, 80, 51865}},
        {"small", {768, 12, 12, 12, 80, 51865}},
        {"distil-small", {768, 12, 2, 12, 80, 51865}},
        {"medium", {1024, 24, 24, 16, 80, 51865}},
        {"distil-medium", {1024, 24, 2, 16, 80, 51865}},
        {"large", {1280, 32, 32, 20, 80, 51865}},
        {"large-v1", {1280, 32, 32, 20, 80, 51865}},
        {"large-v2", {1280, 32, 32, 20, 80, 51865}},
        {"distil-large-v2", {1280, 32, 2, 20, 80, 51865}},
        {"large-v3", {1280, 32, 32, 20, 128, 51866}},
        {"distil-large-v3", {1280, 32, 2, 20, 128, 51866}},
        {"large-v3-turbo", {1280, 32, 4, 20, 128, 51866}},
        {"turbo", {1280, 32, 4, 20, 128, 51866}},
    };
    for (const Row& row : rows) {
        if (base != row.name) continue;
        ModelShape shape = row.shape;
        if (english) {
            // Only the sizes up to medium (and the distilled ones) exist English-only.
            if (shape.n_mels == 128 || base.starts_with("large")) return std::nullopt;
            shape.vocab_size = 51864;
        }
        return shape;
    }
    return std::nullopt;
}

std::string cpu_name() {
    std::string name;
#if defined(__x86_64__) || defined(__i386__)
    unsigned regs[12] = {};
    unsigned max_leaf = __get_cpuid_max(0x80000000u, nullptr);
    if (max_leaf >= 0x80000004u) {
        for (unsigned i = 0; i < 3; ++i) __get_cpuid(0x80000002u + i, &regs[4 * i], &regs[4 * i + 1], &regs[4 * i + 2], &regs[4 * i + 3]);
        char text[49] = {};
        std::memcpy(text, regs, 48);
        name = util::strip(text);
    }
#endif
    return name.empty() ? "unknown CPU" : name;
}

std::map<std::string, double> estimate_speeds(const SpeedEstimateRequest& request) {
    std::map<std::string, double> result;
    try {
        const auto start = Clock::now();
        const int threads = request.threads > 0 ? request.threads : primitives::hardware_threads();
        const WeightType type = lower_id(request.compute_type) == "float32" ? WeightType::float32 : WeightType::int8;
        const CacheKey key{request.version.empty() ? std::string(LOQUANTA_BUILD_VERSION) : request.version, cpu_name(),
                           type == WeightType::float32 ? "float32" : "int8", threads};
        std::map<std::string, double> cached = read_cache(request.cache_file, key);

        // What is left to measure, cheapest first, so the budget covers as many as it can.
        std::vector<std::pair<std::string, ModelShape>> todo;
        for (const std::string& id : request.model_ids) {
            const std::optional<ModelShape> shape = model_shape(id);
            if (!shape) continue;
            if (auto hit = cached.find(id); hit != cached.end()) {
                result[id] = hit->second;
            } else if (std::none_of(todo.begin(), todo.end(), [&](const auto& t) { return t.first == id; })) {
                todo.emplace_back(id, *shape);
            }
        }
        if (todo.empty()) return result;
        std::stable_sort(todo.begin(), todo.end(), [](const auto& a, const auto& b) {
            return measuring_flops(a.second) < measuring_flops(b.second);
        });

        primitives::set_num_threads(threads);
        double flops_per_second = kAssumedFlopsPerSecond;
        bool measured_any = false;
        for (const auto& [id, shape] : todo) {
            const double remaining = request.budget_seconds - since(start);
            const double predicted = measuring_flops(shape) / flops_per_second;
            if (predicted > remaining) continue;
            const auto t0 = Clock::now();
            const double seconds = measure(shape, type);
            const double took = since(t0);
            if (took > 0.0) flops_per_second = measuring_flops(shape) / took;
            if (!std::isfinite(seconds) || seconds <= 0.0) continue;
            result[id] = seconds;
            cached[id] = seconds;
            measured_any = true;
        }
        if (measured_any) write_cache(request.cache_file, key, cached);
    } catch (...) {
        // An estimate is a nicety: whatever was measured so far stands.
    }
    return result;
}

std::string format_speed_estimate(double seconds_per_5s) {
    // One decimal, except where that would round a fast model down to "0.0 s":
    // then two, and at least 0.01.
    char text[64];
    const double shown = std::max(seconds_per_5s, 0.01);
    std::snprintf(text, sizeof text, shown < 0.095 ? "\xE2\x89\x88 %.2f s per 5 s of speech on this PC"
                                                  : "\xE2\x89\x88 %.1f s per 5 s of speech on this PC",
                  shown);
    return text;
}

}  // namespace loquanta::asr
