#include "asr/arena.hpp"
#include "asr/storage.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace loquanta::asr {
namespace {

TEST(HalfPrecision, KnownValuesBothWays) {
    struct Case {
        float value;
        std::uint16_t bits;
    };
    const Case cases[] = {
        {0.0f, 0x0000},          {-0.0f, 0x8000},         {1.0f, 0x3C00},
        {-2.0f, 0xC000},         {0.5f, 0x3800},          {65504.0f, 0x7BFF},       // largest finite
        {6.103515625e-05f, 0x0400},                                                  // smallest normal
        {5.9604644775390625e-08f, 0x0001},                                           // smallest subnormal
        {std::numeric_limits<float>::infinity(), 0x7C00}, {-std::numeric_limits<float>::infinity(), 0xFC00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_to_half(c.value).bits, c.bits) << c.value;
        EXPECT_EQ(half_to_float({c.bits}), c.value) << std::hex << c.bits;
    }
}

TEST(HalfPrecision, RoundsToNearestEven) {
    struct Case {
        float value;
        std::uint16_t bits;
    };
    const float ulp = std::ldexp(1.0f, -10);  // spacing of halves in [1, 2)
    const Case cases[] = {
        {1.0f + ulp / 2, 0x3C00},          // tie -> even (down)
        {1.0f + 3 * ulp / 2, 0x3C02},      // tie -> even (up)
        {1.0f + ulp / 2 * 1.01f, 0x3C01},  // above the tie
        {65519.0f, 0x7BFF},                // just below the overflow threshold
        {65520.0f, 0x7C00},                // rounds to infinity
        {1e-9f, 0x0000},                   // underflows to zero
        {std::ldexp(1.0f, -25) * 1.5f, 0x0001},  // above half the smallest subnormal
    };
    for (const auto& c : cases) EXPECT_EQ(float_to_half(c.value).bits, c.bits) << c.value;
}

TEST(HalfPrecision, EveryHalfSurvivesARoundTrip) {
    for (std::uint32_t bits = 0; bits <= 0xFFFF; ++bits) {
        const float f = half_to_float({static_cast<std::uint16_t>(bits)});
        const std::uint16_t back = float_to_half(f).bits;
        if (std::isnan(f)) {
            EXPECT_TRUE(std::isnan(half_to_float({back})));
        } else {
            ASSERT_EQ(back, bits) << std::hex << bits;
        }
    }
}

TEST(BFloat16, ConvertsWithRounding) {
    EXPECT_EQ(float_to_bfloat16(1.0f).bits, 0x3F80);
    EXPECT_EQ(bfloat16_to_float({0xC040}), -3.0f);
    // 1 + 2^-8 is a tie between 1 and 1 + 2^-7: rounds to even (1).
    EXPECT_EQ(float_to_bfloat16(1.0f + std::ldexp(1.0f, -8)).bits, 0x3F80);
    EXPECT_TRUE(std::isnan(bfloat16_to_float(float_to_bfloat16(std::nanf("")))));
}

TEST(StorageView, AllocatesZeroedAlignedBuffers) {
    for (const DType dtype : {DType::float32, DType::int8, DType::float16, DType::int32}) {
        StorageView s({3, 5}, dtype);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.raw()) % StorageView::kAlignment, 0u);
        EXPECT_EQ(s.size(), 15);
        EXPECT_EQ(s.byte_size(), 15 * dtype_size(dtype));
        for (std::int64_t i = 0; i < s.size(); ++i) EXPECT_EQ(s.value_at(i), 0.0);
    }
}

TEST(StorageView, TypedAccessNamesBothDtypes) {
    StorageView s({2}, DType::float16);
    try {
        (void)s.data<float>();
        FAIL() << "no exception";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "expected dtype float32, storage holds float16");
    }
    EXPECT_NO_THROW((void)s.data<float16_t>());
}

TEST(StorageView, MovesWithoutCopyingAndLeavesSourceEmpty) {
    static_assert(std::is_nothrow_move_constructible_v<StorageView>);
    static_assert(std::is_nothrow_move_assignable_v<StorageView>);
    static_assert(!std::is_copy_constructible_v<StorageView>);
    StorageView a = StorageView::from_values({2, 2}, {1, 2, 3, 4});
    const void* buffer = a.raw();
    StorageView b = std::move(a);
    EXPECT_EQ(b.raw(), buffer);
    EXPECT_EQ(b.shape(), (Shape{2, 2}));
    EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is specified
    StorageView c({1});
    c = std::move(b);
    EXPECT_EQ(c.raw(), buffer);
    EXPECT_EQ(c.value_at(3), 4.0);
}

