#include "asr/whisper_model.hpp"

#include "asr/decoding.hpp"
#include "asr/mel.hpp"
#include "asr/model_folder.hpp"
#include "asr/primitives.hpp"
#include "asr/transcribe.hpp"
#include "asr/whisper_net.hpp"
#include "util/text.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

namespace loquanta::asr {

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The storage type of the weights, named like a compute type.
std::string stored_compute_type(const ModelFile& file) {
    const StorageView* weight = file.find("encoder/layer_0/ffn/linear_0/weight");
    const StorageView* bias = file.find("encoder/layer_0/ffn/linear_0/bias");
    const DType w = weight ? weight->dtype() : DType::float32;
    const DType f = bias ? bias->dtype() : DType::float32;
    if (w == DType::int8) {
        if (f == DType::float16) return "int8_float16";
        if (f == DType::bfloat16) return "int8_bfloat16";
        return "int8_float32";
    }
    if (w == DType::int16) return "int16";
    if (w == DType::float16) return "float16";
    if (w == DType::bfloat16) return "bfloat16";
    return "float32";
}

// The storage type of a weight read from the file, named like a compute type.
std::string stored_type_of(DType weight) {
    switch (weight) {
        case DType::int8:
            return "int8_float32";
        case DType::int16:
            return "int16";
        case DType::float16:
            return "float16";
        case DType::bfloat16:
            return "bfloat16";
        default:
            return "float32";
    }
}

// Quantises a stored float weight a block of rows at a time, so its float32
// form never exists whole (a small model's embedding alone would be 160 MB).
// Rows are independent, so this equals quantising the whole matrix. The
// blocks are shared among the threads, each converting into its own slice of
// one buffer (the tasks allocate nothing).
QuantizedInt8 quantize_by_rows(const StorageView& stored) {
    const std::int64_t rows = stored.dim(0);
    const std::int64_t cols = rows > 0 ? stored.size() / rows : 0;
    QuantizedInt8 out{StorageView(DType::int8), StorageView(DType::float32)};
    out.weight.resize(stored.shape());  // every row is written below
    out.scale.resize({rows});
    if (stored.dtype() == DType::float32) {
        primitives::quantize_rows_s8(stored.data<float>(), rows, cols, out.weight.data<std::int8_t>(),
                                     out.scale.data<float>());
        return out;
    }
    // Blocks of about 128 KB as float32 stay in the cache between conversion and quantisation.
    const std::int64_t kBlock = std::max<std::int64_t>(1, (std::int64_t{128} << 10) / std::max<std::int64_t>(1, cols * 4));
    const std::int64_t blocks = (rows + kBlock - 1) / kBlock;
    StorageView buffer({static_cast<std::int64_t>(primitives::max_threads()), kBlock, cols});
    const auto* halves = static_cast<const std::uint16_t*>(stored.raw());  // float16 or bfloat16 bits
    const bool bfloat = stored.dtype() == DType::bfloat16;
    float* slices = buffer.data<float>();
    std::int8_t* q = out.weight.data<std::int8_t>();
    float* scales = out.scale.data<float>();
    primitives::parallel_for(blocks, [&](std::int64_t b, int slot) {
        const std::int64_t r0 = b * kBlock;
        const auto count = static_cast<std::size_t>(std::min(kBlock, rows - r0) * cols);
        float* values = slices + static_cast<std::int64_t>(slot) * kBlock * cols;
        const std::uint16_t* from = halves + r0 * cols;
        if (bfloat) {
            for (std::size_t i = 0; i < count; ++i) values[i] = bfloat16_to_float(bfloat16_t{from[i]});
        } else {
            primitives::half_to_float(from, count, values);
        }
        primitives::quantize_rows_s8(values, std::min(kBlock, rows - r0), cols, q + r0 * cols, scales + r0);
    });
    return out;
}

// Converts each variable to what the networks compute with as it is read, so
// the file's own storage type is never held for the whole model. The compute
// type is resolved at the first weight ("default" follows its storage type).
ModelFile::VariableHook load_converter(const std::string& requested, std::optional<std::string>& resolved) {
    return [&requested, &resolved](std::string name, StorageView value, ModelFile& model) {
        const bool weight = value.rank() == 2 && name.ends_with("weight");  // linear and embedding (conv is rank 3)
        if (weight && !resolved) resolved = resolve_cpu_compute_type(requested, stored_type_of(value.dtype()));
        if (weight && resolved && *resolved != "float32" && is_float_dtype(value.dtype())) {
            QuantizedInt8 q = quantize_by_rows(value);
            value = StorageView();
            model.add(name + "_scale", std::move(q.scale));
            model.add(std::move(name), std::move(q.weight));
        } else if (value.dtype() == DType::float16 || value.dtype() == DType::bfloat16) {
            model.add(std::move(name), value.to(DType::float32));
        } else {
            model.add(std::move(name), std::move(value));
        }
    };
}

[[noreturn]] void unsupported(const std::string& name) {
    throw Error("Requested " + name + " compute type, but the target device or backend do not support efficient " +
                name + " computation.");
}

}  // namespace

