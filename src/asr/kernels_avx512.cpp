// AVX-512 kernels (with VNNI for the int8 products). This file is compiled
// with AVX-512 flags; primitives.cpp calls it only after checking the CPU.

#include "asr/kernels.hpp"
#include "asr/storage.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace loquanta::asr::kernels::avx512 {

namespace {

// Lanes still inside the row: all 16, the first `remaining`, or none when a
// block starts past the end (a shift by a negative count would be undefined).
inline __mmask16 tail_mask(std::ptrdiff_t remaining) {
    if (remaining <= 0) return 0;
    // With 5 values left the mask is (1 << 5) - 1 = 0x1F, the five lowest lanes. Counts of 16 and
    // more are split off because a shift by 32 or more would be undefined.
    return remaining >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << remaining) - 1u);
}

// exp(x) with a degree-6 polynomial after range reduction; relative error
// about 2 ulp. Inputs below the float range give exactly 0.
inline __m512 exp512(__m512 x) {
    const __m512 lo = _mm512_set1_ps(-87.33654f);
    const __m512 hi = _mm512_set1_ps(88.72283f);
    // Taken before the clamp below, which would hide the lanes that were under the limit.
    const __mmask16 underflow = _mm512_cmp_ps_mask(x, lo, _CMP_LT_OQ);
    x = _mm512_min_ps(_mm512_max_ps(x, lo), hi);
    // Write x as n * ln 2 + r with n the nearest integer, so that exp(x) = 2^n * exp(r) and r
    // stays small. For x = 1, n = 1 and r = 0.3069, which gives 2 * 1.3591 = 2.718.
    const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f)),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // ln 2 is subtracted in two parts, 0.693359375 - 0.00021219444. The first has few significant
    // bits, so its product with n is exact and r keeps its low bits; one rounded constant would
    // lose them for large n.
    __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), x);
    r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
    __m512 p = _mm512_set1_ps(1.9875691500e-4f);
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
    p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
    // The Horner chain so far covers the terms from r^2 upwards; this step multiplies by r^2 and
    // adds r, and the next adds the constant 1.
    p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r);
    p = _mm512_add_ps(p, _mm512_set1_ps(1.0f));
    // At the upper limit n is 128, and 2^128 is not a finite float. scalef applies the exponent to
    // p directly, so no such factor has to be built.
    const __m512 result = _mm512_scalef_ps(p, n);
    return _mm512_mask_blend_ps(underflow, result, _mm512_setzero_ps());
}

// erf(x), Abramowitz & Stegun 7.1.26 (absolute error below 1.5e-7).
inline __m512 erf512(__m512 x) {
    // erf is odd, so the approximation runs on |x| and the sign is put back at the end.
    const __m512 ax = _mm512_abs_ps(x);
    const __m512 t = _mm512_div_ps(_mm512_set1_ps(1.0f), _mm512_fmadd_ps(ax, _mm512_set1_ps(0.3275911f),
                                                                          _mm512_set1_ps(1.0f)));
    __m512 p = _mm512_set1_ps(1.061405429f);
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-1.453152027f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(1.421413741f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(-0.284496736f));
    p = _mm512_fmadd_ps(p, t, _mm512_set1_ps(0.254829592f));
    p = _mm512_mul_ps(p, t);
    const __m512 e = exp512(_mm512_sub_ps(_mm512_setzero_ps(), _mm512_mul_ps(ax, ax)));
    // p already includes the factor t, so this is 1 - (a1 t + ... + a5 t^5) * exp(-x^2). For large
    // |x| the exponential becomes 0 and the result exactly 1.
    const __m512 y = _mm512_fnmadd_ps(p, e, _mm512_set1_ps(1.0f));
    // Copy the sign of x onto y.
    const __m512i sign = _mm512_and_si512(_mm512_castps_si512(x), _mm512_set1_epi32(static_cast<int>(0x80000000u)));
    return _mm512_castsi512_ps(_mm512_or_si512(_mm512_castps_si512(y), sign));
}

inline __m512 tanh512(__m512 x) {
    // tanh(x) = 1 - 2 / (exp(2x) + 1), saturating cleanly at both ends.
    const __m512 e = exp512(_mm512_mul_ps(x, _mm512_set1_ps(2.0f)));
    // For x = 1, e is 7.389 and the result 1 - 2 / 8.389 = 0.7616. Far below zero e is 0 and the
    // result -1; far above, the clamp in exp512 keeps e finite, so the quotient vanishes and the
    // result is 1.
    return _mm512_sub_ps(_mm512_set1_ps(1.0f),
                         _mm512_div_ps(_mm512_set1_ps(2.0f), _mm512_add_ps(e, _mm512_set1_ps(1.0f))));
}

inline float hsum(__m512 v) { return _mm512_reduce_add_ps(v); }

// The four horizontal sums of a0..a3 at once: [sum a0, sum a1, sum a2, sum a3].
inline __m128 hsum4(__m512 a0, __m512 a1, __m512 a2, __m512 a3) {
    // Within each 128-bit lane this yields [a0[0]+a0[2], a1[0]+a1[2], a0[1]+a0[3], a1[1]+a1[3]]:
    // two partial sums per input, interleaved so that the 64-bit unpacks below can pair them.
    const __m512 t0 = _mm512_add_ps(_mm512_unpacklo_ps(a0, a1), _mm512_unpackhi_ps(a0, a1));
    const __m512 t1 = _mm512_add_ps(_mm512_unpacklo_ps(a2, a3), _mm512_unpackhi_ps(a2, a3));
    const __m512 u = _mm512_add_ps(_mm512_castpd_ps(_mm512_unpacklo_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t1))),
                                   _mm512_castpd_ps(_mm512_unpackhi_pd(_mm512_castps_pd(t0), _mm512_castps_pd(t1))));
    // Each 128-bit lane now holds partial sums of [a0, a1, a2, a3]; add the four lanes.
    const __m256 h = _mm256_add_ps(_mm512_castps512_ps256(u), _mm512_extractf32x8_ps(u, 1));
    return _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
}

// Same shuffle as hsum4 on 32-bit integers, where the order of the additions cannot change the
// result.
inline __m128i hsum4_epi32(__m512i a0, __m512i a1, __m512i a2, __m512i a3) {
    const __m512i t0 = _mm512_add_epi32(_mm512_unpacklo_epi32(a0, a1), _mm512_unpackhi_epi32(a0, a1));
    const __m512i t1 = _mm512_add_epi32(_mm512_unpacklo_epi32(a2, a3), _mm512_unpackhi_epi32(a2, a3));
    const __m512i u = _mm512_add_epi32(_mm512_unpacklo_epi64(t0, t1), _mm512_unpackhi_epi64(t0, t1));
    const __m256i h = _mm256_add_epi32(_mm512_castsi512_si256(u), _mm512_extracti64x4_epi64(u, 1));
    return _mm_add_epi32(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
}

// 0.5 * v * (1 + erf(v / sqrt(2))). For v = 1, erf(0.7071) is 0.6827 and the result 0.8413.
inline __m512 gelu512(__m512 v) {
    const __m512 e = erf512(_mm512_mul_ps(v, _mm512_set1_ps(0.70710678118654752f)));
    return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), v), _mm512_add_ps(e, _mm512_set1_ps(1.0f)));
}