TEST(StorageView, ResizeReusesALargeEnoughBuffer) {
    StorageView s({100, 64});
    const void* buffer = s.raw();
    s.resize({10, 64});
    EXPECT_EQ(s.raw(), buffer);
    s.resize({100, 64});
    EXPECT_EQ(s.raw(), buffer);
    s.resize({200, 64});
    EXPECT_EQ(s.size(), 200 * 64);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.raw()) % StorageView::kAlignment, 0u);
}

TEST(StorageView, ViewsShareMemoryAndCannotGrow) {
    alignas(64) float memory[6] = {1, 2, 3, 4, 5, 6};
    StorageView v = StorageView::view(memory, {2, 3}, DType::float32);
    EXPECT_TRUE(v.is_view());
    v.data<float>()[0] = 9;
    EXPECT_EQ(memory[0], 9);
    EXPECT_NO_THROW(v.resize({3, 2}));
    EXPECT_THROW(v.resize({4, 2}), Error);
    // Shrunk, it may grow back to the memory it was given, and no further.
    v.resize({1});
    EXPECT_NO_THROW(v.resize({6}));
    EXPECT_EQ(v.raw(), memory);
    StorageView copy = v.copy();
    EXPECT_FALSE(copy.is_view());
    EXPECT_NE(copy.raw(), v.raw());
    EXPECT_EQ(copy.value_at(5), 6.0);
}

TEST(Arena, LendsOneBlockToPhaseAfterPhase) {
    Arena arena;
    StorageView a, b, c;
    arena.lend({{&a, {10}}, {&b, {3, 5}, DType::int32}});
    const std::uint64_t first = arena.phase();
    ASSERT_TRUE(a.is_view() && b.is_view());
    EXPECT_EQ(b.dtype(), DType::int32);
    // Each view starts aligned, after the one before it.
    for (const StorageView* v : {&a, &b}) EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v->raw()) % 64, 0u);
    EXPECT_GE(static_cast<const char*>(b.raw()), static_cast<const char*>(a.raw()) + a.byte_size());
    EXPECT_NO_THROW(a.resize({2, 5}));
    EXPECT_THROW(a.resize({11}), Error);

    // A later phase that fits takes the same memory; one that does not grows the block.
    const void* base = a.raw();
    arena.lend({{&c, {20}}});
    EXPECT_GT(arena.phase(), first);
    EXPECT_EQ(c.raw(), base);
    arena.lend({{&c, {1 << 20}}});
    EXPECT_GE(arena.capacity(), std::size_t{4} << 20);
    c.data<float>()[(1 << 20) - 1] = 1.0f;
}

TEST(StorageView, ShapeErrorsAreReported) {
    StorageView s({2, 3});
    EXPECT_NO_THROW(s.reshape({3, 2}));
    EXPECT_THROW(s.reshape({4, 2}), Error);
    EXPECT_THROW(s.dim(2), Error);
    EXPECT_EQ(s.dim(-1), 2);
    EXPECT_THROW(shape_size({-1, 2}), Error);
    EXPECT_THROW(shape_size({1ll << 40, 1ll << 40}), Error);
    EXPECT_EQ(shape_string({1500, 384}), "[1500, 384]");
}

TEST(StorageView, ConvertsBetweenDtypes) {
    const StorageView f = StorageView::from_values({3}, {1.5f, -2.25f, 65504.0f});
    const StorageView h = f.to(DType::float16);
    EXPECT_EQ(h.dtype(), DType::float16);
    const StorageView back = h.to(DType::float32);
    for (std::int64_t i = 0; i < 3; ++i) EXPECT_EQ(back.value_at(i), f.value_at(i));
    StorageView ints({2}, DType::int16);
    ints.data<std::int16_t>()[1] = -7;
    EXPECT_EQ(ints.to(DType::float32).data<float>()[1], -7.0f);
    EXPECT_THROW((void)ints.to(DType::int8), Error);
    EXPECT_EQ(StorageView::scalar(2.5f).scalar_value(), 2.5);
    EXPECT_EQ(StorageView::scalar(2.5f).rank(), 0u);
}

}  // namespace
}  // namespace loquanta::asr