std::string resolve_cpu_compute_type(const std::string& requested, const std::string& stored_type) {
    const std::string type = util::to_lower(util::strip(requested));
    if (type == "float32" || type == "float") return "float32";
    if (type == "int8" || type == "int8_float32" || type == "auto") return "int8_float32";
    if (type == "float16" || type == "bfloat16" || type == "int16" || type == "int8_float16" ||
        type == "int8_bfloat16") {
        unsupported(type);
    }
    if (type == "default" || type.empty()) {
        // The weights' own type, falling back to what a CPU computes.
        if (stored_type.rfind("int8", 0) == 0 || stored_type == "int16") return "int8_float32";
        return "float32";
    }
    throw Error("unknown compute type '" + requested +
                "' (expected default, auto, float32, int8, int8_float32, int8_float16, int8_bfloat16, int16, "
                "float16 or bfloat16)");
}

// The buffers of one decoding call chain. Large (the caches of every decoder
// layer) and slow to fault in, so finished streams hand them back for reuse.
// The encoder's scratch and the cross-attention keys/values are never needed
// together: one arena holds each in turn.
struct Scratch {
    Scratch() {
        encoder_state.arena = &window_memory;
        decoder_state.arena = &window_memory;
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    Arena window_memory;
    EncoderState encoder_state;
    StorageView encoder_output;
    std::vector<float> encoded_window;  // the features encoder_output was made from (empty: none)
    DecoderState decoder_state;
    StorageView logits;
};

struct WhisperModel::Shared {
    explicit Shared(WhisperModelFolder f) : folder(std::move(f)) {}
    std::string device;
    std::string compute_type;
    int threads = 1;
    WhisperModelFolder folder;
    std::unique_ptr<WhisperEncoder> encoder;
    std::unique_ptr<WhisperDecoder> decoder;
    std::unique_ptr<MelFrontEnd> mel;
    TranscribeContext context;
    bool multilingual = false;
    std::filesystem::path vad_path;
    // The voice-activity network, read on first use.
    mutable std::once_flag vad_once;
    mutable std::unique_ptr<SileroVad> vad;
    // Scratch sets of finished calls, kept for the next ones (at most one per thread).
    mutable std::mutex scratch_mutex;
    mutable std::vector<std::unique_ptr<Scratch>> scratch_pool;

    std::unique_ptr<Scratch> take_scratch() const {
        std::lock_guard lock(scratch_mutex);
        if (scratch_pool.empty()) return std::make_unique<Scratch>();
        std::unique_ptr<Scratch> s = std::move(scratch_pool.back());
        scratch_pool.pop_back();
        return s;
    }
    void give_back(std::unique_ptr<Scratch> s) const {
        std::lock_guard lock(scratch_mutex);
        if (scratch_pool.size() < static_cast<std::size_t>(std::max(2, threads))) scratch_pool.push_back(std::move(s));
    }
};

namespace {

// The decoder and its per-window state behind the decoding algorithm.
class NetworkSession final : public DecoderSession {
public:
    NetworkSession(const WhisperDecoder& decoder, const std::function<bool()>& cancel, DecoderState& state)
        : decoder_(decoder), cancel_(cancel), state_(state) {}

    void set_memory(const StorageView* memory) { memory_ = memory; }
    // A new encoder output: the next start() projects its keys/values again.
    void memory_changed() { memory_current_ = false; }
    void start(int batch) override {
        decoder_.start(state_, *memory_, batch, memory_current_);
        memory_current_ = true;
    }
    void prefill(std::span<const std::int32_t> tokens, int logits_row, StorageView& logits) override {
        check_cancel();
        decoder_.prefill(state_, tokens, logits_row, logits);
    }
    void step(std::span<const std::int32_t> tokens, StorageView& logits) override {
        check_cancel();
        decoder_.step(state_, tokens, logits);
    }
    void replicate_first() override { decoder_.replicate_first(state_); }
    void reorder(std::span<const int> parents) override { decoder_.reorder(state_, parents); }
    int max_positions() const override { return decoder_.max_positions(); }