// The tanh form: 0.5 * v * (1 + tanh(sqrt(2 / pi) * (v + 0.044715 * v^3))). For v = 1 it gives
// 0.8412, close to gelu512 but not equal, so the two are not interchangeable where exact results
// count.
inline __m512 gelu_tanh512(__m512 v) {
    const __m512 inner = _mm512_mul_ps(_mm512_set1_ps(0.7978845608028654f),
                                       _mm512_fmadd_ps(_mm512_mul_ps(_mm512_mul_ps(v, v), v), _mm512_set1_ps(0.044715f), v));
    return _mm512_mul_ps(_mm512_mul_ps(_mm512_set1_ps(0.5f), v), _mm512_add_ps(tanh512(inner), _mm512_set1_ps(1.0f)));
}

// Runs on a vector before it is stored, which saves a second pass over the output. Values other
// than 1 and 2 leave v unchanged.
inline __m512 apply_epilogue(__m512 v, int epilogue) {
    if (epilogue == 1) return gelu512(v);
    if (epilogue == 2) return gelu_tanh512(v);
    return v;
}

// x[c] = act(x[c]) for c in [c0, c1), in place.
inline void apply_epilogue(float* x, std::ptrdiff_t c0, std::ptrdiff_t c1, int epilogue) {
    for (std::ptrdiff_t c = c0; c < c1; c += 16) {
        const __mmask16 mask = tail_mask(c1 - c);
        _mm512_mask_storeu_ps(x + c, mask, apply_epilogue(_mm512_maskz_loadu_ps(mask, x + c), epilogue));
    }
}

}  // namespace

