// The int8 step products with AVX-VNNI (vpdpbusd on 256-bit registers). This
// file is compiled with AVX2 and AVX-VNNI flags; primitives.cpp calls it only
// after checking the CPU.

#include "asr/kernels.hpp"
#include "asr/kernels_avx2_int8.hpp"

#include <immintrin.h>

namespace loquanta::asr::kernels::avx_vnni {

namespace {

// acc += the four-byte dot products of x (unsigned) and w (signed), lane by lane.
struct VnniDot {
    using Input = __m256i;
    static constexpr bool kWideBeam = true;
    static constexpr int kWidenEvery = 1 << 30;
    static Input prepare(__m256i x) { return x; }
    static void correct(__m256i&, __m256i) {}
    static __m256i widen(__m256i) { return _mm256_setzero_si256(); }
    static void add(__m256i& acc, Input x, __m256i w) { acc = _mm256_dpbusd_avx_epi32(acc, x, w); }
};

}  // namespace

void gemv_u8s8(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k, const std::uint8_t* x, std::ptrdiff_t ldx,
               const std::int8_t* w, const std::int32_t* col_offsets, std::int32_t* y, std::ptrdiff_t ldy) {
    int8_gemv<VnniDot>(m, n, k, x, ldx, w, col_offsets, y, ldy);
}

void gemv_u8s8_dequantize(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k, const std::uint8_t* x,
                          std::ptrdiff_t ldx, const std::int8_t* w, const std::int32_t* col_offsets,
                          std::int32_t* acc, const float* row_scales, const float* col_scales, const float* bias,
                          float* y, std::ptrdiff_t ldy, int epilogue) {
    int8_gemv_dequantize<VnniDot>(m, n, k, x, ldx, w, col_offsets, acc, row_scales, col_scales, bias, y, ldy,
                                  epilogue);
}

}  // namespace loquanta::asr::kernels::avx_vnni
