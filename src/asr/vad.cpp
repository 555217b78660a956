/*
 * Finds speech in audio: a small neural network gives each window of 512 samples a probability,
 * and a state machine turns the probabilities into sample ranges. parse checks an ONNX file
 * against the fixed network that run computes by hand, and copies its weights. Whole recordings
 * and single streamed windows both go through run, which carries the LSTM state from one window to
 * the next, so windows must arrive in order. The ranges are then padded and can be joined into
 * speech-only audio.
 */
#include "asr/vad.hpp"

#include "asr/error.hpp"
#include "asr/onnx_file.hpp"
#include "asr/primitives.hpp"
#include "util/files.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace loquanta::asr {

namespace {

constexpr int kInput = SileroVad::kContext + SileroVad::kWindow;  // 576 samples per window
constexpr int kFft = 256;        // STFT frame length
constexpr int kHop = 128;        // STFT hop
constexpr int kBins = kFft / 2 + 1;  // 129
constexpr int kFrames = 4;       // STFT frames per window (after the first is dropped)
constexpr int kReflect = 128;    // reflect padding on both sides of the 576 samples
constexpr int kGates = 4 * SileroVad::kHidden;
constexpr std::int64_t kBlock = 128;  // windows per batched pass through the encoder (fits in L2)

constexpr int kOnnxFloat = 1;
constexpr int kOnnxInt64 = 7;

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// The network's matrices are small: splitting them over threads costs more in
// synchronisation than it gains, so the filter runs on the calling thread only.
class SingleThreaded {
public:
    // The destructor restores the count even when an exception leaves the scope. The guard needs a
    // named object, since a temporary would restore it at the end of its own statement; a copy
    // would restore it a second time.
    SingleThreaded() : saved_(primitives::max_threads()) { primitives::set_num_threads(1); }
    ~SingleThreaded() { primitives::set_num_threads(saved_); }
    SingleThreaded(const SingleThreaded&) = delete;
    SingleThreaded& operator=(const SingleThreaded&) = delete;

private:
    int saved_;
};


}  // namespace

// Matrices are row-major with one output per row, as run multiplies them. Convolution columns go
// by channel first and kernel position second, an order that the patches in conv_relu must match.
struct SileroVad::Weights {
    std::vector<float> basis;  // [258, 256]: 129 cosine rows, then 129 sine rows (windowed)
    struct Conv {
        std::vector<float> weight;  // [out, in * 3]
        std::vector<float> bias;    // [out]
        int in = 0, out = 0, stride = 1;
    };
    Conv conv[4];
    std::vector<float> w_ih;  // [512, 128], ONNX gate order i, o, f, c
    std::vector<float> w_hh;  // [512, 128]
    std::vector<float> bias;  // [512] = input bias + recurrent bias
    std::vector<float> head;  // [128]
    float head_bias = 0;
};

// unique_ptr needs the complete Weights type to delete it, so the move operations and the
// destructor are defined here, after the struct. A moved-from object has no weights left for run.
SileroVad::SileroVad(std::unique_ptr<Weights> weights) : w_(std::move(weights)) {}
SileroVad::SileroVad(SileroVad&&) noexcept = default;
SileroVad& SileroVad::operator=(SileroVad&&) noexcept = default;
SileroVad::~SileroVad() = default;

SileroVad SileroVad::read(const std::filesystem::path& onnx_file) {
    auto r = util::read_file(onnx_file, 64u << 20);
    if (!r.data) throw Error(onnx_file.string() + ": cannot read: " + r.error);
    // The span borrows the bytes held by r, which lives until parse returns; the weights are
    // copied out of them.
    return parse({reinterpret_cast<const std::uint8_t*>(r.data->data()), r.data->size()}, onnx_file.string());
}

