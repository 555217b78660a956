#pragma once
// Layers of the Whisper network, built from the variables of a model file:
// linear (float32 or int8 weights), layer norm, feed-forward block and the
// attention arithmetic. Layers hold only weights and are immutable after
// loading, so one set serves concurrent calls; every call passes its own
// scratch (Workspace) and outputs.

#include "asr/model_file.hpp"
#include "asr/ops.hpp"
#include "asr/storage.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace loquanta::asr {

// How linear weights are held in memory.
enum class WeightType { float32, int8 };

// Scratch of one call chain: quantised activations and int32 accumulators.
struct Workspace {
    StorageView quantized{DType::uint8};
    StorageView row_scales;
    StorageView accumulators{DType::int32};
};

class Dense {
public:
    Dense() = default;
    // Reads "<scope>/weight" (and "<scope>/bias" when present). With int8 the
    // weight is quantised per row now unless the file already stores it so.
    Dense(const ModelFile& file, const std::string& scope, WeightType type);
    // A dense layer over given float weights [out, in] (bias may be empty).
    Dense(StorageView weight, StorageView bias, WeightType type, const std::string& name);

    // y [rows, out] = act(x [rows, in] · W^T + b); the activation is applied
    // while the output is produced, not in a pass of its own.
    void operator()(const StorageView& x, StorageView& y, Workspace& ws,
                    std::optional<ops::GeluKind> activation = std::nullopt) const;

    std::int64_t in_features() const { return weight_.dim(1); }
    std::int64_t out_features() const { return weight_.dim(0); }
    bool quantized() const { return weight_.dtype() == DType::int8; }
    const StorageView& weight() const { return weight_; }
    const StorageView& scale() const { return scale_; }  // per-row scales (int8 only)
    const std::string& name() const { return name_; }
    // Row `index` of the weight as float32 (for an embedding table).
    void row(std::int64_t index, float* out) const;

private:
    void set_quantized(StorageView q, StorageView scale);

    std::string name_;
    StorageView weight_;        // float32 or int8 [out, in]
    StorageView scale_;         // float32 [out] (int8 only)
    StorageView compensation_{DType::int32};  // -128 * sum_k q[n, k] (int8 only)
    StorageView bias_;          // float32 [out] or empty
    bool has_bias_ = false;
};

class LayerNormLayer {
public:
    LayerNormLayer() = default;
    LayerNormLayer(const ModelFile& file, const std::string& scope, float epsilon);
    void operator()(const StorageView& x, StorageView& y) const;

private:
    StorageView gamma_;
    StorageView beta_;
    ops::LayerNorm op_;
};

// Pre-norm feed-forward block: y = fc2(act(fc1(LN(x)))).
class FeedForward {
public:
    FeedForward() = default;
    FeedForward(const ModelFile& file, const std::string& scope, WeightType type, ops::GeluKind activation,
                float epsilon);
    // x += block(x); `h` and `inner` are scratch.
    void residual(StorageView& x, StorageView& h, StorageView& inner, StorageView& out, Workspace& ws) const;
    std::int64_t inner_features() const { return fc1_.out_features(); }

private:
    LayerNormLayer norm_;
    Dense fc1_;
    Dense fc2_;
    ops::Gelu activation_;
};

// Scaled dot-product attention, the arithmetic shared by the encoder and the
// decoder. Q rows are [rows, heads * head_dim] with row stride ldq; keys and
// values per head are [len, head_dim] blocks.
namespace attention {

// Query rows per task of `full`: its scores are [threads, kFullQueryBlock, time].
constexpr std::int64_t kFullQueryBlock = 256;

// Encoder self-attention over the fused projection qkv [time, 3 * d]:
// ctx [time, d]. `scores` and `keys_values` are scratch, grown as needed.
void full(const StorageView& qkv, int heads, StorageView& ctx, StorageView& scores, StorageView& keys_values);

// Attention of `rows` query rows against per-head key/value blocks laid out
// [heads, capacity, head_dim] (base pointers given per query row), using the
// first `lengths[r]` positions for row r. out [rows, heads * head_dim].
// `scores` holds one row of scores_stride >= max length + head_dim floats per
// thread; with rows * (length + head_dim) floats, rows that share their keys,
// values and length are computed together.
// With `slots`, a row r whose slots[r] is not null finds position p in the
// block slot_stride * slots[r][p] floats after its base pointer (caches that
// several sequences share without copies).
void cached(const float* q, std::int64_t ldq, std::int64_t rows, int heads, int head_dim,
            const float* const* keys, const float* const* values, std::int64_t capacity, const int* lengths,
            float* out, std::int64_t ldo, float* scores, std::int64_t scores_stride,
            const int* const* slots = nullptr, std::int64_t slot_stride = 0);

}  // namespace attention

}  // namespace loquanta::asr
