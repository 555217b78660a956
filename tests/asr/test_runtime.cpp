// The encoder and decoder networks against an independent, straightforward
// double-precision implementation of Whisper's forward pass, for every
// storage type, compute type and instruction set, with a tolerance per
// compute type.

#include "asr/model_folder.hpp"
#include "asr/primitives.hpp"
#include "asr/whisper_net.hpp"
#include "support/test_models.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace loquanta::asr {
namespace {

using Matrix = std::vector<double>;  // row-major

// --- the reference: plain loops over the float32 view of every variable ---

class Reference {
public:
    explicit Reference(const ModelFile& file) : file_(file) {}

    const Matrix& var(const std::string& name) {
        auto it = cache_.find(name);
        if (it != cache_.end()) return it->second;
        const StorageView v = file_.to_float32(name);
        Matrix m(v.data<float>(), v.data<float>() + v.size());
        return cache_.emplace(name, std::move(m)).first->second;
    }

    // y [rows, out] = x [rows, in] W^T + b
    Matrix linear(const Matrix& x, std::size_t rows, const std::string& scope) {
        const Matrix& w = var(scope + "/weight");
        const Matrix& b = var(scope + "/bias");
        const std::size_t out = b.size();
        const std::size_t in = w.size() / out;
        Matrix y(rows * out);
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t o = 0; o < out; ++o) {
                double acc = b[o];
                for (std::size_t i = 0; i < in; ++i) acc += x[r * in + i] * w[o * in + i];
                y[r * out + o] = acc;
            }
        }
        return y;
    }

    Matrix layer_norm(const Matrix& x, std::size_t rows, const std::string& scope) {
        const Matrix& g = var(scope + "/gamma");
        const Matrix& b = var(scope + "/beta");
        const std::size_t d = g.size();
        Matrix y(x.size());
        for (std::size_t r = 0; r < rows; ++r) {
            double mean = 0, var_ = 0;
            for (std::size_t i = 0; i < d; ++i) mean += x[r * d + i];
            mean /= static_cast<double>(d);
            for (std::size_t i = 0; i < d; ++i) var_ += (x[r * d + i] - mean) * (x[r * d + i] - mean);
            var_ /= static_cast<double>(d);
            for (std::size_t i = 0; i < d; ++i) y[r * d + i] = (x[r * d + i] - mean) / std::sqrt(var_ + 1e-5) * g[i] + b[i];
        }
        return y;
    }

    static double gelu(double v) { return 0.5 * v * (1.0 + std::erf(v / std::sqrt(2.0))); }

    // Attention of q rows against k/v rows; query row i sees keys [0, limit(i)).
    static Matrix attention(const Matrix& q, std::size_t q_rows, std::size_t q_ld, std::size_t q_off, const Matrix& k,
                            const Matrix& v, std::size_t kv_rows, std::size_t kv_ld, std::size_t k_off,
                            std::size_t v_off, std::size_t d, std::size_t heads, std::size_t causal_start,
                            bool causal) {
        const std::size_t dh = d / heads;
        Matrix out(q_rows * d);
        std::vector<double> s(kv_rows);
        for (std::size_t h = 0; h < heads; ++h) {
            for (std::size_t i = 0; i < q_rows; ++i) {
                const std::size_t limit = causal ? causal_start + i + 1 : kv_rows;
                double mx = -1e300;
                for (std::size_t j = 0; j < limit; ++j) {
                    double acc = 0;
                    for (std::size_t c = 0; c < dh; ++c) acc += q[i * q_ld + q_off + h * dh + c] * k[j * kv_ld + k_off + h * dh + c];
                    s[j] = acc / std::sqrt(static_cast<double>(dh));
                    mx = std::max(mx, s[j]);
                }
                double sum = 0;
                for (std::size_t j = 0; j < limit; ++j) sum += (s[j] = std::exp(s[j] - mx));
                for (std::size_t c = 0; c < dh; ++c) {
                    double acc = 0;
                    for (std::size_t j = 0; j < limit; ++j) acc += s[j] * v[j * kv_ld + v_off + h * dh + c];
                    out[i * d + h * dh + c] = acc / sum;
                }
            }
        }
        return out;
    }

    Matrix encode(const std::vector<float>& features, std::size_t n_mels, std::size_t d, std::size_t layers,
                  std::size_t heads) {
        const std::size_t frames = features.size() / n_mels;
        auto conv = [&](const Matrix& x, std::size_t in, std::size_t t_in, std::size_t stride, const std::string& s) {
            const Matrix& w = var(s + "/weight");  // [d, in, 3]
            const Matrix& b = var(s + "/bias");
            const std::size_t t_out = (t_in + 2 - 3) / stride + 1;
            Matrix y(t_out * d);
            for (std::size_t t = 0; t < t_out; ++t) {
                for (std::size_t o = 0; o < d; ++o) {
                    double acc = b[o];
                    for (std::size_t c = 0; c < in; ++c) {
                        for (std::size_t k = 0; k < 3; ++k) {
                            const long src = static_cast<long>(t * stride + k) - 1;
                            if (src < 0 || src >= static_cast<long>(t_in)) continue;
                            acc += w[(o * in + c) * 3 + k] * x[static_cast<std::size_t>(src) * in + c];
                        }
                    }
                    y[t * d + o] = gelu(acc);
                }
            }
            return y;
        };
        Matrix x(frames * n_mels);  // time-major
        for (std::size_t m = 0; m < n_mels; ++m) {
            for (std::size_t t = 0; t < frames; ++t) x[t * n_mels + m] = features[m * frames + t];
        }
        Matrix h = conv(conv(x, n_mels, frames, 1, "encoder/conv1"), d, frames, 2, "encoder/conv2");
        const std::size_t time = frames / 2;
        const Matrix& pos = var("encoder/position_encodings/encodings");
        for (std::size_t i = 0; i < time * d; ++i) h[i] += pos[i];
        for (std::size_t l = 0; l < layers; ++l) {
            const std::string s = "encoder/layer_" + std::to_string(l);
            const Matrix qkv = linear(layer_norm(h, time, s + "/self_attention/layer_norm"), time, s + "/self_attention/linear_0");
            const Matrix ctx = attention(qkv, time, 3 * d, 0, qkv, qkv, time, 3 * d, d, 2 * d, d, heads, 0, false);
            const Matrix out = linear(ctx, time, s + "/self_attention/linear_1");
            for (std::size_t i = 0; i < h.size(); ++i) h[i] += out[i];
            Matrix inner = linear(layer_norm(h, time, s + "/ffn/layer_norm"), time, s + "/ffn/linear_0");
            for (double& v : inner) v = gelu(v);
            const Matrix ffn = linear(inner, time, s + "/ffn/linear_1");
            for (std::size_t i = 0; i < h.size(); ++i) h[i] += ffn[i];
        }
        return layer_norm(h, time, "encoder/layer_norm");
    }

    // Logits at every position of `tokens` (causal), [tokens, vocab].
    Matrix decode(const std::vector<std::int32_t>& tokens, const Matrix& memory, std::size_t d, std::size_t layers,
                  std::size_t heads) {
        const std::size_t n = tokens.size();
        const std::size_t time = memory.size() / d;
        const Matrix& emb = var("decoder/embeddings/weight");
        const Matrix& pos = var("decoder/position_encodings/encodings");
        Matrix x(n * d);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t c = 0; c < d; ++c) x[i * d + c] = emb[static_cast<std::size_t>(tokens[i]) * d + c] + pos[i * d + c];
        }
        for (std::size_t l = 0; l < layers; ++l) {
            const std::string s = "decoder/layer_" + std::to_string(l);
            const Matrix qkv = linear(layer_norm(x, n, s + "/self_attention/layer_norm"), n, s + "/self_attention/linear_0");
            Matrix out = linear(attention(qkv, n, 3 * d, 0, qkv, qkv, n, 3 * d, d, 2 * d, d, heads, 0, true), n,
                                s + "/self_attention/linear_1");
            for (std::size_t i = 0; i < x.size(); ++i) x[i] += out[i];
            const Matrix q = linear(layer_norm(x, n, s + "/attention/layer_norm"), n, s + "/attention/linear_0");
            const Matrix kv = linear(memory, time, s + "/attention/linear_1");
            out = linear(attention(q, n, d, 0, kv, kv, time, 2 * d, 0, d, d, heads, 0, false), n, s + "/attention/linear_2");
            for (std::size_t i = 0; i < x.size(); ++i) x[i] += out[i];
            Matrix inner = linear(layer_norm(x, n, s + "/ffn/layer_norm"), n, s + "/ffn/linear_0");
            for (double& v : inner) v = gelu(v);
            out = linear(inner, n, s + "/ffn/linear_1");
            for (std::size_t i = 0; i < x.size(); ++i) x[i] += out[i];
        }
        const Matrix hidden = layer_norm(x, n, "decoder/layer_norm");
        const std::size_t vocab = emb.size() / d;
        Matrix logits(n * vocab);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t v = 0; v < vocab; ++v) {
                double acc = 0;
                for (std::size_t c = 0; c < d; ++c) acc += hidden[i * d + c] * emb[v * d + c];
                logits[i * vocab + v] = acc;
            }
        }
        return logits;
    }