    void check_cancel() const {
        if (cancel_ && cancel_()) throw Cancelled();
    }

private:
    const WhisperDecoder& decoder_;
    const std::function<bool()>& cancel_;
    const StorageView* memory_ = nullptr;
    bool memory_current_ = false;
    DecoderState& state_;
};

class NetworkWindow final : public WindowModel {
public:
    // `carried`: the scratch of an earlier window of the same call (its
    // encoder output may serve again); without one a pooled scratch, whose
    // output is another call's and is not looked at.
    NetworkWindow(const WhisperModel::Shared& shared, std::function<bool()> cancel,
                  std::unique_ptr<Scratch> carried = nullptr)
        : shared_(shared),
          cancel_(std::move(cancel)),
          scratch_(carried ? std::move(carried) : fresh_scratch(shared)),
          session_(*shared.decoder, cancel_, scratch_->decoder_state) {
        session_.set_memory(&scratch_->encoder_output);
        tokens_.eot = shared.context.special.eot;
        tokens_.sot = shared.context.special.sot;
        tokens_.no_timestamps = shared.context.special.no_timestamps;
        tokens_.timestamp_begin = shared.context.special.timestamp_begin;
        tokens_.no_speech = shared.context.special.no_speech;
    }

    void encode(const std::vector<float>& window) override {
        session_.check_cancel();
        // Language detection encodes the first window, then hands its scratch
        // on to the transcription, which, when the audio fills that window,
        // asks for the same features again. Their output is kept (a 30 s
        // window of small: some 0.4 s on two threads).
        std::vector<float>& encoded = scratch_->encoded_window;
        if (!window.empty() && encoded.size() == window.size() &&
            std::memcmp(encoded.data(), window.data(), window.size() * sizeof(float)) == 0) {
            return;
        }
        encoded.clear();  // the output is overwritten from here on, even if the encoder fails
        const auto frames = static_cast<std::int64_t>(window.size()) / shared_.encoder->n_mels();
        const StorageView features = StorageView::view(window.data(), {shared_.encoder->n_mels(), frames},
                                                       DType::float32);
        // The encoder's scratch takes the arena back from the previous window's
        // cross-attention keys/values, which are stale from here on.
        session_.memory_changed();
        (*shared_.encoder)(features, scratch_->encoder_output, scratch_->encoder_state);
        encoded = window;
    }

    std::vector<float> first_step_logits(std::span<const std::int32_t> ids) override {
        const std::int32_t sot = tokens_.sot;
        session_.start(1);
        StorageView& logits = scratch_->logits;
        session_.prefill(std::span<const std::int32_t>(&sot, 1), 0, logits);
        std::vector<float> out;
        out.reserve(ids.size());
        for (std::int32_t id : ids) {
            if (id < 0 || id >= logits.dim(1)) throw Error("language id " + std::to_string(id) + " is outside the vocabulary");
            out.push_back(logits.data<float>()[id]);
        }
        return out;
    }

    GenerateResult generate(std::span<const std::int32_t> prompt, const GenerateOptions& options) override {
        return asr::generate(session_, prompt, tokens_, options);
    }

    ~NetworkWindow() override {
        if (scratch_) shared_.give_back(std::move(scratch_));
    }
    // The scratch, for the next window of this call; this one is done.
    std::unique_ptr<Scratch> hand_over() { return std::move(scratch_); }
    NetworkWindow(const NetworkWindow&) = delete;
    NetworkWindow& operator=(const NetworkWindow&) = delete;

private:
    static std::unique_ptr<Scratch> fresh_scratch(const WhisperModel::Shared& shared) {
        std::unique_ptr<Scratch> scratch = shared.take_scratch();
        scratch->encoded_window.clear();
        return scratch;
    }

    const WhisperModel::Shared& shared_;
    std::function<bool()> cancel_;
    std::unique_ptr<Scratch> scratch_;
    NetworkSession session_;
    DecodingTokens tokens_;
};

}  // namespace

class SegmentStream::Impl {
public:
    Impl(std::shared_ptr<const WhisperModel::Shared> shared, LogMel features, TranscribeOptions options,
         std::vector<std::int32_t> sot_sequence, std::function<bool()> cancel,
         std::optional<SpeechTimestampsMap> time_map, StageTimes times, std::unique_ptr<Scratch> carried)
        : shared_(std::move(shared)),
          features_(std::move(features)),
          options_(std::move(options)),
          window_(*shared_, std::move(cancel), std::move(carried)),
          generator_(window_, shared_->context, features_, options_, std::move(sot_sequence)),
          time_map_(std::move(time_map)) {
        StageTimes& t = generator_.times();
        t.vad = times.vad;
        t.features = times.features;
        t.language = times.language;
    }