namespace {

// Weights are streamed once per call from memory; the hardware prefetcher
// alone leaves about half of one core's bandwidth unused, so each block of
// four weight rows asks for the block this far ahead.
constexpr std::ptrdiff_t kPrefetchBytes = 4096;

inline void prefetch_block(const void* start, std::ptrdiff_t bytes) {
    const char* p = static_cast<const char*>(start) + kPrefetchBytes;
    // One request per 64-byte cache line, over as many bytes as the current block holds, so the
    // ranges asked for by successive blocks join up. Near the end of the weights the addresses run
    // past the buffer; a prefetch is only a hint and does not fault there.
    for (std::ptrdiff_t off = 0; off < bytes; off += 64) _mm_prefetch(p + off, _MM_HINT_T0);
}

// R input rows against W weight rows: each weight vector is loaded once and
// used for every input row. Per lane the sums run in k order, as in a
// row-at-a-time loop, and the horizontal sum treats each vector alone, so
// results depend on neither R nor W.
//
// `ahead` > 0 asks, as the loop goes, for the weights that many elements
// further on (the next block's rows): a loop with many input rows is slow
// enough that a burst of prefetches at the block's start leaves the memory
// idle for most of the block. `l2_ahead` > 0 also asks for the weights that
// far on into the L2 cache, so that more lines are on their way at once than
// one core's L1 can wait for.
template <int W, int R>
inline void dot_f32(const float* x, std::ptrdiff_t ldx, const float* const w[4], std::ptrdiff_t k, __m128 out[R],
                    std::ptrdiff_t ahead = 0, std::ptrdiff_t l2_ahead = 0) {
    static_assert(W == 2 || W == 4);
    __m512 acc[R][W];
    for (int r = 0; r < R; ++r) {
        for (int q = 0; q < W; ++q) acc[r][q] = _mm512_setzero_ps();
    }
    for (std::ptrdiff_t i = 0; i < k; i += 16) {
        const __mmask16 mask = tail_mask(k - i);
        __m512 wv[W];
        for (int q = 0; q < W; ++q) {
            if (ahead > 0) _mm_prefetch(reinterpret_cast<const char*>(w[q] + ahead + i), _MM_HINT_T0);
            if (l2_ahead > 0) _mm_prefetch(reinterpret_cast<const char*>(w[q] + l2_ahead + i), _MM_HINT_T1);
            wv[q] = _mm512_maskz_loadu_ps(mask, w[q] + i);
        }
        for (int r = 0; r < R; ++r) {
            const __m512 xv = _mm512_maskz_loadu_ps(mask, x + r * ldx + i);
            for (int q = 0; q < W; ++q) acc[r][q] = _mm512_fmadd_ps(xv, wv[q], acc[r][q]);
        }
    }
    for (int r = 0; r < R; ++r) out[r] = hsum4(acc[r][0], acc[r][1], acc[r][W - 2], acc[r][W - 1]);
}

// acc += the four-byte dot products of x and w, lane by lane. GCC 12 copies
// the accumulator of the intrinsic through a second register every time
// (twenty moves per ten products in a beam's loop), which leaves the CPU's
// window fewer iterations ahead while weights stream from memory.
inline void dpbusd(__m512i& acc, __m512i x, __m512i w) {
#if defined(__GNUC__) && !defined(__clang__)
    asm("vpdpbusd %2, %1, %0" : "+v"(acc) : "v"(x), "v"(w));
#else
    acc = _mm512_dpbusd_epi32(acc, x, w);
#endif
}

template <int W, int R>
inline void dot_u8s8(const std::uint8_t* x, std::ptrdiff_t ldx, const std::int8_t* const w[4], std::ptrdiff_t k,
                     __m128i out[R]) {
    static_assert(W == 2 || W == 4);
    __m512i acc[R][W];
    for (int r = 0; r < R; ++r) {
        for (int q = 0; q < W; ++q) acc[r][q] = _mm512_setzero_si512();
    }
    for (std::ptrdiff_t i = 0; i < k; i += 64) {
        const std::ptrdiff_t left = k - i;
        const __mmask64 mask = left >= 64 ? ~__mmask64{0} : ((__mmask64{1} << left) - 1);
        __m512i wv[W];
        for (int q = 0; q < W; ++q) wv[q] = _mm512_maskz_loadu_epi8(mask, w[q] + i);
        for (int r = 0; r < R; ++r) {
            const __m512i xv = _mm512_maskz_loadu_epi8(mask, x + r * ldx + i);
            for (int q = 0; q < W; ++q) dpbusd(acc[r][q], xv, wv[q]);
        }
    }
    for (int r = 0; r < R; ++r) out[r] = hsum4_epi32(acc[r][0], acc[r][1], acc[r][W - 2], acc[r][W - 1]);
}

// One block of four weight rows (fewer at the end) against all m input rows,
// in groups of up to four input rows, or all five of a beam at once.
// `prefetch_l2`: the fourth block on belongs to the same large matrix and range.
void gemv_f32_block(std::ptrdiff_t m, std::ptrdiff_t j0, std::ptrdiff_t rows, std::ptrdiff_t k, const float* x,
                    std::ptrdiff_t ldx, const float* w, const float* bias, float* y, std::ptrdiff_t ldy,
                    bool prefetch_l2) {
    const float* w0 = w + j0 * k;
    // The last block may have fewer rows: repeat the first, whose results are dropped.
    const float* wr[4];
    for (std::ptrdiff_t q = 0; q < 4; ++q) wr[q] = w0 + (q < rows ? q : 0) * k;
    alignas(16) float sums[4];
    // Lanes [0, count) of v are the weight rows from `first` on.
    auto store_from = [&](std::ptrdiff_t row, std::ptrdiff_t first, std::ptrdiff_t count, __m128 v) {
        _mm_store_ps(sums, v);
        for (std::ptrdiff_t q = 0; q < count; ++q) {
            y[row * ldy + j0 + first + q] = sums[q] + (bias ? bias[j0 + first + q] : 0.0f);
        }
    };
    auto store = [&](std::ptrdiff_t row, __m128 v) { store_from(row, 0, rows, v); };
    if (m == 5 && k >= 512) {
        // A beam of five over long rows: twenty sums in registers, each weight
        // vector loaded once, and the block after next asked for as the loop
        // goes (the next one is too close to arrive in time on one thread:
        // small float32, 26.4 -> 24.6 ms per step). In large matrices the
        // fourth block on is asked for into L2 as well (22.7 -> 21.6 ms),
        // unless the range ends before it.
        __m128 out[5];
        dot_f32<4, 5>(x, ldx, wr, k, out, 8 * k, prefetch_l2 ? 16 * k : 0);
        for (int g = 0; g < 5; ++g) store(g, out[g]);
        return;
    }
    prefetch_block(w0, rows * k * static_cast<std::ptrdiff_t>(sizeof(float)));
    if (m == 5 && k >= 256) {
        // Shorter rows (measured): two weight rows at a time, ten sums in registers.
        for (std::ptrdiff_t first = 0; first < rows; first += 2) {
            const float* pair[4] = {wr[first], wr[first + 1], nullptr, nullptr};
            __m128 out[5];
            dot_f32<2, 5>(x, ldx, pair, k, out);
            for (int g = 0; g < 5; ++g) store_from(g, first, std::min<std::ptrdiff_t>(2, rows - first), out[g]);
        }
        return;
    }
    std::ptrdiff_t r = 0;
    for (; r + 4 <= m; r += 4) {
        __m128 out[4];
        dot_f32<4, 4>(x + r * ldx, ldx, wr, k, out);
        for (int g = 0; g < 4; ++g) store(r + g, out[g]);
    }
    for (; r + 2 <= m; r += 2) {
        __m128 out[2];
        dot_f32<4, 2>(x + r * ldx, ldx, wr, k, out);
        for (int g = 0; g < 2; ++g) store(r + g, out[g]);
    }
    for (; r < m; ++r) {
        __m128 out[1];
        dot_f32<4, 1>(x + r * ldx, ldx, wr, k, out);
        store(r, out[0]);
    }
}

// Every attention head is 64 wide. Its scores multiply a few query rows by
// many keys, 1 KB per block of four: a call per block spent more on entry,
// masks and scalar stores than on its 80 multiply-adds, so one loop runs over
// all blocks, with the queries' loads from L1 and each block's keys asked for
// 12 KB ahead (measured: 8 KB and 16 KB both slower). Sums as dot_f32<4, R>.
constexpr std::ptrdiff_t kHeadWidth = 64;
constexpr std::ptrdiff_t kHeadPrefetchFloats = 3 * 1024;

template <int R>
void gemv_f32_heads(std::ptrdiff_t j0, std::ptrdiff_t j1, const float* x, std::ptrdiff_t ldx, const float* w,
                    const float* bias, float* y, std::ptrdiff_t ldy) {
    constexpr std::ptrdiff_t k = kHeadWidth;
    for (std::ptrdiff_t j = j0; j < j1; j += 4) {
        const float* wj = w + j * k;
        for (std::ptrdiff_t line = 0; line < 4 * k; line += 16) {
            _mm_prefetch(reinterpret_cast<const char*>(wj + kHeadPrefetchFloats + line), _MM_HINT_T0);
        }
        __m512 acc[R][4];
        for (int r = 0; r < R; ++r) {
            for (int q = 0; q < 4; ++q) acc[r][q] = _mm512_setzero_ps();
        }
        for (std::ptrdiff_t i = 0; i < k; i += 16) {
            __m512 wv[4];
            for (int q = 0; q < 4; ++q) wv[q] = _mm512_loadu_ps(wj + q * k + i);
            for (int r = 0; r < R; ++r) {
                const __m512 xv = _mm512_loadu_ps(x + r * ldx + i);
                for (int q = 0; q < 4; ++q) acc[r][q] = _mm512_fmadd_ps(xv, wv[q], acc[r][q]);
            }
        }
        // Adding zero without a bias keeps what the scalar store gives (+0, never -0).
        const __m128 b = bias ? _mm_loadu_ps(bias + j) : _mm_setzero_ps();
        for (int r = 0; r < R; ++r) {
            _mm_storeu_ps(y + r * ldy + j, _mm_add_ps(hsum4(acc[r][0], acc[r][1], acc[r][2], acc[r][3]), b));
        }
    }
}

void gemv_u8s8_block(std::ptrdiff_t m, std::ptrdiff_t j0, std::ptrdiff_t rows, std::ptrdiff_t k,
                     const std::uint8_t* x, std::ptrdiff_t ldx, const std::int8_t* w, const std::int32_t* col_offsets,
                     std::int32_t* y, std::ptrdiff_t ldy) {
    const std::int8_t* w0 = w + j0 * k;
    prefetch_block(w0, rows * k);
    const std::int8_t* wr[4];
    for (std::ptrdiff_t q = 0; q < 4; ++q) wr[q] = w0 + (q < rows ? q : 0) * k;
    alignas(16) std::int32_t sums[4];
    // Lanes [0, count) of v are the weight rows from `first` on.
    auto store_from = [&](std::ptrdiff_t row, std::ptrdiff_t first, std::ptrdiff_t count, __m128i v) {
        _mm_store_si128(reinterpret_cast<__m128i*>(sums), v);
        for (std::ptrdiff_t q = 0; q < count; ++q) y[row * ldy + j0 + first + q] = sums[q] + col_offsets[j0 + first + q];
    };
    auto store = [&](std::ptrdiff_t row, __m128i v) { store_from(row, 0, rows, v); };
    if (m == 5 && k >= 256) {
        // A beam of five over long rows: two weight rows at a time keep all ten
        // sums in registers (short rows would spend more on the horizontal sums).
        for (std::ptrdiff_t first = 0; first < rows; first += 2) {
            const std::int8_t* pair[4] = {wr[first], wr[first + 1], nullptr, nullptr};
            __m128i out[5];
            dot_u8s8<2, 5>(x, ldx, pair, k, out);
            for (int g = 0; g < 5; ++g) store_from(g, first, std::min<std::ptrdiff_t>(2, rows - first), out[g]);
        }
        return;
    }
    std::ptrdiff_t r = 0;
    for (; r + 4 <= m; r += 4) {
        __m128i out[4];
        dot_u8s8<4, 4>(x + r * ldx, ldx, wr, k, out);
        for (int g = 0; g < 4; ++g) store(r + g, out[g]);
    }
    for (; r + 2 <= m; r += 2) {
        __m128i out[2];
        dot_u8s8<4, 2>(x + r * ldx, ldx, wr, k, out);
        for (int g = 0; g < 2; ++g) store(r + g, out[g]);
    }
    for (; r < m; ++r) {
        __m128i out[1];
        dot_u8s8<4, 1>(x + r * ldx, ldx, wr, k, out);
        store(r, out[0]);
    }
}

// From 4 MB of weights on (small's feed-forward and vocabulary matrices), a
// beam's float products also prefetch into L2 (see gemv_f32_block). Tiny's
// 2.4 MB feed-forward matrices ran 1.5 % slower with it, on two threads.
constexpr std::ptrdiff_t kFarPrefetchFloats = std::ptrdiff_t{1} << 20;

// Blocks [b0, b1) of a float product with n weight rows: whole blocks of
// attention scores in one loop, a last, shorter block and the rest one by one.
void gemv_f32_blocks(std::ptrdiff_t m, std::ptrdiff_t b0, std::ptrdiff_t b1, std::ptrdiff_t n, std::ptrdiff_t k,
                     const float* x, std::ptrdiff_t ldx, const float* w, const float* bias, float* y,
                     std::ptrdiff_t ldy) {
    std::ptrdiff_t b = b0;
    if (k == kHeadWidth && m >= 1 && m <= 5) {
        const std::ptrdiff_t whole = std::min(b1, n / 4);
        if (whole > b) {
            constexpr decltype(&gemv_f32_heads<1>) by_rows[] = {gemv_f32_heads<1>, gemv_f32_heads<2>,
                                                                 gemv_f32_heads<3>, gemv_f32_heads<4>,
                                                                 gemv_f32_heads<5>};
            by_rows[m - 1](b * 4, whole * 4, x, ldx, w, bias, y, ldy);
            b = whole;
        }
    }
    for (; b < b1; ++b) {
        gemv_f32_block(m, b * 4, std::min<std::ptrdiff_t>(4, n - b * 4), k, x, ldx, w, bias, y, ldy,
                       n * k >= kFarPrefetchFloats && b + 4 < b1);
    }
}

// A beam's five rows over whole blocks of four short weight rows (a multiple
// of 64 bytes, at most 512): the twenty sums stay in registers, each weight
// vector is loaded once for all five rows, and one loop runs over every
// block, each asking at its start for the weights 16 KB ahead. For such rows
// a call per block, two weight rows at a time, spends as much again on loop
// entry, horizontal sums and scalar stores (tiny int8 beam step, one thread:
// 1.47 -> 1.35 ms). Longer rows (small's 768 and 3072) ran slower this way in
// a whole step, though not alone, and keep the per-block path.
// Integer sums: exact in any order.
constexpr std::ptrdiff_t kBeamRows = 5;
constexpr std::ptrdiff_t kBeamMaxRowBytes = 512;
constexpr std::ptrdiff_t kBeamPrefetchBytes = 16 * 1024;

void gemv_u8s8_beam(std::ptrdiff_t j0, std::ptrdiff_t j1, std::ptrdiff_t k, const std::uint8_t* x, std::ptrdiff_t ldx,
                    const std::int8_t* w, const std::int32_t* col_offsets, std::int32_t* y, std::ptrdiff_t ldy) {
    for (std::ptrdiff_t j = j0; j < j1; j += 4) {
        const std::int8_t* wj = w + j * k;
        for (std::ptrdiff_t line = 0; line < 4 * k; line += 64) {
            _mm_prefetch(reinterpret_cast<const char*>(wj + kBeamPrefetchBytes + line), _MM_HINT_T0);
        }
        __m512i acc[kBeamRows][4];
        for (auto& row : acc) {
            for (__m512i& a : row) a = _mm512_setzero_si512();
        }
        for (std::ptrdiff_t i = 0; i < k; i += 64) {
            __m512i wv[4];
            for (int q = 0; q < 4; ++q) wv[q] = _mm512_loadu_si512(wj + q * k + i);
            for (int r = 0; r < kBeamRows; ++r) {
                const __m512i xv = _mm512_loadu_si512(x + r * ldx + i);
                for (int q = 0; q < 4; ++q) dpbusd(acc[r][q], xv, wv[q]);
            }
        }
        const __m128i offsets = _mm_loadu_si128(reinterpret_cast<const __m128i*>(col_offsets + j));
        for (int r = 0; r < kBeamRows; ++r) {
            const __m128i sums = hsum4_epi32(acc[r][0], acc[r][1], acc[r][2], acc[r][3]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(y + r * ldy + j), _mm_add_epi32(sums, offsets));
        }
    }
}

// Blocks [b0, b1) of an int8 product with n weight rows, as gemv_f32_blocks.
void gemv_u8s8_blocks(std::ptrdiff_t m, std::ptrdiff_t b0, std::ptrdiff_t b1, std::ptrdiff_t n, std::ptrdiff_t k,
                      const std::uint8_t* x, std::ptrdiff_t ldx, const std::int8_t* w,
                      const std::int32_t* col_offsets, std::int32_t* y, std::ptrdiff_t ldy) {
    std::ptrdiff_t b = b0;
    if (m == kBeamRows && k % 64 == 0 && k <= kBeamMaxRowBytes) {
        const std::ptrdiff_t whole = std::min(b1, n / 4);
        if (whole > b) {
            gemv_u8s8_beam(b * 4, whole * 4, k, x, ldx, w, col_offsets, y, ldy);
            b = whole;
        }
    }
    for (; b < b1; ++b) {
        gemv_u8s8_block(m, b * 4, std::min<std::ptrdiff_t>(4, n - b * 4), k, x, ldx, w, col_offsets, y, ldy);
    }
}

}  // namespace

