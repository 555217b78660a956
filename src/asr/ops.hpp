#pragma once
// Operators on StorageView: each takes its settings in the constructor and
// runs as operator()(inputs..., output&) const, sizing its output (which
// reuses the output's buffer when it is large enough, so repeated calls with
// the same shapes do not allocate). Shape errors name the op and the shapes.
// Activations are 2-D [rows, features], row-major, float32.

#include "asr/primitives.hpp"
#include "asr/storage.hpp"

#include <cstdint>
#include <optional>

namespace loquanta::asr::ops {

// c = alpha * a · op(b) + beta * c. a is [m, k]; b is [n, k] when trans_b, else [k, n].
class Gemm {
public:
    explicit Gemm(float alpha = 1.0f, float beta = 0.0f, bool trans_b = true);
    void operator()(const StorageView& a, const StorageView& b, StorageView& c) const;

private:
    float alpha_;
    float beta_;
    bool trans_b_;
};

// Dynamic per-row quantisation of float activations to uint8 (+128 shift) with one scale per row.
class QuantizeRows {
public:
    void operator()(const StorageView& x, StorageView& q, StorageView& scales) const;
};

// int32 product of quantised activations [m, k] and int8 weights [n, k], with
// the per-column compensation for the activations' shift.
class GemmInt8 {
public:
    void operator()(const StorageView& q, const StorageView& weight, const StorageView& compensation,
                    StorageView& acc) const;
};

enum class GeluKind { exact, tanh };

// The products' epilogue for an optional activation.
primitives::Epilogue epilogue_of(std::optional<GeluKind> activation);

// y = act(acc / (row_scale * col_scale) + bias), the activation optional.
class DequantizeRows {
public:
    explicit DequantizeRows(std::optional<GeluKind> activation = std::nullopt);
    void operator()(const StorageView& acc, const StorageView& row_scales, const StorageView& col_scales,
                    const StorageView* bias, StorageView& y) const;

private:
    std::optional<GeluKind> activation_;
};

class LayerNorm {
public:
    explicit LayerNorm(float epsilon = 1e-5f);
    void operator()(const StorageView& gamma, const StorageView& beta, const StorageView& x, StorageView& y) const;

private:
    float epsilon_;
};

class Gelu {
public:
    explicit Gelu(GeluKind kind = GeluKind::exact);
    void operator()(StorageView& x) const;  // in place
    void operator()(const StorageView& x, StorageView& y) const;
    GeluKind kind() const { return kind_; }

private:
    GeluKind kind_;
};

class AddBias {
public:
    void operator()(const StorageView& bias, StorageView& x) const;  // x[r, :] += bias
};

class Add {
public:
    void operator()(const StorageView& x, StorageView& y) const;  // y += x
};

// 1-D convolution over time-major input [time, in_channels] with kernel 3 and
// padding 1: y[t] = sum_k x[t * stride + k - 1] · W_k^T + bias, W_k [out, in].
// The taps are stored split ([3, out, in]) so every tap is one GEMM on a
// shifted view of the zero-padded input; no im2col copy is needed.
class Conv1D {
public:
    explicit Conv1D(int stride);
    // `taps` [3, out, in]; `x_padded` [time + 2, in] with zero first and last rows.
    void operator()(const StorageView& x_padded, const StorageView& taps, const StorageView& bias,
                    StorageView& y) const;
    int output_length(std::int64_t input_length) const;

private:
    int stride_;
};

// Checks, shared by ops and layers: throws Error naming the op and the shapes.
void expect_rank(const char* op, const char* what, const StorageView& x, std::size_t rank);
void expect_dim(const char* op, const char* what, const StorageView& x, int index, std::int64_t expected);

}  // namespace loquanta::asr::ops