// Rejects a network that differs from the one written out in run, since other padding would give
// wrong probabilities without any error. Errors from the checks and tensor lookups get a note
// naming the expected network; those from parse_onnx pass unchanged.
SileroVad SileroVad::parse(std::span<const std::uint8_t> onnx_bytes, const std::string& source) {
    const OnnxModel model = parse_onnx(onnx_bytes, source);
    auto w = std::make_unique<Weights>();
    try {
        // The graph must be the one this code restates: reflect padding of 128
        // samples on both sides, a 256-point STFT with hop 128, a 128-unit LSTM.
        const OnnxNode* pad = model.find_node("Pad");
        const OnnxNode* lstm = model.find_node("LSTM");
        if (!pad || pad->inputs.size() < 2 || !lstm) throw Error(source + ": the graph has no Pad or LSTM node");
        // ONNX lists the padding before each axis, then the padding after each axis. {0, 128, 0,
        // 128} leaves the batch axis alone and adds 128 samples at both ends of the audio.
        const OnnxTensor& pads = model.tensor(pad->inputs[1], kOnnxInt64, {4});
        if (pads.ints != std::vector<std::int64_t>{0, kReflect, 0, kReflect})
            throw Error(source + ": unexpected input padding");
        // A missing mode is refused too, because ONNX then means constant padding.
        auto mode = pad->string_attributes.find("mode");
        if (mode == pad->string_attributes.end() || mode->second != "reflect")
            throw Error(source + ": the input padding is not a reflection");
        auto hidden = lstm->int_attributes.find("hidden_size");
        if (hidden == lstm->int_attributes.end() || hidden->second != std::vector<std::int64_t>{kHidden})
            throw Error(source + ": the LSTM does not have 128 units");
        if (lstm->inputs.size() < 4) throw Error(source + ": the LSTM node lacks its weights");

        w->basis = model.tensor("encoder.feature_extractor.forward_basis_buffer", kOnnxFloat, {2 * kBins, 1, kFft}).floats;
        // Layer i maps channels[i] to channels[i + 1], so the second goes from 128 to 64. The two
        // strides of 2 reduce the time axis from 4 steps to 2 and then to 1.
        const int channels[5] = {kBins, 128, 64, 64, 128};
        const int strides[4] = {1, 2, 2, 1};
        for (int i = 0; i < 4; ++i) {
            const std::string name = "encoder.conv_layers." + std::to_string(i);
            Weights::Conv& c = w->conv[i];
            c.in = channels[i];
            c.out = channels[i + 1];
            c.stride = strides[i];
            c.weight = model.tensor(name + ".weight", kOnnxFloat, {c.out, c.in, 3}).floats;
            c.bias = model.tensor(name + ".bias", kOnnxFloat, {c.out}).floats;
        }
        w->w_ih = model.tensor(lstm->inputs[1], kOnnxFloat, {1, kGates, kHidden}).floats;
        w->w_hh = model.tensor(lstm->inputs[2], kOnnxFloat, {1, kGates, kHidden}).floats;
        const std::vector<float>& b = model.tensor(lstm->inputs[3], kOnnxFloat, {1, 2 * kGates}).floats;
        w->bias.resize(kGates);
        // The input biases come first and the recurrent ones after them, 512 each. Both are added
        // to the same gate sums, so one vector is enough: bias[0] is b[0] + b[512].
        for (int i = 0; i < kGates; ++i) w->bias[static_cast<std::size_t>(i)] = b[static_cast<std::size_t>(i)] + b[static_cast<std::size_t>(kGates + i)];
        w->head = model.tensor("decoder.conv1d.weight", kOnnxFloat, {1, kHidden, 1}).floats;
        w->head_bias = model.tensor("decoder.conv1d.bias", kOnnxFloat, {1}).floats[0];
    } catch (const Error& e) {
        throw Error(std::string(e.what()) + " (expected the Silero VAD v6 network)");
    }
    return SileroVad(std::move(w));
}