private:
    const ModelFile& file_;
    std::map<std::string, Matrix> cache_;
};

// Relative L2 distance |a - b| / |b|.
double relative_error(const float* a, const double* b, std::size_t n) {
    double num = 0, den = 0;
    for (std::size_t i = 0; i < n; ++i) {
        num += (a[i] - b[i]) * (a[i] - b[i]);
        den += b[i] * b[i];
    }
    return std::sqrt(num / std::max(den, 1e-300));
}

using primitives::InstructionSet;

struct RuntimeCase {
    std::string storage;  // how the model file stores its weights
    WeightType compute;
    primitives::InstructionSet level;
    double tolerance;     // relative L2 error allowed against the double reference
    int frames = 3000;    // feature frames encoded (fewer: a window encoded only as far as its audio goes)
};

std::string case_name(const testing::TestParamInfo<RuntimeCase>& info) {
    return info.param.storage + (info.param.compute == WeightType::int8 ? "_int8" : "_float32") +
           "_" + [&] {
               std::string name = primitives::instruction_set_name(info.param.level);
               std::replace(name.begin(), name.end(), '-', '_');
               return name;
           }() + (info.param.frames == 3000 ? "" : "_" + std::to_string(info.param.frames) + "_frames");
}

class RuntimeVsReference : public testing::TestWithParam<RuntimeCase> {
protected:
    void SetUp() override {
        if (primitives::use_instruction_set(GetParam().level) != GetParam().level) {
            GTEST_SKIP() << "this CPU has no " << primitives::instruction_set_name(GetParam().level);
        }
    }
    void TearDown() override { primitives::use_instruction_set(primitives::best_instruction_set()); }
};