void gemv_f32(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k, const float* x, std::ptrdiff_t ldx,
              const float* w, const float* bias, float* y, std::ptrdiff_t ldy, int epilogue) {
    const std::ptrdiff_t blocks = (n + 3) / 4;
    for_ranges(blocks, n * k * 4 >= kParallelWeightBytes, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        gemv_f32_blocks(m, begin, end, n, k, x, ldx, w, bias, y, ldy);
        // The activation on the thread that made the range, while the range
        // is in its cache (a pass of its own ran on the calling thread alone).
        if (epilogue == 0) return;
        for (std::ptrdiff_t r = 0; r < m; ++r) apply_epilogue(y + r * ldy, begin * 4, std::min(n, end * 4), epilogue);
    });
}

void gemv_u8s8(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k, const std::uint8_t* x, std::ptrdiff_t ldx,
               const std::int8_t* w, const std::int32_t* col_offsets, std::int32_t* y, std::ptrdiff_t ldy) {
    const std::ptrdiff_t blocks = (n + 3) / 4;
    for_ranges(blocks, n * k >= kParallelWeightBytes, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        gemv_u8s8_blocks(m, begin, end, n, k, x, ldx, w, col_offsets, y, ldy);
    });
}

void quantize_rows_s8(const float* w, std::ptrdiff_t rows, std::ptrdiff_t cols, std::int8_t* q, float* scales) {
    for_ranges(rows, rows * cols >= (1 << 16), [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        for (std::ptrdiff_t r = begin; r < end; ++r) {
            const float* row = w + r * cols;
            // max(|x|, m) keeps m when x is NaN, as the plain loop does.
            __m512 vmax = _mm512_setzero_ps();
            for (std::ptrdiff_t c = 0; c < cols; c += 16) {
                vmax = _mm512_max_ps(_mm512_abs_ps(_mm512_maskz_loadu_ps(tail_mask(cols - c), row + c)), vmax);
            }
            const float amax = _mm512_reduce_max_ps(vmax);
            const float s = amax == 0.f ? 1.f : 127.f / amax;
            scales[r] = s;
            const __m512 vs = _mm512_set1_ps(s);
            const __m512 lo = _mm512_set1_ps(-127.f);
            const __m512 hi = _mm512_set1_ps(127.f);
            for (std::ptrdiff_t c = 0; c < cols; c += 16) {
                const __mmask16 mask = tail_mask(cols - c);
                const __m512 v = _mm512_roundscale_ps(_mm512_mul_ps(_mm512_maskz_loadu_ps(mask, row + c), vs),
                                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
                const __m512i i = _mm512_cvtps_epi32(_mm512_min_ps(_mm512_max_ps(v, lo), hi));
                _mm512_mask_cvtsepi32_storeu_epi8(q + r * cols + c, mask, i);
            }
        }
    });
}

void row_sums_s8(const std::int8_t* w, std::ptrdiff_t rows, std::ptrdiff_t cols, std::int32_t* sums) {
    const __m512i ones = _mm512_set1_epi8(1);
    for_ranges(rows, rows * cols >= (1 << 18), [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        for (std::ptrdiff_t r = begin; r < end; ++r) {
            __m512i acc = _mm512_setzero_si512();
            for (std::ptrdiff_t c = 0; c < cols; c += 64) {
                const std::ptrdiff_t left = cols - c;
                const __mmask64 mask = left >= 64 ? ~__mmask64{0} : ((__mmask64{1} << left) - 1);
                acc = _mm512_dpbusd_epi32(acc, ones, _mm512_maskz_loadu_epi8(mask, w + r * cols + c));
            }
            sums[r] = _mm512_reduce_add_epi32(acc);
        }
    });
}

void half_to_float(const std::uint16_t* h, std::size_t n, float* out) {
    const auto len = static_cast<std::ptrdiff_t>(n);
    for_ranges((len + 15) / 16, n >= (1 << 18), [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        for (std::ptrdiff_t i = begin * 16; i < std::min(len, end * 16); i += 16) {
            const __mmask16 mask = tail_mask(len - i);
            const __m256i bits = _mm256_maskz_loadu_epi16(mask, h + i);
            // The instruction quiets signalling NaNs; the plain conversion keeps
            // every bit, so blocks holding a NaN take the plain path.
            const __m256i magnitude = _mm256_and_si256(bits, _mm256_set1_epi16(0x7FFF));
            if (_mm256_mask_cmpgt_epi16_mask(mask, magnitude, _mm256_set1_epi16(0x7C00)) != 0) {
                for (std::ptrdiff_t j = i; j < std::min(len, i + 16); ++j) out[j] = asr::half_to_float(float16_t{h[j]});
                continue;
            }
            _mm512_mask_storeu_ps(out + i, mask, _mm512_cvtph_ps(bits));
        }
    });
}

void quantize_rows_u8_shifted(const float* x, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t ldx,
                              std::uint8_t* q, float* scales) {
    for_ranges(rows, rows * cols > 65536, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        for (std::ptrdiff_t r = begin; r < end; ++r) {
            const float* xr = x + r * ldx;
            __m512 vmax = _mm512_setzero_ps();
            for (std::ptrdiff_t i = 0; i < cols; i += 16) {
                vmax = _mm512_max_ps(vmax, _mm512_abs_ps(_mm512_maskz_loadu_ps(tail_mask(cols - i), xr + i)));
            }
            const float amax = _mm512_reduce_max_ps(vmax);
            const float scale = amax != 0.0f ? 127.0f / amax : 1.0f;
            scales[r] = scale;
            const __m512 vs = _mm512_set1_ps(scale);
            const __m512i shift = _mm512_set1_epi32(128);
            std::uint8_t* qr = q + r * cols;
            for (std::ptrdiff_t i = 0; i < cols; i += 16) {
                const __mmask16 mask = tail_mask(cols - i);
                const __m512i v = _mm512_add_epi32(
                    _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_maskz_loadu_ps(mask, xr + i), vs)), shift);
                _mm512_mask_cvtusepi32_storeu_epi8(qr + i, mask, v);
            }
        }
    });
}