namespace {

// Conv1d with kernel 3 and padding 1 over time-major input [n, t_in, in] ->
// [n, t_out, out] with ReLU, as one matrix product over unfolded patches.
void conv_relu(const float* input, std::int64_t n, int t_in, int in, int out, int stride, const float* weight,
               const float* bias, std::vector<float>& patches, float* output, int& t_out) {
    // With one zero step on each side, 4 steps stay 4 at stride 1 and become 2 at stride 2.
    t_out = (t_in + 2 - 3) / stride + 1;
    const std::int64_t rows = n * t_out;
    const std::int64_t width = static_cast<std::int64_t>(in) * 3;
    patches.resize(static_cast<std::size_t>(rows * width));
    for (std::int64_t b = 0; b < n; ++b) {
        for (int t = 0; t < t_out; ++t) {
            float* row = patches.data() + (b * t_out + t) * width;
            for (int k = 0; k < 3; ++k) {
                // At stride 2, output step 1 reads input steps 1, 2 and 3. The three values of a
                // channel lie side by side in the row, matching the columns of weight.
                const int src = t * stride + k - 1;
                if (src < 0 || src >= t_in) {
                    for (int c = 0; c < in; ++c) row[c * 3 + k] = 0.0f;  // zero padding
                    continue;
                }
                const float* x = input + (b * t_in + src) * in;
                for (int c = 0; c < in; ++c) row[c * 3 + k] = x[c];
            }
        }
    }
    primitives::sgemm(false, true, rows, out, width, 1.0f, patches.data(), width, weight, width, 0.0f, output, out);
    for (std::int64_t r = 0; r < rows; ++r) {
        float* y = output + r * out;
        for (int o = 0; o < out; ++o) y[o] = std::max(0.0f, y[o] + bias[o]);
    }
}

}  // namespace