TEST_P(RuntimeVsReference, EncoderAndDecoderMatch) {
    const RuntimeCase& c = GetParam();
    const WhisperModelFolder folder = read_whisper_folder(test::test_model({.size = "micro", .storage = c.storage, .seed = 5}));
    const WhisperDims& dims = folder.dims;
    const auto d = static_cast<std::size_t>(dims.d_model);
    const auto mels = static_cast<std::size_t>(dims.n_mels);

    std::mt19937 rng(3);
    std::normal_distribution<float> dist(0.0f, 0.5f);
    const auto frames = static_cast<std::size_t>(c.frames);
    std::vector<float> features(mels * frames);
    for (float& v : features) v = dist(rng);

    const WhisperEncoder encoder(folder.model, dims, c.compute, 1e-5f);
    const WhisperDecoder decoder(folder.model, dims, c.compute, 1e-5f);
    EncoderState enc_state;
    StorageView memory;
    encoder(StorageView::view(features.data(), {dims.n_mels, c.frames}, DType::float32), memory, enc_state);

    Reference ref(folder.model);
    const Matrix ref_memory = ref.encode(features, mels, d, static_cast<std::size_t>(dims.encoder_layers),
                                         static_cast<std::size_t>(dims.encoder_heads));
    ASSERT_EQ(memory.size(), static_cast<std::int64_t>(ref_memory.size()));
    EXPECT_LT(relative_error(memory.data<float>(), ref_memory.data(), ref_memory.size()), c.tolerance);

    // The decoder sees the reference memory, so its own error is measured alone.
    std::vector<float> ref_memory_f(ref_memory.begin(), ref_memory.end());
    const StorageView memory_view =
        StorageView::view(ref_memory_f.data(), {static_cast<std::int64_t>(ref_memory.size() / d), dims.d_model}, DType::float32);
    const SpecialTokens& s = folder.special;
    const std::vector<std::int32_t> tokens = {s.sot, *s.language_id("en"), s.transcribe, s.timestamp_begin, 1000, 2000};
    const Matrix ref_logits = ref.decode(tokens, ref_memory, d, static_cast<std::size_t>(dims.decoder_layers),
                                         static_cast<std::size_t>(dims.decoder_heads));
    const auto vocab = static_cast<std::size_t>(dims.vocab_size);

    DecoderState state;
    StorageView logits;
    decoder.start(state, memory_view, 2);
    // Prompt in one pass (logits of its first row), then single steps for two sequences.
    decoder.prefill(state, std::span(tokens).first(4), 0, logits);
    EXPECT_LT(relative_error(logits.data<float>(), ref_logits.data(), vocab), c.tolerance);
    decoder.replicate_first(state);
    const std::vector<std::int32_t> step1 = {tokens[4], 3000};
    decoder.step(state, step1, logits);
    EXPECT_LT(relative_error(logits.data<float>(), ref_logits.data() + 4 * vocab, vocab), c.tolerance);
    // Sequence 1 diverged; reordering makes both continue from sequence 0.
    const std::vector<int> parents = {0, 0};
    decoder.reorder(state, parents);
    const std::vector<std::int32_t> step2 = {tokens[5], tokens[5]};
    decoder.step(state, step2, logits);
    EXPECT_LT(relative_error(logits.data<float>(), ref_logits.data() + 5 * vocab, vocab), c.tolerance);
    EXPECT_LT(relative_error(logits.data<float>() + vocab, ref_logits.data() + 5 * vocab, vocab), c.tolerance);

    // Starting again over the same encoder output keeps the projected keys/values.
    decoder.start(state, memory_view, 1, /*reuse_memory=*/true);
    decoder.prefill(state, std::span(tokens).first(4), 0, logits);
    EXPECT_LT(relative_error(logits.data<float>(), ref_logits.data(), vocab), c.tolerance);
}

