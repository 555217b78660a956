// Plain-loop kernels: the reference for the vectorised set and the path on
// CPUs without AVX-512.

#include "asr/kernels.hpp"
#include "asr/storage.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace loquanta::asr::kernels::portable {

namespace {

void apply_epilogue(float* x, std::ptrdiff_t n, int epilogue) {
    if (epilogue == 1) gelu(x, static_cast<std::size_t>(n));
    if (epilogue == 2) gelu_tanh(x, static_cast<std::size_t>(n));
}

}  // namespace

void gemv_f32(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k, const float* x, std::ptrdiff_t ldx,
              const float* w, const float* bias, float* y, std::ptrdiff_t ldy, int epilogue) {
    for_ranges(n, n * k * 4 >= kParallelWeightBytes, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        for (std::ptrdiff_t j = begin; j < end; ++j) {
            const float* wj = w + j * k;
            for (std::ptrdiff_t r = 0; r < m; ++r) {
                const float* xr = x + r * ldx;
                float acc = 0.0f;
                for (std::ptrdiff_t i = 0; i < k; ++i) acc += xr[i] * wj[i];
                y[r * ldy + j] = acc + (bias ? bias[j] : 0.0f);
            }
        }
        for (std::ptrdiff_t r = 0; r < m; ++r) apply_epilogue(y + r * ldy + begin, end - begin, epilogue);
    });
}

void gemv_u8s8(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k, const std::uint8_t* x, std::ptrdiff_t ldx,
               const std::int8_t* w, const std::int32_t* col_offsets, std::int32_t* y, std::ptrdiff_t ldy) {
    for_ranges(n, n * k >= kParallelWeightBytes, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        for (std::ptrdiff_t j = begin; j < end; ++j) {
            const std::int8_t* wj = w + j * k;
            for (std::ptrdiff_t r = 0; r < m; ++r) {
                const std::uint8_t* xr = x + r * ldx;
                std::int32_t acc = 0;
                for (std::ptrdiff_t i = 0; i < k; ++i) acc += static_cast<std::int32_t>(xr[i]) * wj[i];
                y[r * ldy + j] = acc + col_offsets[j];
            }
        }
    });
}

void quantize_rows_s8(const float* w, std::ptrdiff_t rows, std::ptrdiff_t cols, std::int8_t* q, float* scales) {
    for_ranges(rows, rows * cols >= (1 << 16), [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        for (std::ptrdiff_t r = begin; r < end; ++r) {
            const float* row = w + r * cols;
            float amax = 0.f;
            for (std::ptrdiff_t c = 0; c < cols; ++c) amax = std::max(amax, std::abs(row[c]));
            const float s = amax == 0.f ? 1.f : 127.f / amax;
            scales[r] = s;
            for (std::ptrdiff_t c = 0; c < cols; ++c) {
                // nearbyint rounds half to even in the default rounding mode.
                const float v = std::nearbyint(row[c] * s);
                q[r * cols + c] = static_cast<std::int8_t>(std::clamp(v, -127.f, 127.f));
            }
        }
    });
}

void row_sums_s8(const std::int8_t* w, std::ptrdiff_t rows, std::ptrdiff_t cols, std::int32_t* sums) {
    for_ranges(rows, rows * cols >= (1 << 18), [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        for (std::ptrdiff_t r = begin; r < end; ++r) {
            std::int32_t sum = 0;
            for (std::ptrdiff_t c = 0; c < cols; ++c) sum += w[r * cols + c];
            sums[r] = sum;
        }
    });
}

void half_to_float(const std::uint16_t* h, std::size_t n, float* out) {
    for_ranges(static_cast<std::ptrdiff_t>(n), n >= (1 << 18), [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        for (std::ptrdiff_t i = begin; i < end; ++i) out[i] = asr::half_to_float(float16_t{h[i]});
    });
}

void quantize_rows_u8_shifted(const float* x, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t ldx,
                              std::uint8_t* q, float* scales) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        const float* xr = x + r * ldx;
        float amax = 0.0f;
        for (std::ptrdiff_t i = 0; i < cols; ++i) amax = std::max(amax, std::fabs(xr[i]));
        const float scale = amax != 0.0f ? 127.0f / amax : 1.0f;
        scales[r] = scale;
        std::uint8_t* qr = q + r * cols;
        for (std::ptrdiff_t i = 0; i < cols; ++i) {
            const float v = std::nearbyint(xr[i] * scale);  // current rounding mode: half to even
            qr[i] = static_cast<std::uint8_t>(static_cast<int>(v) + 128);
        }
    }
}

void dequantize_s32(const std::int32_t* acc, std::ptrdiff_t rows, std::ptrdiff_t cols, const float* row_scales,
                    const float* col_scales, const float* bias, float* y, std::ptrdiff_t ldy, int epilogue) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        for (std::ptrdiff_t c = 0; c < cols; ++c) {
            const float v = static_cast<float>(acc[r * cols + c]) / (row_scales[r] * col_scales[c]);
            y[r * ldy + c] = v + (bias ? bias[c] : 0.0f);
        }
        apply_epilogue(y + r * ldy, cols, epilogue);
    }
}