// h and c hold 128 floats each. They come in as the state after the preceding window and go out as
// the state after the last one, so a recording can be split over several calls.
void SileroVad::run(const float* inputs, std::int64_t count, float* h, float* c, float* probabilities) const {
    const Weights& w = *w_;
    const SingleThreaded single;
    // Scratch buffers live as long as the thread, so repeated calls do not allocate.
    thread_local std::vector<float> frames, spectrum, magnitude, patches, a, bbuf, gates_in;
    frames.resize(static_cast<std::size_t>(count * kFrames * kFft));
    // Frame f of a window covers samples [128 f, 128 f + 256) of its 576
    // inputs; past the end the right reflection pad supplies x[1150 - j].
    for (std::int64_t b = 0; b < count; ++b) {
        const float* x = inputs + b * kInput;
        for (int f = 0; f < kFrames; ++f) {
            float* frame = frames.data() + (b * kFrames + f) * kFft;
            for (int j = 0; j < kFft; ++j) {
                // Only the last frame passes the end: f = 3 covers 384 to 639. Index 576 mirrors
                // to 574 and 639 to 511, so the edge sample 575 is not repeated.
                const int idx = kHop * f + j;
                frame[j] = idx < kInput ? x[idx] : x[2 * (kInput - 1) - idx];
            }
        }
    }
    const std::int64_t rows = count * kFrames;
    spectrum.resize(static_cast<std::size_t>(rows * 2 * kBins));
    primitives::sgemm(false, true, rows, 2 * kBins, kFft, 1.0f, frames.data(), kFft, w.basis.data(), kFft, 0.0f,
                      spectrum.data(), 2 * kBins);
    magnitude.resize(static_cast<std::size_t>(rows * kBins));
    // A row holds 129 cosine products and then 129 sine products for the same frequencies. Their
    // joint length is the magnitude; the phase is dropped.
    for (std::int64_t r = 0; r < rows; ++r) {
        const float* re = spectrum.data() + r * 2 * kBins;
        const float* im = re + kBins;
        float* m = magnitude.data() + r * kBins;
        for (int k = 0; k < kBins; ++k) m[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
    }

    // The two buffers take turns as layer output. No layer has more than 128 channels or 4 time
    // steps, so rows * 128 is enough for each. Both get their size before pointers are taken,
    // because a resize may move the data.
    a.resize(static_cast<std::size_t>(rows * 128));
    bbuf.resize(static_cast<std::size_t>(rows * 128));
    int t = kFrames;
    const float* in = magnitude.data();
    float* out = a.data();
    for (int i = 0; i < 4; ++i) {
        const Weights::Conv& conv = w.conv[i];
        int t_out = 0;
        conv_relu(in, count, t, conv.in, conv.out, conv.stride, conv.weight.data(), conv.bias.data(), patches,
                  out, t_out);
        t = t_out;
        in = out;
        out = out == a.data() ? bbuf.data() : a.data();
    }
    // `in` now holds [count, 1, 128] encoder features.
    // The input half of the LSTM gates for all windows at once; the recurrent half step by step.
    gates_in.resize(static_cast<std::size_t>(count * kGates));
    primitives::sgemm(false, true, count, kGates, kHidden, 1.0f, in, kHidden, w.w_ih.data(), kHidden, 0.0f,
                      gates_in.data(), kGates);
    primitives::add_bias(gates_in.data(), count, kGates, kGates, w.bias.data());
    float gates[kGates];
    // The input half depends only on the encoder and is batched above. The recurrent half needs h
    // from the window before, so this loop has to run in order.
    for (std::int64_t s = 0; s < count; ++s) {
        primitives::gemv_f32(1, kGates, kHidden, h, kHidden, w.w_hh.data(), gates_in.data() + s * kGates, gates,
                             kGates);
        // ONNX gate order: input, output, forget, cell.
        float logit = w.head_bias;
        // gates was computed from the complete old h, so h and c can be overwritten in place. c[k]
        // must be updated first because h[k] uses its new value.
        for (int k = 0; k < kHidden; ++k) {
            const float i_gate = sigmoid(gates[k]);
            const float o_gate = sigmoid(gates[kHidden + k]);
            const float f_gate = sigmoid(gates[2 * kHidden + k]);
            const float cell = std::tanh(gates[3 * kHidden + k]);
            c[k] = f_gate * c[k] + i_gate * cell;
            h[k] = o_gate * std::tanh(c[k]);
        }
        // Negative values of h are cut to zero for this sum only; the state passed to the next
        // window keeps them.
        for (int k = 0; k < kHidden; ++k) logit += w.head[static_cast<std::size_t>(k)] * std::max(0.0f, h[k]);
        probabilities[s] = sigmoid(logit);
    }
}

std::vector<float> SileroVad::speech_probabilities(std::span<const float> audio) const {
    const auto n = static_cast<std::int64_t>(audio.size());
    // Zeros are added even to a whole number of windows: 1000 samples become 1024 and give 2
    // windows, 1024 become 1536 and give 3, and empty audio gives 1.
    const std::int64_t padded = n + (kWindow - n % kWindow);
    const std::int64_t windows = padded / kWindow;
    std::vector<float> probabilities(static_cast<std::size_t>(windows));
    std::vector<float> h(kHidden, 0.0f), c(kHidden, 0.0f);
    std::vector<float> inputs;
    // Sample i of the zero-padded audio; the reference also zeroes the last 64
    // samples of the final window before use (it edits its context view in place).
    auto sample = [&](std::int64_t i) -> float {
        // For 1000 samples padded is 1024, so everything from 960 on reads as zero, the real
        // samples 960 to 999 included.
        if (i >= padded - kContext) return 0.0f;
        return i < n ? audio[static_cast<std::size_t>(i)] : 0.0f;
    };
    // h and c live outside the loop, so the block size does not change the state a window starts
    // from.
    for (std::int64_t first = 0; first < windows; first += kBlock) {
        const std::int64_t count = std::min(kBlock, windows - first);
        inputs.resize(static_cast<std::size_t>(count * kInput));
        for (std::int64_t b = 0; b < count; ++b) {
            const std::int64_t start = (first + b) * kWindow;  // first new sample of the window
            float* row = inputs.data() + b * kInput;
            for (int j = 0; j < kInput; ++j) {
                // Each row begins 64 samples before its window. For the first window these lie
                // before the audio and are zero, like the context made by start_stream.
                const std::int64_t i = start - kContext + j;
                row[j] = i < 0 ? 0.0f : sample(i);
            }
        }
        run(inputs.data(), count, h.data(), c.data(), probabilities.data() + first);
    }
    return probabilities;
}

SileroVad::Stream SileroVad::start_stream() const {
    return Stream{std::vector<float>(kHidden, 0.0f), std::vector<float>(kHidden, 0.0f),
                  std::vector<float>(kContext, 0.0f)};
}

// Both size checks come before any change, so a rejected call leaves the stream as it was. Unlike
// speech_probabilities, this zeroes no samples, since it cannot know which window is the last.
float SileroVad::process_window(std::span<const float> window, Stream& stream) const {
    if (window.size() != static_cast<std::size_t>(kWindow))
        throw Error("the voice-activity filter takes windows of 512 samples, got " + std::to_string(window.size()));
    if (stream.h.size() != kHidden || stream.c.size() != kHidden || stream.context.size() != kContext)
        throw Error("the voice-activity stream state was not made by start_stream()");
    float input[kInput];
    std::copy(stream.context.begin(), stream.context.end(), input);
    std::copy(window.begin(), window.end(), input + kContext);
    float p = 0;
    run(input, 1, stream.h.data(), stream.c.data(), &p);
    // The last 64 samples become the context of the next window, so a stream must be fed
    // consecutive windows of one signal.
    std::copy(window.end() - kContext, window.end(), stream.context.begin());
    return p;
}

// Speech starts at threshold and is doubted only below neg_threshold; a value in between neither
// starts a chunk nor begins a pause. probabilities[i] stands for the window starting at sample 512
// * i.
std::vector<SpeechChunk> speech_timestamps(std::span<const float> probabilities, std::int64_t num_samples,
                                           const VadOptions& options) {
    const double sr = SileroVad::kSampleRate;
    const std::int64_t window = SileroVad::kWindow;
    const double threshold = options.threshold;
    // The default lies 0.15 below threshold but not under 0.01: 0.5 gives 0.35, and 0.1 gives
    // 0.01.
    const double neg_threshold =
        options.neg_threshold ? static_cast<double>(*options.neg_threshold) : std::max(threshold - 0.15, 0.01);
    const double min_speech = sr * options.min_speech_duration_ms / 1000.0;
    const double pad = sr * options.speech_pad_ms / 1000.0;
    // One window and both pads are taken off the limit, because length is checked once per window
    // and the padding is added afterwards.
    const double max_speech = sr * static_cast<double>(options.max_speech_duration_s) - static_cast<double>(window) - 2 * pad;
    const double min_silence = sr * options.min_silence_duration_ms / 1000.0;
    const double min_silence_at_max_speech = sr * 98 / 1000.0;

    struct Current {
        bool has_start = false;
        std::int64_t start = 0;
    };
    std::vector<SpeechChunk> speeches;
    bool triggered = false;
    Current current;
    // Sample positions, with 0 for unset: temp_end is where the current pause began, prev_end the
    // start of the latest pause long enough to cut at, next_start where speech resumed after it. A
    // pause cannot begin before the second window, so 0 is free for this use.
    std::int64_t temp_end = 0, prev_end = 0, next_start = 0;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        // Probabilities are float32 in the reference too; compare them as doubles like it does.
        const double p = probabilities[i];
        const std::int64_t x = window * static_cast<std::int64_t>(i);
        // Speech returned before the pause could end the chunk. next_start moves only if that
        // pause became a cut point, which shows as prev_end lying ahead of it.
        if (p >= threshold && temp_end) {
            temp_end = 0;
            if (next_start < prev_end) next_start = x;
        }
        if (p >= threshold && !triggered) {
            triggered = true;
            current = {true, x};
            continue;
        }
        // Overlong speech is cut at the latest usable pause. If speech has resumed since, a new
        // chunk opens at that point; if not, the machine waits for the next start. Without such a
        // pause the cut falls at the current window. Neither cut checks min_speech.
        if (triggered && static_cast<double>(x - current.start) > max_speech) {
            if (prev_end) {
                speeches.push_back({current.start, prev_end});
                current = {};
                if (next_start < prev_end) triggered = false;
                else current = {true, next_start};
                prev_end = next_start = temp_end = 0;
            } else {
                speeches.push_back({current.start, x});
                current = {};
                prev_end = next_start = temp_end = 0;
                triggered = false;
                continue;
            }
        }
        if (p < neg_threshold && triggered) {
            // A chunk ends where its pause began, not where the pause was confirmed. With
            // min_silence at 2000 samples and a pause from 5120, the windows up to 6656 wait and
            // the one at 7168 closes the chunk at 5120. Chunks no longer than min_speech are
            // dropped.
            if (!temp_end) temp_end = x;
            if (static_cast<double>(x - temp_end) > min_silence_at_max_speech) prev_end = temp_end;
            if (static_cast<double>(x - temp_end) < min_silence) continue;
            if (static_cast<double>(temp_end - current.start) > min_speech) speeches.push_back({current.start, temp_end});
            current = {};
            prev_end = next_start = temp_end = 0;
            triggered = false;
            continue;
        }
    }
    // Speech still open at the end runs to num_samples, even when a pause had begun that was too
    // short to close it.
    if (current.has_start && static_cast<double>(num_samples - current.start) > min_speech)
        speeches.push_back({current.start, num_samples});

    // Padding: the speech grows by `pad` on each side, or by half the gap when two chunks nearly meet.
    for (std::size_t i = 0; i < speeches.size(); ++i) {
        // Each pass sets this chunk's end and the next chunk's start, so the gap is measured
        // between edges that are not padded yet. Only the first start needs separate handling.
        SpeechChunk& s = speeches[i];
        if (i == 0) s.start = static_cast<std::int64_t>(std::max(0.0, static_cast<double>(s.start) - pad));
        if (i + 1 != speeches.size()) {
            SpeechChunk& next = speeches[i + 1];
            const std::int64_t silence = next.start - s.end;
            // A gap of 101 gives 50 to each side, so the chunks do not run into each other.
            // Integer division truncates toward zero, hence the separate formula for negative
            // gaps: -3 gives -2.
            const std::int64_t half = silence >= 0 ? silence / 2 : -((-silence + 1) / 2);  // floor division
            if (static_cast<double>(silence) < 2 * pad) {
                s.end += half;
                next.start = std::max<std::int64_t>(0, next.start - half);
            } else {
                s.end = static_cast<std::int64_t>(std::min(static_cast<double>(num_samples), static_cast<double>(s.end) + pad));
                next.start = static_cast<std::int64_t>(std::max(0.0, static_cast<double>(next.start) - pad));
            }
        } else {
            s.end = static_cast<std::int64_t>(std::min(static_cast<double>(num_samples), static_cast<double>(s.end) + pad));
        }
    }
    return speeches;
}