    std::optional<Segment> next() {
        primitives::set_num_threads(shared_->threads);
        std::optional<Segment> segment = generator_.next();
        if (segment && time_map_) {
            segment->start = time_map_->original_time(segment->start, false);
            segment->end = time_map_->original_time(segment->end, true);
        }
        return segment;
    }

    const StageTimes& times() const { return generator_.times(); }

private:
    std::shared_ptr<const WhisperModel::Shared> shared_;
    LogMel features_;
    TranscribeOptions options_;
    NetworkWindow window_;
    SegmentGenerator generator_;
    std::optional<SpeechTimestampsMap> time_map_;
};

SegmentStream::SegmentStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SegmentStream::SegmentStream(SegmentStream&&) noexcept = default;
SegmentStream& SegmentStream::operator=(SegmentStream&&) noexcept = default;
SegmentStream::~SegmentStream() = default;

std::optional<Segment> SegmentStream::next() {
    if (!impl_) return std::nullopt;
    return impl_->next();
}

std::vector<Segment> SegmentStream::all() {
    std::vector<Segment> out;
    while (auto segment = next()) out.push_back(std::move(*segment));
    return out;
}

const StageTimes& SegmentStream::times() const {
    static const StageTimes empty;
    return impl_ ? impl_->times() : empty;
}

WhisperModel::WhisperModel(const std::filesystem::path& folder, const std::string& device,
                           const std::string& compute_type, int cpu_threads)
    : WhisperModel(folder, ModelOptions{device, compute_type, cpu_threads}) {}

WhisperModel::WhisperModel(const std::filesystem::path& folder, const ModelOptions& options) {
    const std::string device = util::to_lower(util::strip(options.device));
    if (device == "cuda") {
        throw Error("CUDA is not available in this build of the recogniser (device 'cuda' requested); use device 'cpu'");
    }
    if (device != "cpu" && device != "auto") {
        throw Error("unsupported device '" + options.device + "' (expected cpu, cuda or auto)");
    }
    if (options.cpu_threads < 0) {
        throw Error("cpu_threads must be 0 (all cores) or positive, got " + std::to_string(options.cpu_threads));
    }
    const int threads = options.cpu_threads > 0 ? options.cpu_threads : primitives::hardware_threads();
    primitives::set_num_threads(threads);
    std::optional<std::string> compute_type;
    auto shared = std::make_shared<Shared>(read_whisper_folder(folder, load_converter(options.compute_type, compute_type)));
    shared->device = "cpu";
    shared->threads = threads;
    WhisperModelFolder& f = shared->folder;
    shared->compute_type = compute_type ? *compute_type
                                        : resolve_cpu_compute_type(options.compute_type, stored_compute_type(f.model));
    const WeightType weights = shared->compute_type == "float32" ? WeightType::float32 : WeightType::int8;
    const auto epsilon = static_cast<float>(f.config.layer_norm_epsilon.value_or(1e-5));
    // The networks take the converted weights over: no second copy is ever held.
    f.model.set_consumable(true);
    shared->encoder = std::make_unique<WhisperEncoder>(f.model, f.dims, weights, epsilon);
    shared->decoder = std::make_unique<WhisperDecoder>(f.model, f.dims, weights, epsilon);
    f.model = ModelFile();

    MelSettings mel;
    mel.n_mels = static_cast<int>(f.dims.n_mels);
    mel.sampling_rate = f.preprocessor.sampling_rate;
    mel.hop_length = f.preprocessor.hop_length;
    mel.n_fft = f.preprocessor.n_fft;
    mel.chunk_length = f.preprocessor.chunk_length;
    shared->mel = std::make_unique<MelFrontEnd>(mel);

    TranscribeContext& c = shared->context;
    c.tokenizer = &f.tokenizer;
    c.special = f.special;
    c.suppress_ids_begin = f.config.suppress_ids_begin;
    c.lang_ids = f.config.lang_ids.empty() ? f.special.language_ids : f.config.lang_ids;
    c.non_speech = f.non_speech;
    c.frames_per_window = shared->mel->frames_per_window();
    c.max_length = std::min(448, shared->decoder->max_positions());
    c.time_per_frame = static_cast<double>(mel.hop_length) / mel.sampling_rate;
    c.input_stride = 2;
    c.time_precision = c.time_per_frame * c.input_stride;
    if (c.frames_per_window / c.input_stride > 1500 && c.frames_per_window > 2 * 1500) {
        throw Error("preprocessor_config.json: windows of " + std::to_string(c.frames_per_window) +
                    " frames exceed the encoder's positions");
    }
    shared->multilingual = f.special.multilingual;
    shared->vad_path = options.vad_model.empty() ? default_vad_model_path() : options.vad_model;
    shared_ = std::move(shared);
}

WhisperModel::~WhisperModel() = default;
WhisperModel::WhisperModel(WhisperModel&&) noexcept = default;
WhisperModel& WhisperModel::operator=(WhisperModel&&) noexcept = default;

bool WhisperModel::is_multilingual() const { return shared_->multilingual; }
const std::string& WhisperModel::device() const { return shared_->device; }
const std::string& WhisperModel::compute_type() const { return shared_->compute_type; }
int WhisperModel::cpu_threads() const { return shared_->threads; }
const SileroVad& WhisperModel::vad() const {
    std::call_once(shared_->vad_once, [&] {
        shared_->vad = std::make_unique<SileroVad>(SileroVad::read(shared_->vad_path));
    });
    return *shared_->vad;
}

int WhisperModel::n_mels() const { return shared_->mel->settings().n_mels; }

std::vector<std::string> WhisperModel::supported_languages() const {
    if (!shared_->multilingual) return {"en"};
    std::vector<std::string> out;
    for (std::int32_t id : shared_->context.lang_ids) out.push_back(shared_->context.special.language_code(id));
    return out;
}

std::vector<std::pair<std::string, float>> WhisperModel::detect_language(std::span<const float> audio,
                                                                         int segments) const {
    primitives::set_num_threads(shared_->threads);
    if (!shared_->multilingual) return {{"en", 1.0f}};
    const LogMel features = shared_->mel->compute(audio);
    NetworkWindow window(*shared_, {});
    return asr::detect_language(window, shared_->context, features, segments, 1.1f).all;
}

std::pair<SegmentStream, TranscriptionInfo> WhisperModel::transcribe(std::span<const float> audio,
                                                                     const TranscribeOptions& options,
                                                                     std::function<bool()> cancel) const {
    primitives::set_num_threads(shared_->threads);
    const Shared& s = *shared_;
    const SpecialTokens& special = s.context.special;
    const int sampling_rate = s.mel->settings().sampling_rate;
    TranscriptionInfo info;
    StageTimes times;
    info.duration = static_cast<double>(audio.size()) / sampling_rate;

    std::vector<float> speech;
    std::optional<SpeechTimestampsMap> time_map;
    std::span<const float> input = audio;
    if (options.vad_filter) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::vector<SpeechChunk> chunks = get_speech_timestamps(vad(), audio, options.vad_parameters);
        speech = collect_chunks(audio, chunks);
        if (!chunks.empty()) time_map.emplace(chunks, sampling_rate);
        input = speech;
        times.vad = seconds_since(t0);
    }
    info.duration_after_vad = static_cast<double>(input.size()) / sampling_rate;