void add_bias(float* x, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t ldx, const float* bias,
              int epilogue) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        for (std::ptrdiff_t c = 0; c < cols; ++c) x[r * ldx + c] += bias[c];
        apply_epilogue(x + r * ldx, cols, epilogue);
    }
}

void add(float* y, const float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] += x[i];
}

void gelu(float* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) x[i] = 0.5f * x[i] * (1.0f + std::erf(x[i] * static_cast<float>(M_SQRT1_2)));
}

void gelu_tanh(float* x, std::size_t n) {
    const float c = std::sqrt(2.0f / static_cast<float>(M_PI));
    for (std::size_t i = 0; i < n; ++i) {
        const float v = x[i];
        x[i] = 0.5f * v * (1.0f + std::tanh(c * (v + 0.044715f * v * v * v)));
    }
}

void layer_norm(const float* x, std::ptrdiff_t rows, std::ptrdiff_t cols, const float* gamma, const float* beta,
                float epsilon, float* y) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        const float* xr = x + r * cols;
        float* yr = y + r * cols;
        float mean = 0.0f;
        for (std::ptrdiff_t i = 0; i < cols; ++i) mean += xr[i];
        mean /= static_cast<float>(cols);
        float var = 0.0f;
        for (std::ptrdiff_t i = 0; i < cols; ++i) var += (xr[i] - mean) * (xr[i] - mean);
        var /= static_cast<float>(cols);
        const float inv = 1.0f / std::sqrt(var + epsilon);
        for (std::ptrdiff_t i = 0; i < cols; ++i) yr[i] = (xr[i] - mean) * inv * gamma[i] + beta[i];
    }
}

void softmax_rows(float* x, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t ld, const int* valid) {
    for (std::ptrdiff_t r = 0; r < rows; ++r) {
        float* xr = x + r * ld;
        const std::ptrdiff_t n = valid ? std::clamp<std::ptrdiff_t>(valid[r], 0, cols) : cols;
        float mx = -std::numeric_limits<float>::infinity();
        for (std::ptrdiff_t i = 0; i < n; ++i) mx = std::max(mx, xr[i]);
        float sum = 0.0f;
        for (std::ptrdiff_t i = 0; i < n; ++i) {
            xr[i] = std::exp(xr[i] - mx);
            sum += xr[i];
        }
        const float inv = sum > 0.0f ? 1.0f / sum : 0.0f;
        for (std::ptrdiff_t i = 0; i < n; ++i) xr[i] *= inv;
        for (std::ptrdiff_t i = n; i < cols; ++i) xr[i] = 0.0f;
    }
}

std::size_t argmax(const float* x, std::size_t n) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (x[i] > x[best]) best = i;
    }
    return best;
}

bool has_nan(const float* x, std::size_t n) {
    return std::any_of(x, x + n, [](float v) { return std::isnan(v); });
}

float log_softmax(float* x, std::size_t n) {
    float mx = -std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < n; ++i) mx = std::max(mx, x[i]);
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i) sum += std::exp(x[i] - mx);
    const float lse = mx + std::log(sum);
    for (std::size_t i = 0; i < n; ++i) x[i] -= lse;
    return lse;
}

float dot(const float* a, const float* b, std::size_t n) {
    float acc = 0.0f;
    for (std::size_t i = 0; i < n; ++i) acc += a[i] * b[i];
    return acc;
}

void axpy(float alpha, const float* x, float* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) y[i] += alpha * x[i];
}

void weighted_row_sum(const float* weights, const float* rows, std::ptrdiff_t n, std::ptrdiff_t k, float* out) {
    std::fill(out, out + k, 0.0f);
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        for (std::ptrdiff_t i = 0; i < k; ++i) out[i] += weights[j] * rows[j * k + i];
    }
}

void weighted_row_sums(std::ptrdiff_t m, const float* weights, std::ptrdiff_t ldw, const float* rows, std::ptrdiff_t n,
                       std::ptrdiff_t k, float* out, std::ptrdiff_t ldo) {
    for (std::ptrdiff_t r = 0; r < m; ++r) weighted_row_sum(weights + r * ldw, rows, n, k, out + r * ldo);
}

void weighted_row_sum_gather(const float* weights, const float* base, std::ptrdiff_t slot_stride, const int* slots,
                             std::ptrdiff_t n, std::ptrdiff_t k, float* out) {
    std::fill(out, out + k, 0.0f);
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const float* row = base + slots[j] * slot_stride + j * k;
        for (std::ptrdiff_t i = 0; i < k; ++i) out[i] += weights[j] * row[i];
    }
}

void gemv_f32_gather(const float* x, const float* base, std::ptrdiff_t slot_stride, const int* slots, std::ptrdiff_t n,
                     std::ptrdiff_t k, float* y) {
    for (std::ptrdiff_t j = 0; j < n; ++j) {
        const float* row = base + slots[j] * slot_stride + j * k;
        float acc = 0.0f;
        for (std::ptrdiff_t i = 0; i < k; ++i) acc += x[i] * row[i];
        y[j] = acc + 0.0f;  // as gemv_f32 adds a missing bias
    }
}

}  // namespace loquanta::asr::kernels::portable