namespace {

// y[c] = act(acc[c] / (row_scale * col_scales[c]) + bias[c]) for c in [c0, c1) of one row.
void dequantize_columns(const std::int32_t* acc, std::ptrdiff_t c0, std::ptrdiff_t c1, float row_scale,
                        const float* col_scales, const float* bias, float* y, int epilogue) {
    const __m512 rs = _mm512_set1_ps(row_scale);
    for (std::ptrdiff_t c = c0; c < c1; c += 16) {
        const __mmask16 mask = tail_mask(c1 - c);
        const __m512 a = _mm512_cvtepi32_ps(_mm512_maskz_loadu_epi32(mask, acc + c));
        __m512 v = _mm512_div_ps(a, _mm512_mul_ps(rs, _mm512_maskz_loadu_ps(mask, col_scales + c)));
        if (bias) v = _mm512_add_ps(v, _mm512_maskz_loadu_ps(mask, bias + c));
        _mm512_mask_storeu_ps(y + c, mask, apply_epilogue(v, epilogue));
    }
}

}  // namespace

void dequantize_s32(const std::int32_t* acc, std::ptrdiff_t rows, std::ptrdiff_t cols, const float* row_scales,
                    const float* col_scales, const float* bias, float* y, std::ptrdiff_t ldy, int epilogue) {
    dequantize_in_pieces(rows, cols, [&](std::ptrdiff_t r, std::ptrdiff_t c0, std::ptrdiff_t c1) {
        dequantize_columns(acc + r * cols, c0, c1, row_scales[r], col_scales, bias, y + r * ldy, epilogue);
    });
}

