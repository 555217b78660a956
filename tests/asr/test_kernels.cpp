// The matrix-vector kernels of the decoder steps against plain loops, for the
// shapes that reach their edge paths: weight-row counts that are not a
// multiple of the block, row lengths that end inside a vector, and input-row
// counts that split into groups of four, two and one.

#include "asr/primitives.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace loquanta::asr {
namespace {

// m is the number of input rows, n the number of weight rows and outputs per input row, and k the
// length that both kinds of row share.
struct Shape {
    std::ptrdiff_t m, n, k;
};

// The sizes mix small counts with awkward tails. Seven input rows split as 4 + 2 + 1, and a length
// of 65 leaves one byte after a 64-byte vector or one float after four 16-float vectors.
const Shape kShapes[] = {
    {1, 1, 1}, {1, 3, 17}, {2, 5, 64}, {3, 6, 65}, {4, 7, 127}, {5, 9, 768}, {6, 4, 33}, {7, 13, 200}, {8, 4097, 96},
};

class DecoderKernels : public testing::TestWithParam<bool> {
protected:
    // The switch is set before the capability check, so a skipped run has changed it too; TearDown
    // still runs after a skip and sets it back.
    void SetUp() override {
        primitives::use_avx512(GetParam());
        if (GetParam() && !primitives::has_avx512()) GTEST_SKIP() << "this CPU has no AVX-512";
    }
    // The switch outlives the fixture object, so without this reset the portable run would leave
    // AVX-512 turned off for later tests in the process.
    void TearDown() override { primitives::use_avx512(true); }
};

TEST_P(DecoderKernels, FloatProductMatchesPlainLoops) {
    std::mt19937 rng(3);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (const Shape& s : kShapes) {
        // Both strides exceed the row lengths. The gaps in x hold random values, so a kernel that
        // steps by k instead of ldx gets wrong sums, and the two spare columns of y act as guards.
        const std::ptrdiff_t ldx = s.k + 3, ldy = s.n + 2;  // strided rows
        std::vector<float> x(static_cast<std::size_t>(s.m * ldx)), w(static_cast<std::size_t>(s.n * s.k)),
            bias(static_cast<std::size_t>(s.n)), y(static_cast<std::size_t>(s.m * ldy), -7.0f);
        for (float& v : x) v = normal(rng);
        for (float& v : w) v = normal(rng);
        for (float& v : bias) v = normal(rng);
        primitives::gemv_f32(s.m, s.n, s.k, x.data(), ldx, w.data(), bias.data(), y.data(), ldy);
        for (std::ptrdiff_t r = 0; r < s.m; ++r) {
            for (std::ptrdiff_t j = 0; j < s.n; ++j) {
                // The tolerance grows with the sum of absolute terms, not with the result, because
                // large terms of opposite sign may cancel to a small sum that still carries their
                // rounding error.
                double sum = bias[j], magnitude = std::fabs(bias[j]);
                for (std::ptrdiff_t i = 0; i < s.k; ++i) {
                    sum += static_cast<double>(x[r * ldx + i]) * w[j * s.k + i];
                    magnitude += std::fabs(static_cast<double>(x[r * ldx + i]) * w[j * s.k + i]);
                }
                ASSERT_NEAR(y[r * ldy + j], sum, 1e-6 * magnitude + 1e-6)
                    << "m=" << s.m << " n=" << s.n << " k=" << s.k << " at row " << r << ", column " << j;
            }
            for (std::ptrdiff_t j = s.n; j < ldy; ++j) ASSERT_EQ(y[r * ldy + j], -7.0f) << "wrote past column " << s.n;
        }
    }
}

TEST_P(DecoderKernels, Int8ProductIsExact) {
    std::mt19937 rng(4);
    // Weights stay within -127 to 127, so -128 is not exercised, while the unsigned inputs cover
    // their full range.
    std::uniform_int_distribution<int> u8(0, 255), s8(-127, 127);
    for (const Shape& s : kShapes) {
        const std::ptrdiff_t ldc = s.n + 1;
        std::vector<std::uint8_t> a(static_cast<std::size_t>(s.m * s.k));
        std::vector<std::int8_t> b(static_cast<std::size_t>(s.n * s.k));
        std::vector<std::int32_t> offsets(static_cast<std::size_t>(s.n)), c(static_cast<std::size_t>(s.m * ldc), -7);
        for (auto& v : a) v = static_cast<std::uint8_t>(u8(rng));
        for (auto& v : b) v = static_cast<std::int8_t>(s8(rng));
        for (auto& v : offsets) v = s8(rng) * 1000;
        primitives::gemm_u8s8s32(s.m, s.n, s.k, a.data(), s.k, b.data(), s.k, c.data(), ldc, offsets.data());
        for (std::ptrdiff_t r = 0; r < s.m; ++r) {
            for (std::ptrdiff_t j = 0; j < s.n; ++j) {
                // The plain sum is 64-bit and cannot wrap. The largest case, k = 768, reaches at
                // most 768 * 255 * 127 + 127000 = 24998680, which also fits the kernel's 32-bit
                // output, so exact equality is a fair demand.
                std::int64_t sum = offsets[j];
                for (std::ptrdiff_t i = 0; i < s.k; ++i) sum += static_cast<std::int64_t>(a[r * s.k + i]) * b[j * s.k + i];
                ASSERT_EQ(c[r * ldc + j], sum) << "m=" << s.m << " n=" << s.n << " k=" << s.k << " at row " << r
                                               << ", column " << j;
            }
            // One guard column per row is enough to show a store that runs past the last output.
            ASSERT_EQ(c[r * ldc + s.n], -7) << "wrote past column " << s.n;
        }
    }
}

std::string instruction_set(const testing::TestParamInfo<bool>& info) { return info.param ? "avx512" : "portable"; }

INSTANTIATE_TEST_SUITE_P(InstructionSets, DecoderKernels, testing::Bool(), instruction_set);

}  // namespace
}  // namespace loquanta::asr