// Passes on the length of the real audio, not the zero-padded one, so the last chunk does not end
// past the input.
std::vector<SpeechChunk> get_speech_timestamps(const SileroVad& vad, std::span<const float> audio,
                                               const VadOptions& options) {
    const std::vector<float> probabilities = vad.speech_probabilities(audio);
    return speech_timestamps(probabilities, static_cast<std::int64_t>(audio.size()), options);
}

// Joins the ranges in the given order. SpeechTimestampsMap can shift times in the result back to
// the original if it is given the same chunks.
std::vector<float> collect_chunks(std::span<const float> audio, std::span<const SpeechChunk> chunks) {
    std::vector<float> out;
    const auto n = static_cast<std::int64_t>(audio.size());
    std::size_t total = 0;
    for (const auto& c : chunks) total += static_cast<std::size_t>(std::max<std::int64_t>(0, std::min(c.end, n) - std::max<std::int64_t>(c.start, 0)));
    out.reserve(total);
    for (const auto& c : chunks) {
        const std::int64_t start = std::clamp<std::int64_t>(c.start, 0, n);
        // Using start as the lower bound makes a reversed range, or one beyond the audio, empty.
        // The sum above clips in the same way, so the reserved size fits.
        const std::int64_t end = std::clamp<std::int64_t>(c.end, start, n);
        out.insert(out.end(), audio.begin() + start, audio.begin() + end);
    }
    return out;
}

}  // namespace loquanta::asr