void gemv_u8s8_dequantize(std::ptrdiff_t m, std::ptrdiff_t n, std::ptrdiff_t k, const std::uint8_t* x,
                          std::ptrdiff_t ldx, const std::int8_t* w, const std::int32_t* col_offsets,
                          std::int32_t* acc, const float* row_scales, const float* col_scales, const float* bias,
                          float* y, std::ptrdiff_t ldy, int epilogue) {
    products_dequantized_by_runs(
        m, n, (n + 3) / 4, n * k >= kParallelWeightBytes,
        [&](std::ptrdiff_t b0, std::ptrdiff_t b1) { gemv_u8s8_blocks(m, b0, b1, n, k, x, ldx, w, col_offsets, acc, n); },
        [&](std::ptrdiff_t r, std::ptrdiff_t c0, std::ptrdiff_t c1) {
            dequantize_columns(acc + r * n, c0, c1, row_scales[r], col_scales, bias, y + r * ldy, epilogue);
        });
}

void add_bias(float* x, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t ldx, const float* bias,
              int epilogue) {
    for_ranges(rows, rows * cols > 65536, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        for (std::ptrdiff_t r = begin; r < end; ++r) {
            float* xr = x + r * ldx;
            for (std::ptrdiff_t c = 0; c < cols; c += 16) {
                const __mmask16 mask = tail_mask(cols - c);
                const __m512 v = _mm512_add_ps(_mm512_maskz_loadu_ps(mask, xr + c), _mm512_maskz_loadu_ps(mask, bias + c));
                _mm512_mask_storeu_ps(xr + c, mask, apply_epilogue(v, epilogue));
            }
        }
    });
}

void add(float* y, const float* x, std::size_t n) {
    const auto len = static_cast<std::ptrdiff_t>(n);
    for_ranges((len + 15) / 16, len > 131072, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        for (std::ptrdiff_t i = begin * 16; i < std::min(len, end * 16); i += 16) {
            const __mmask16 mask = tail_mask(len - i);
            _mm512_mask_storeu_ps(y + i, mask, _mm512_add_ps(_mm512_maskz_loadu_ps(mask, y + i), _mm512_maskz_loadu_ps(mask, x + i)));
        }
    });
}

namespace {

void activate(float* x, std::size_t n, int epilogue) {
    const auto len = static_cast<std::ptrdiff_t>(n);
    for_ranges((len + 15) / 16, len > 65536, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        apply_epilogue(x, begin * 16, std::min(len, end * 16), epilogue);
    });
}

}  // namespace

void gelu(float* x, std::size_t n) { activate(x, n, 1); }

void gelu_tanh(float* x, std::size_t n) { activate(x, n, 2); }

void layer_norm(const float* x, std::ptrdiff_t rows, std::ptrdiff_t cols, const float* gamma, const float* beta,
                float epsilon, float* y) {
    for_ranges(rows, rows * cols > 65536, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        for (std::ptrdiff_t r = begin; r < end; ++r) {
            const float* xr = x + r * cols;
            float* yr = y + r * cols;
            __m512 vsum = _mm512_setzero_ps();
            for (std::ptrdiff_t i = 0; i < cols; i += 16) vsum = _mm512_add_ps(vsum, _mm512_maskz_loadu_ps(tail_mask(cols - i), xr + i));
            const float mean = hsum(vsum) / static_cast<float>(cols);
            const __m512 vmean = _mm512_set1_ps(mean);
            __m512 vvar = _mm512_setzero_ps();
            for (std::ptrdiff_t i = 0; i < cols; i += 16) {
                const __mmask16 mask = tail_mask(cols - i);
                const __m512 d = _mm512_maskz_sub_ps(mask, _mm512_maskz_loadu_ps(mask, xr + i), vmean);
                vvar = _mm512_fmadd_ps(d, d, vvar);
            }
            const float var = hsum(vvar) / static_cast<float>(cols);
            const __m512 inv = _mm512_set1_ps(1.0f / std::sqrt(var + epsilon));
            for (std::ptrdiff_t i = 0; i < cols; i += 16) {
                const __mmask16 mask = tail_mask(cols - i);
                const __m512 d = _mm512_mul_ps(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, xr + i), vmean), inv);
                const __m512 out =
                    _mm512_fmadd_ps(d, _mm512_maskz_loadu_ps(mask, gamma + i), _mm512_maskz_loadu_ps(mask, beta + i));
                _mm512_mask_storeu_ps(yr + i, mask, out);
            }
        }
    });
}

namespace {

// The largest of x[0, n) as one chain of vector maxima, block by block,
// finds it. Without a NaN the order of the maxima does not matter, so four
// chains run at once instead of one waiting on each maximum. A NaN shows in
// the sum of the values (so may an infinity less an infinity), and only
// then does the one chain run, whose result depends on where the NaN lies.
float row_max(const float* x, std::ptrdiff_t n) {
    constexpr int kChains = 4;
    const __m512 lowest = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
    __m512 mx[kChains], sum[kChains];
    for (int c = 0; c < kChains; ++c) {
        mx[c] = lowest;
        sum[c] = _mm512_setzero_ps();
    }
    std::ptrdiff_t i = 0;
    for (; i + 16 * kChains <= n; i += 16 * kChains) {
        for (int c = 0; c < kChains; ++c) {
            const __m512 v = _mm512_loadu_ps(x + i + 16 * c);
            mx[c] = _mm512_max_ps(mx[c], v);
            sum[c] = _mm512_add_ps(sum[c], v);
        }
    }
    for (; i < n; i += 16) {
        const __mmask16 mask = tail_mask(n - i);
        const __m512 v = _mm512_maskz_loadu_ps(mask, x + i);
        mx[0] = _mm512_mask_max_ps(mx[0], mask, mx[0], v);
        sum[0] = _mm512_mask_add_ps(sum[0], mask, sum[0], v);
    }
    const __m512 total = _mm512_add_ps(_mm512_add_ps(sum[0], sum[1]), _mm512_add_ps(sum[2], sum[3]));
    if (_mm512_cmp_ps_mask(total, total, _CMP_UNORD_Q) == 0) {
        return _mm512_reduce_max_ps(_mm512_max_ps(_mm512_max_ps(mx[0], mx[1]), _mm512_max_ps(mx[2], mx[3])));
    }
    __m512 one = lowest;
    for (i = 0; i < n; i += 16) {
        const __mmask16 mask = tail_mask(n - i);
        one = _mm512_mask_max_ps(one, mask, one, _mm512_maskz_loadu_ps(mask, x + i));
    }
    return _mm512_reduce_max_ps(one);
}

}  // namespace

