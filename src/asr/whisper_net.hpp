#pragma once
// The Whisper encoder and decoder networks. Weights are read once from a
// model file, converted to the compute type and kept immutable; every call
// works on a caller-owned state (scratch buffers, key/value caches), so one
// network serves several threads at once.

#include "asr/arena.hpp"
#include "asr/layers.hpp"
#include "asr/model_folder.hpp"
#include "asr/storage.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace loquanta::asr {

// Scratch of one encoder call chain (reused across windows). With an arena
// (owned by the caller, shared with a DecoderState) the buffers are lent from
// it on every call; without one the state owns them.
struct EncoderState {
    Arena* arena = nullptr;
    StorageView input_padded;   // [frames + 2, n_mels]
    StorageView conv1;          // [frames, d]
    StorageView conv1_padded;   // [frames + 2, d]
    StorageView h, qkv, ctx, proj, inner, scores, keys_values;
    Workspace ws;
};

class WhisperEncoder {
public:
    WhisperEncoder(const ModelFile& file, const WhisperDims& dims, WeightType type, float epsilon);

    // features [n_mels, frames] (frames = 2 * output positions, at most 3000)
    // -> output [frames / 2, d_model].
    void operator()(const StorageView& features, StorageView& output, EncoderState& state) const;

    std::int64_t d_model() const { return d_model_; }
    std::int64_t n_mels() const { return n_mels_; }

private:
    struct Layer {
        LayerNormLayer attn_norm;
        Dense qkv;
        Dense out;
        FeedForward ffn;
    };

    std::int64_t d_model_ = 0;
    std::int64_t n_mels_ = 0;
    int heads_ = 0;
    StorageView conv1_taps_;  // [3, d, n_mels]
    StorageView conv1_bias_;
    StorageView conv2_taps_;  // [3, d, d]
    StorageView conv2_bias_;
    StorageView positions_;   // [1500, d]
    std::vector<Layer> layers_;
    LayerNormLayer final_norm_;
};

// Per-window decoding state: self-attention caches for `batch` sequences that
// advance in lock step, and the cross-attention keys/values of one encoder output.
struct DecoderState {
    // Lends the cross-attention keys/values and their projection's scratch;
    // without one the state owns them. Shared with the EncoderState whose
    // output these keys/values come from.
    Arena* arena = nullptr;
    std::uint64_t memory_phase = 0;  // the arena phase the keys/values were lent in
    int batch = 0;
    int capacity = 0;         // positions the caches hold (the model's 448)
    int length = 0;           // positions filled so far
    std::int64_t memory_length = 0;  // encoder positions (1500)
    std::vector<StorageView> self_k, self_v;    // per layer [batch, heads, capacity, head_dim]
    std::vector<StorageView> cross_k, cross_v;  // per layer [heads, memory_length, head_dim]
    // Position p of sequence b is held in the caches of sequence slots[b * capacity + p]:
    // beam search reorders these, never the caches (each position is written once,
    // into the caches of the sequence that reached it).
    std::vector<int> slots, slots_next;
    // scratch
    StorageView x, h, qkv, q, ctx, out, inner, kv, scores, last_hidden;
    std::vector<const int*> row_slots;
    std::vector<const float*> key_ptrs, value_ptrs;
    std::vector<int> lengths;
    std::vector<int> row_batch, row_position;
    Workspace ws;
};

class WhisperDecoder {
public:
    WhisperDecoder(const ModelFile& file, const WhisperDims& dims, WeightType type, float epsilon);

    std::int64_t d_model() const { return d_model_; }
    std::int64_t vocab_size() const { return vocab_size_; }
    int max_positions() const { return static_cast<int>(positions_.dim(0)); }

    // Prepares `state` for `batch` sequences over this encoder output [T, d]:
    // computes the cross-attention keys/values and empties the caches. With
    // `reuse_memory` the keys/values already in `state` (from the same encoder
    // output) are kept, so re-decoding a window costs no projection.
    void start(DecoderState& state, const StorageView& encoder_output, int batch, bool reuse_memory = false) const;

    // Runs `tokens` of sequence 0 at positions length, length + 1, ... in one
    // causal pass (the prompt). When `logits_row` >= 0, writes the logits of
    // that row to `logits` [1, vocab].
    void prefill(DecoderState& state, std::span<const std::int32_t> tokens, int logits_row,
                 StorageView& logits) const;

    // One step: tokens[b] for every sequence b at position `length`;
    // logits [batch, vocab].
    void step(DecoderState& state, std::span<const std::int32_t> tokens, StorageView& logits) const;

    // Copies sequence 0's caches into every other sequence (after the prompt).
    void replicate_first(DecoderState& state) const;
    // Sequence b continues from sequence parents[b] (beam search reordering).
    void reorder(DecoderState& state, std::span<const int> parents) const;

private:
    struct Layer {
        LayerNormLayer self_norm;
        Dense self_qkv;
        Dense self_out;
        LayerNormLayer cross_norm;
        Dense cross_q;
        Dense cross_kv;
        Dense cross_out;
        FeedForward ffn;
    };

    // Runs rows (sequence row_batch[r] at position row_position[r]) through the
    // decoder; leaves the final normalised hidden states in state.x.
    void forward(DecoderState& state, std::span<const std::int32_t> tokens) const;

    std::int64_t d_model_ = 0;
    std::int64_t vocab_size_ = 0;
    int heads_ = 0;
    int head_dim_ = 0;
    float embedding_scale_ = 1.0f;
    Dense embeddings_;                 // [vocab, d]; also the output projection (tied weights)
    Dense projection_;                 // used only when the file does not tie them
    bool tied_projection_ = true;
    StorageView positions_;            // [448, d]
    std::vector<Layer> layers_;
    LayerNormLayer final_norm_;
};

}  // namespace loquanta::asr