    auto t0 = std::chrono::steady_clock::now();
    LogMel features = s.mel->compute(input);
    times.features = seconds_since(t0);

    const std::string task = util::to_lower(util::strip(options.task));
    if (task != "transcribe" && task != "translate") {
        throw Error("unknown task '" + options.task + "' (expected transcribe or translate)");
    }
    std::vector<std::int32_t> sot_sequence{special.sot};
    std::unique_ptr<Scratch> carried;  // language detection's, for the transcription
    if (!s.multilingual) {
        // English-only models know no language or task tokens.
        info.language = "en";
        info.language_probability = 1.0f;
    } else {
        if (options.language && !util::strip(*options.language).empty()) {
            info.language = util::to_lower(util::strip(*options.language));
            info.language_probability = 1.0f;
        } else {
            t0 = std::chrono::steady_clock::now();
            NetworkWindow window(s, cancel);
            const DetectedLanguage detected =
                asr::detect_language(window, s.context, features, options.language_detection_segments,
                                     options.language_detection_threshold);
            carried = window.hand_over();
            info.language = detected.language;
            info.language_probability = detected.probability;
            info.all_language_probs = detected.all;
            times.language = seconds_since(t0);
        }
        const std::optional<std::int32_t> language_id = special.language_id(info.language);
        if (!language_id) throw Error("language '" + info.language + "' is not supported by this model");
        sot_sequence.push_back(*language_id);
        sot_sequence.push_back(task == "translate" ? special.translate : special.transcribe);
    }

    TranscribeOptions stored = options;
    stored.task = task;
    auto impl = std::make_unique<SegmentStream::Impl>(shared_, std::move(features), std::move(stored),
                                                      std::move(sot_sequence), std::move(cancel),
                                                      std::move(time_map), times, std::move(carried));
    return {SegmentStream(std::move(impl)), std::move(info)};
}

}  // namespace loquanta::asr