// The passes below run over whole vectors and then the tail, each sum one
// chain through the blocks in order, as a masked loop over every block.
void softmax_rows(float* x, std::ptrdiff_t rows, std::ptrdiff_t cols, std::ptrdiff_t ld, const int* valid) {
    for_ranges(rows, rows * cols > 65536, [&](std::ptrdiff_t begin, std::ptrdiff_t end) {
        for (std::ptrdiff_t r = begin; r < end; ++r) {
            float* xr = x + r * ld;
            const std::ptrdiff_t n = valid ? std::clamp<std::ptrdiff_t>(valid[r], 0, cols) : cols;
            const std::ptrdiff_t whole = n / 16 * 16;
            const __m512 mx = _mm512_set1_ps(row_max(xr, n));
            __m512 vsum = _mm512_setzero_ps();
            for (std::ptrdiff_t i = 0; i < whole; i += 16) {
                const __m512 e = exp512(_mm512_sub_ps(_mm512_loadu_ps(xr + i), mx));
                _mm512_storeu_ps(xr + i, e);
                vsum = _mm512_add_ps(vsum, e);
            }
            if (whole < n) {
                const __mmask16 mask = tail_mask(n - whole);
                const __m512 e = exp512(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, xr + whole), mx));
                _mm512_mask_storeu_ps(xr + whole, mask, e);
                vsum = _mm512_mask_add_ps(vsum, mask, vsum, e);
            }
            const float sum = hsum(vsum);
            const __m512 inv = _mm512_set1_ps(sum > 0.0f ? 1.0f / sum : 0.0f);
            for (std::ptrdiff_t i = 0; i < whole; i += 16) {
                _mm512_storeu_ps(xr + i, _mm512_mul_ps(_mm512_loadu_ps(xr + i), inv));
            }
            if (whole < n) {
                const __mmask16 mask = tail_mask(n - whole);
                _mm512_mask_storeu_ps(xr + whole, mask, _mm512_mul_ps(_mm512_maskz_loadu_ps(mask, xr + whole), inv));
            }
            for (std::ptrdiff_t i = n; i < cols; ++i) xr[i] = 0.0f;
        }
    });
}

float log_softmax(float* x, std::size_t n) {
    const auto len = static_cast<std::ptrdiff_t>(n);
    const std::ptrdiff_t whole = len / 16 * 16;
    const float mxs = row_max(x, len);
    const __m512 mx = _mm512_set1_ps(mxs);
    __m512 vsum = _mm512_setzero_ps();
    for (std::ptrdiff_t i = 0; i < whole; i += 16) {
        vsum = _mm512_add_ps(vsum, exp512(_mm512_sub_ps(_mm512_loadu_ps(x + i), mx)));
    }
    if (whole < len) {
        const __mmask16 mask = tail_mask(len - whole);
        vsum = _mm512_mask_add_ps(vsum, mask, vsum, exp512(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, x + whole), mx)));
    }
    const float lse = mxs + std::log(hsum(vsum));
    const __m512 vl = _mm512_set1_ps(lse);
    for (std::ptrdiff_t i = 0; i < whole; i += 16) _mm512_storeu_ps(x + i, _mm512_sub_ps(_mm512_loadu_ps(x + i), vl));
    if (whole < len) {
        const __mmask16 mask = tail_mask(len - whole);
        _mm512_mask_storeu_ps(x + whole, mask, _mm512_sub_ps(_mm512_maskz_loadu_ps(mask, x + whole), vl));
    }
    return lse;
}

std::size_t argmax(const float* x, std::size_t n) {
    // The first index of the largest value, as the plain loop finds it: a
    // NaN never wins, and a NaN in front keeps index 0 (nothing compares
    // greater than it).
    if (n == 0 || std::isnan(x[0])) return 0;
    if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) return portable::argmax(x, n);
    const auto len = static_cast<std::ptrdiff_t>(n);
    // Four chains of blocks (i, i + 16, i + 32, i + 48): each compare waits
    // only for its own chain's last one.
    constexpr int kChains = 4;
    __m512 best[kChains];
    __m512i best_at[kChains];
    __m512i at[kChains];
    for (int c = 0; c < kChains; ++c) {
        best[c] = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
        best_at[c] = _mm512_setzero_si512();
        at[c] = _mm512_add_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15),
                                 _mm512_set1_epi32(16 * c));
    }
    const __m512i step = _mm512_set1_epi32(16 * kChains);
    for (std::ptrdiff_t i = 0; i < len; i += 16 * kChains) {
        for (int c = 0; c < kChains; ++c) {
            const __mmask16 mask = tail_mask(len - i - 16 * c);
            const __m512 v = _mm512_mask_loadu_ps(best[c], mask, x + i + 16 * c);
            // Strictly greater: each lane keeps the first index of its maximum.
            const __mmask16 greater = _mm512_cmp_ps_mask(v, best[c], _CMP_GT_OQ);
            best[c] = _mm512_mask_mov_ps(best[c], greater, v);
            best_at[c] = _mm512_mask_mov_epi32(best_at[c], greater, at[c]);
            at[c] = _mm512_add_epi32(at[c], step);
        }
    }
    const float top = _mm512_reduce_max_ps(
        _mm512_max_ps(_mm512_max_ps(best[0], best[1]), _mm512_max_ps(best[2], best[3])));
    if (top == -std::numeric_limits<float>::infinity()) return 0;  // every value -inf or NaN
    // Of the lanes holding the maximum, the smallest index is the first occurrence.
    const __m512 top_v = _mm512_set1_ps(top);
    __m512i first = _mm512_set1_epi32(std::numeric_limits<int>::max());
    for (int c = 0; c < kChains; ++c) {
        const __mmask16 holders = _mm512_cmp_ps_mask(best[c], top_v, _CMP_EQ_OQ);
        first = _mm512_mask_min_epi32(first, holders, first, best_at[c]);
    }
    return static_cast<std::size_t>(_mm512_reduce_min_epi32(first));
}

bool has_nan(const float* x, std::size_t n) {
    const auto len = static_cast<std::ptrdiff_t>(n);
    __mmask16 found = 0;
    for (std::ptrdiff_t i = 0; i < len; i += 16) {
        const __mmask16 mask = tail_mask(len - i);
        const __m512 v = _mm512_maskz_loadu_ps(mask, x + i);
        found |= _mm512_mask_cmp_ps_mask(mask, v, v, _CMP_UNORD_Q);
    }
    return found != 0;
}

float dot(const float* a, const float* b, std::size_t n) {
    const auto len = static_cast<std::ptrdiff_t>(n);
    __m512 acc0 = _mm512_setzero_ps();
    __m512 acc1 = _mm512_setzero_ps();
    std::ptrdiff_t i = 0;
    // Two separate accumulators let multiply-adds overlap instead of each waiting for the previous
    // one. For n = 56 this loop runs once, and the loop below takes 16 and then 8 values.
    for (; i + 32 <= len; i += 32) {
        acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
        acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), acc1);
    }
    for (; i < len; i += 16) {
        const __mmask16 mask = tail_mask(len - i);
        acc0 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(mask, a + i), _mm512_maskz_loadu_ps(mask, b + i), acc0);
    }
    return hsum(_mm512_add_ps(acc0, acc1));
}