// float32 compute reproduces the reference to rounding (measured 5e-7); int8
// compute carries the quantisation error of weights and activations (measured
// 1-1.6 % on the micro model).
INSTANTIATE_TEST_SUITE_P(
    Storages, RuntimeVsReference,
    testing::Values(RuntimeCase{"float32", WeightType::float32, InstructionSet::avx512, 1e-5},
                    RuntimeCase{"float32", WeightType::float32, InstructionSet::avx2, 1e-5},
                    RuntimeCase{"float32", WeightType::float32, InstructionSet::portable, 1e-5},
                    RuntimeCase{"float16", WeightType::float32, InstructionSet::avx512, 1e-5},
                    RuntimeCase{"float16", WeightType::float32, InstructionSet::avx2, 1e-5},
                    RuntimeCase{"int8", WeightType::float32, InstructionSet::avx512, 1e-5},
                    RuntimeCase{"float32", WeightType::int8, InstructionSet::avx512, 0.03},
                    RuntimeCase{"float32", WeightType::int8, InstructionSet::avx_vnni, 0.03},
                    RuntimeCase{"float32", WeightType::int8, InstructionSet::avx2, 0.03},
                    RuntimeCase{"float32", WeightType::int8, InstructionSet::portable, 0.03},
                    RuntimeCase{"int8", WeightType::int8, InstructionSet::avx512, 0.03},
                    RuntimeCase{"int8", WeightType::int8, InstructionSet::avx2, 0.03},
                    RuntimeCase{"float32", WeightType::float32, InstructionSet::avx512, 1e-5, 600},
                    RuntimeCase{"float32", WeightType::int8, InstructionSet::avx2, 0.03, 600}),
    case_name);

TEST(WhisperNetworks, RejectMisshapenInput) {
    const WhisperModelFolder folder = read_whisper_folder(test::test_model({.size = "micro", .seed = 5}));
    const WhisperEncoder encoder(folder.model, folder.dims, WeightType::float32, 1e-5f);
    const WhisperDecoder decoder(folder.model, folder.dims, WeightType::float32, 1e-5f);
    EncoderState state;
    StorageView out;
    std::vector<float> odd(static_cast<std::size_t>(folder.dims.n_mels) * 2999);
    EXPECT_THROW(encoder(StorageView::view(odd.data(), {folder.dims.n_mels, 2999}, DType::float32), out, state), Error);
    std::vector<float> memory(static_cast<std::size_t>(folder.dims.d_model) * 10, 0.1f);
    DecoderState dstate;
    decoder.start(dstate, StorageView::view(memory.data(), {10, folder.dims.d_model}, DType::float32), 1);
    StorageView logits;
    const std::vector<std::int32_t> bad = {static_cast<std::int32_t>(folder.dims.vocab_size)};
    EXPECT_THROW(decoder.step(dstate, bad, logits), Error);
    const std::vector<std::int32_t> too_long(449, folder.special.sot);
    EXPECT_THROW(decoder.prefill(dstate, too_long, -1, logits), Error);
}

}  // namespace
}  // namespace loquanta::asr
