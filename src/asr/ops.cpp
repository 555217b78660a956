#include "asr/ops.hpp"

#include "asr/primitives.hpp"

#include <cstring>
#include <string>

namespace loquanta::asr::ops {

void expect_rank(const char* op, const char* what, const StorageView& x, std::size_t rank) {
    if (x.rank() != rank) {
        throw Error(std::string(op) + ": " + what + " has shape " + shape_string(x.shape()) + ", expected rank " +
                    std::to_string(rank));
    }
}

void expect_dim(const char* op, const char* what, const StorageView& x, int index, std::int64_t expected) {
    if (x.dim(index) != expected) {
        throw Error(std::string(op) + ": " + what + " has shape " + shape_string(x.shape()) + ", expected dimension " +
                    std::to_string(index) + " to be " + std::to_string(expected));
    }
}

Gemm::Gemm(float alpha, float beta, bool trans_b) : alpha_(alpha), beta_(beta), trans_b_(trans_b) {}

void Gemm::operator()(const StorageView& a, const StorageView& b, StorageView& c) const {
    expect_rank("Gemm", "a", a, 2);
    expect_rank("Gemm", "b", b, 2);
    const std::int64_t m = a.dim(0);
    const std::int64_t k = a.dim(1);
    const std::int64_t n = trans_b_ ? b.dim(0) : b.dim(1);
    expect_dim("Gemm", "b", b, trans_b_ ? 1 : 0, k);
    if (beta_ != 0.0f) {
        expect_rank("Gemm", "c", c, 2);
        expect_dim("Gemm", "c", c, 0, m);
        expect_dim("Gemm", "c", c, 1, n);
    } else {
        c.resize({m, n});
    }
    primitives::sgemm(false, trans_b_, m, n, k, alpha_, a.data<float>(), k, b.data<float>(), b.dim(1), beta_,
                      c.data<float>(), n);
}

void QuantizeRows::operator()(const StorageView& x, StorageView& q, StorageView& scales) const {
    expect_rank("QuantizeRows", "x", x, 2);
    const std::int64_t rows = x.dim(0);
    const std::int64_t cols = x.dim(1);
    q.resize({rows, cols}, DType::uint8);
    scales.resize({rows}, DType::float32);
    primitives::quantize_rows_u8_shifted(x.data<float>(), rows, cols, cols, q.data<std::uint8_t>(),
                                         scales.data<float>());
}

void GemmInt8::operator()(const StorageView& q, const StorageView& weight, const StorageView& compensation,
                          StorageView& acc) const {
    expect_rank("GemmInt8", "input", q, 2);
    expect_rank("GemmInt8", "weight", weight, 2);
    const std::int64_t m = q.dim(0);
    const std::int64_t k = q.dim(1);
    const std::int64_t n = weight.dim(0);
    expect_dim("GemmInt8", "weight", weight, 1, k);
    expect_dim("GemmInt8", "compensation", compensation, 0, n);
    acc.resize({m, n}, DType::int32);
    primitives::gemm_u8s8s32(m, n, k, q.data<std::uint8_t>(), k, weight.data<std::int8_t>(), k,
                             acc.data<std::int32_t>(), n, compensation.data<std::int32_t>());
}

primitives::Epilogue epilogue_of(std::optional<GeluKind> activation) {
    if (!activation) return primitives::Epilogue::none;
    return *activation == GeluKind::exact ? primitives::Epilogue::gelu : primitives::Epilogue::gelu_tanh;
}

DequantizeRows::DequantizeRows(std::optional<GeluKind> activation) : activation_(activation) {}

void DequantizeRows::operator()(const StorageView& acc, const StorageView& row_scales, const StorageView& col_scales,
                                const StorageView* bias, StorageView& y) const {
    expect_rank("DequantizeRows", "acc", acc, 2);
    const std::int64_t rows = acc.dim(0);
    const std::int64_t cols = acc.dim(1);
    expect_dim("DequantizeRows", "row_scales", row_scales, 0, rows);
    expect_dim("DequantizeRows", "col_scales", col_scales, 0, cols);
    if (bias) expect_dim("DequantizeRows", "bias", *bias, 0, cols);
    y.resize({rows, cols}, DType::float32);
    primitives::dequantize_s32(acc.data<std::int32_t>(), rows, cols, row_scales.data<float>(),
                               col_scales.data<float>(), bias ? bias->data<float>() : nullptr, y.data<float>(), cols,
                               epilogue_of(activation_));
}

LayerNorm::LayerNorm(float epsilon) : epsilon_(epsilon) {}

void LayerNorm::operator()(const StorageView& gamma, const StorageView& beta, const StorageView& x,
                           StorageView& y) const {
    expect_rank("LayerNorm", "x", x, 2);
    const std::int64_t cols = x.dim(1);
    expect_dim("LayerNorm", "gamma", gamma, 0, cols);
    expect_dim("LayerNorm", "beta", beta, 0, cols);
    y.resize({x.dim(0), cols});
    primitives::layer_norm(x.data<float>(), x.dim(0), cols, gamma.data<float>(), beta.data<float>(), epsilon_,
                           y.data<float>());
}

Gelu::Gelu(GeluKind kind) : kind_(kind) {}

void Gelu::operator()(StorageView& x) const {
    if (kind_ == GeluKind::exact) {
        primitives::gelu(x.data<float>(), static_cast<std::size_t>(x.size()));
    } else {
        primitives::gelu_tanh(x.data<float>(), static_cast<std::size_t>(x.size()));
    }
}

void Gelu::operator()(const StorageView& x, StorageView& y) const {
    y.resize(x.shape(), DType::float32);
    std::memcpy(y.data<float>(), x.data<float>(), x.byte_size());
    (*this)(y);
}

void AddBias::operator()(const StorageView& bias, StorageView& x) const {
    expect_rank("AddBias", "x", x, 2);
    expect_dim("AddBias", "bias", bias, 0, x.dim(1));
    primitives::add_bias(x.data<float>(), x.dim(0), x.dim(1), x.dim(1), bias.data<float>());
}

void Add::operator()(const StorageView& x, StorageView& y) const {
    if (x.shape() != y.shape()) {
        throw Error("Add: shapes " + shape_string(x.shape()) + " and " + shape_string(y.shape()) + " differ");
    }
    primitives::add(y.data<float>(), x.data<float>(), static_cast<std::size_t>(x.size()));
}

Conv1D::Conv1D(int stride) : stride_(stride) {
    if (stride <= 0) throw Error("Conv1D: stride must be positive, got " + std::to_string(stride));
}

int Conv1D::output_length(std::int64_t input_length) const {
    return static_cast<int>((input_length + 2 - 3) / stride_ + 1);
}

void Conv1D::operator()(const StorageView& x_padded, const StorageView& taps, const StorageView& bias,
                        StorageView& y) const {
    expect_rank("Conv1D", "input", x_padded, 2);
    expect_rank("Conv1D", "weight", taps, 3);
    expect_dim("Conv1D", "weight", taps, 0, 3);
    const std::int64_t in = x_padded.dim(1);
    const std::int64_t out = taps.dim(1);
    expect_dim("Conv1D", "weight", taps, 2, in);
    expect_dim("Conv1D", "bias", bias, 0, out);
    const std::int64_t time = x_padded.dim(0) - 2;
    if (time <= 0) throw Error("Conv1D: input " + shape_string(x_padded.shape()) + " has no frames");
    const std::int64_t t_out = output_length(time);
    y.resize({t_out, out});
    const float* x = x_padded.data<float>();
    const float* w = taps.data<float>();
    float* yp = y.data<float>();
    for (int k = 0; k < 3; ++k) {
        // Rows t * stride + k of the padded input are the inputs at time t * stride + k - 1.
        primitives::sgemm(false, true, t_out, out, in, 1.0f, x + k * in, stride_ * in, w + k * out * in, in,
                          k == 0 ? 0.0f : 1.0f, yp, out);
    }
    primitives::add_bias(yp, t_out, out, out, bias.data<float>());
}

}  // namespace loquanta::asr::ops