void axpy(float alpha, const float* x, float* y, std::size_t n) {
    const auto len = static_cast<std::ptrdiff_t>(n);
    const __m512 va = _mm512_set1_ps(alpha);
    for (std::ptrdiff_t i = 0; i < len; i += 16) {
        const __mmask16 mask = tail_mask(len - i);
        _mm512_mask_storeu_ps(y + i, mask,
                              _mm512_fmadd_ps(va, _mm512_maskz_loadu_ps(mask, x + i), _mm512_maskz_loadu_ps(mask, y + i)));
    }
}

namespace {

// R weight vectors over the same rows (row j of the sum at row_at(j)): each
// block of a row is loaded once and multiplied into every vector's
// accumulators, row by row with one fused multiply-add per block, so each
// output is bit for bit what the vector gets alone (R = 1).
template <int R, typename RowAt>
void weighted_row_sums_r(const float* weights, std::ptrdiff_t ldw, RowAt row_at, std::ptrdiff_t n, std::ptrdiff_t k,
                         float* out, std::ptrdiff_t ldo) {
    // Blocks of 64 columns stay in four registers per vector while the rows stream past.
    for (std::ptrdiff_t c0 = 0; c0 < k; c0 += 64) {
        const __mmask16 m0 = tail_mask(k - c0), m1 = tail_mask(k - c0 - 16), m2 = tail_mask(k - c0 - 32),
                        m3 = tail_mask(k - c0 - 48);
        __m512 acc[R][4];
        for (int r = 0; r < R; ++r) {
            for (int q = 0; q < 4; ++q) acc[r][q] = _mm512_setzero_ps();
        }
        for (std::ptrdiff_t j = 0; j < n; ++j) {
            const float* row = row_at(j) + c0;
            // Rows stream from memory (cached keys/values): ask for them early.
            _mm_prefetch(reinterpret_cast<const char*>(row) + kPrefetchBytes, _MM_HINT_T0);
            if (k - c0 > 16) _mm_prefetch(reinterpret_cast<const char*>(row + 16) + kPrefetchBytes, _MM_HINT_T0);
            if (k - c0 > 32) _mm_prefetch(reinterpret_cast<const char*>(row + 32) + kPrefetchBytes, _MM_HINT_T0);
            if (k - c0 > 48) _mm_prefetch(reinterpret_cast<const char*>(row + 48) + kPrefetchBytes, _MM_HINT_T0);
            const __m512 v0 = _mm512_maskz_loadu_ps(m0, row);
            const __m512 v1 = k - c0 > 16 ? _mm512_maskz_loadu_ps(m1, row + 16) : _mm512_setzero_ps();
            const __m512 v2 = k - c0 > 32 ? _mm512_maskz_loadu_ps(m2, row + 32) : _mm512_setzero_ps();
            const __m512 v3 = k - c0 > 48 ? _mm512_maskz_loadu_ps(m3, row + 48) : _mm512_setzero_ps();
            for (int r = 0; r < R; ++r) {
                const __m512 w = _mm512_set1_ps(weights[r * ldw + j]);
                acc[r][0] = _mm512_fmadd_ps(w, v0, acc[r][0]);
                if (k - c0 > 16) acc[r][1] = _mm512_fmadd_ps(w, v1, acc[r][1]);
                if (k - c0 > 32) acc[r][2] = _mm512_fmadd_ps(w, v2, acc[r][2]);
                if (k - c0 > 48) acc[r][3] = _mm512_fmadd_ps(w, v3, acc[r][3]);
            }
        }
        for (int r = 0; r < R; ++r) {
            float* o = out + r * ldo + c0;
            _mm512_mask_storeu_ps(o, m0, acc[r][0]);
            if (k - c0 > 16) _mm512_mask_storeu_ps(o + 16, m1, acc[r][1]);
            if (k - c0 > 32) _mm512_mask_storeu_ps(o + 32, m2, acc[r][2]);
            if (k - c0 > 48) _mm512_mask_storeu_ps(o + 48, m3, acc[r][3]);
        }
    }
}

}  // namespace

void weighted_row_sum(const float* weights, const float* rows, std::ptrdiff_t n, std::ptrdiff_t k, float* out) {
    weighted_row_sums_r<1>(weights, 0, [&](std::ptrdiff_t j) { return rows + j * k; }, n, k, out, 0);
}

void weighted_row_sum_gather(const float* weights, const float* base, std::ptrdiff_t slot_stride, const int* slots,
                             std::ptrdiff_t n, std::ptrdiff_t k, float* out) {
    weighted_row_sums_r<1>(weights, 0, [&](std::ptrdiff_t j) { return base + slots[j] * slot_stride + j * k; }, n, k,
                           out, 0);
}

void gemv_f32_gather(const float* x, const float* base, std::ptrdiff_t slot_stride, const int* slots, std::ptrdiff_t n,
                     std::ptrdiff_t k, float* y) {
    // Any four rows make a block: each sum is the same as in gemv_f32.
    for (std::ptrdiff_t j0 = 0; j0 < n; j0 += 4) {
        const std::ptrdiff_t rows = std::min<std::ptrdiff_t>(4, n - j0);
        const float* wr[4];
        for (std::ptrdiff_t q = 0; q < 4; ++q) {
            const std::ptrdiff_t j = j0 + (q < rows ? q : 0);
            wr[q] = base + slots[j] * slot_stride + j * k;
        }
        __m128 out[1];
        dot_f32<4, 1>(x, 0, wr, k, out);
        alignas(16) float sums[4];
        _mm_store_ps(sums, _mm_add_ps(out[0], _mm_setzero_ps()));  // +0 for -0, as without a bias
        for (std::ptrdiff_t q = 0; q < rows; ++q) y[j0 + q] = sums[q];
    }
}

void weighted_row_sums(std::ptrdiff_t m, const float* weights, std::ptrdiff_t ldw, const float* rows, std::ptrdiff_t n,
                       std::ptrdiff_t k, float* out, std::ptrdiff_t ldo) {
    const auto row_at = [&](std::ptrdiff_t j) { return rows + j * k; };
    std::ptrdiff_t r = 0;
    if (m == 5) {
        weighted_row_sums_r<5>(weights, ldw, row_at, n, k, out, ldo);
        return;
    }
    for (; r + 4 <= m; r += 4) weighted_row_sums_r<4>(weights + r * ldw, ldw, row_at, n, k, out + r * ldo, ldo);
    for (; r + 2 <= m; r += 2) weighted_row_sums_r<2>(weights + r * ldw, ldw, row_at, n, k, out + r * ldo, ldo);
    for (; r < m; ++r) weighted_row_sums_r<1>(weights + r * ldw, ldw, row_at, n, k, out + r * ldo, ldo);
}

}  // namespace loquanta::asr::kernels::avx512
