#include "asr/primitives.hpp"

#include "asr/error.hpp"
#include "asr/kernels.hpp"

#include <oneapi/dnnl/dnnl.h>
#include <omp.h>

#include <string>
#include <thread>

namespace loquanta::asr::primitives {

namespace {

bool detect_avx512() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512vnni");
}

const bool kCpuHasAvx512 = detect_avx512();
bool kAvx512 = kCpuHasAvx512;

void check(dnnl_status_t status, const char* op, std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k) {
    if (status != dnnl_success) {
        throw Error(std::string(op) + " failed (oneDNN status " + std::to_string(static_cast<int>(status)) +
                    ") for m=" + std::to_string(m) + " n=" + std::to_string(n) + " k=" + std::to_string(k));
    }
}

}  // namespace

void set_num_threads(int threads) { omp_set_num_threads(threads > 0 ? threads : hardware_threads()); }

int max_threads() { return omp_get_max_threads(); }

int hardware_threads() {
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<int>(n) : 1;
}

bool has_avx512() { return kAvx512; }

void use_avx512(bool enabled) { kAvx512 = enabled && kCpuHasAvx512; }

void sgemm(bool trans_a, bool trans_b, std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k, float alpha,
           const float* a, std::ptrdiff_t lda, const float* b, std::ptrdiff_t ldb, float beta, float* c,
           std::ptrdiff_t ldc) {
    if (m == 0 || n == 0) return;
    check(dnnl_sgemm(trans_a ? 'T' : 'N', trans_b ? 'T' : 'N', m, n, k, alpha, a, lda, b, ldb, beta, c, ldc), "sgemm",
          m, n, k);
}

void gemm_u8s8s32(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k, const std::uint8_t* a, std::ptrdiff_t lda,
                  const std::int8_t* b, std::ptrdiff_t ldb, std::int32_t* c, std::ptrdiff_t ldc,
                  const std::int32_t* col_offsets) {
    if (m == 0 || n == 0) return;
    if (m <= 8) {
        // Decoder steps: one pass over the weights serves every row.
        if (kAvx512) {
            kernels::avx512::gemv_u8s8(m, n, k, a, lda, b, col_offsets, c, ldc);
        } else {
            kernels::portable::gemv_u8s8(m, n, k, a, lda, b, col_offsets, c, ldc);
        }
        return;
    }
    // 'R': one offset per column of C, added to every row.
    check(dnnl_gemm_u8s8s32('N', 'T', 'R', m, n, k, 1.0f, a, lda, 0, b, ldb, 0, 0.0f, c, ldc, col_offsets),
          "gemm_u8s8s32", m, n, k);
}

void gemv_f32(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k, const float* x, std::ptrdiff_t ldx,
              const float* w, const float* bias, float* y, std::ptrdiff_t ldy) {
    if (kAvx512) {
        kernels::avx512::gemv_f32(m, n, k, x, ldx, w, bias, y, ldy);
    } else {
        kernels::portable::gemv_f32(m, n, k, x, ldx, w, bias, y, ldy);
    }
}

#define LOQUANTA_DISPATCH(call) (kAvx512 ? kernels::avx512::call : kernels::portable::call)

void quantize_rows_u8_shifted(const float* x, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t ldx,
                              std::uint8_t* q, float* scales) {
    LOQUANTA_DISPATCH(quantize_rows_u8_shifted(x, rows, cols, ldx, q, scales));
}

void dequantize_s32(const std::int32_t* acc, std::ptrdiff_t rows, std::ptrdiff_t cols, const float* row_scales,
                    const float* col_scales, const float* bias, float* y, std::ptrdiff_t ldy, Epilogue epilogue) {
    LOQUANTA_DISPATCH(
        dequantize_s32(acc, rows, cols, row_scales, col_scales, bias, y, ldy, static_cast<int>(epilogue)));
}

void add_bias(float* x, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t ldx, const float* bias,
              Epilogue epilogue) {
    LOQUANTA_DISPATCH(add_bias(x, rows, cols, ldx, bias, static_cast<int>(epilogue)));
}

void add(float* y, const float* x, std::size_t n) { LOQUANTA_DISPATCH(add(y, x, n)); }

void gelu(float* x, std::size_t n) { LOQUANTA_DISPATCH(gelu(x, n)); }

void gelu_tanh(float* x, std::size_t n) { LOQUANTA_DISPATCH(gelu_tanh(x, n)); }

void layer_norm(const float* x, std::ptrdiff_t rows, std::ptrdiff_t cols, const float* gamma, const float* beta,
                float epsilon, float* y) {
    LOQUANTA_DISPATCH(layer_norm(x, rows, cols, gamma, beta, epsilon, y));
}

void softmax_rows(float* x, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t ld, const int* valid) {
    LOQUANTA_DISPATCH(softmax_rows(x, rows, cols, ld, valid));
}

float log_softmax(float* x, std::size_t n) { return LOQUANTA_DISPATCH(log_softmax(x, n)); }

float dot(const float* a, const float* b, std::size_t n) { return LOQUANTA_DISPATCH(dot(a, b, n)); }

void axpy(float alpha, const float* x, float* y, std::size_t n) { LOQUANTA_DISPATCH(axpy(alpha, x, y, n)); }

void weighted_row_sum(const float* weights, const float* rows, std::ptrdiff_t n, std::ptrdiff_t k, float* out) {
    LOQUANTA_DISPATCH(weighted_row_sum(weights, rows, n, k, out));
}

#undef LOQUANTA_DISPATCH

std::size_t argmax(const float* x, std::size_t n) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
        if (x[i] > x[best]) best = i;
    }
    return best;
}

}  // namespace loquanta::asr::primitives
