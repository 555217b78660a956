#pragma once
// StorageView: an n-dimensional array of one element type, row-major, in a
// 64-byte-aligned buffer that it either owns or merely views.
//
// Moves are noexcept and never copy data; copies are explicit (`copy()`),
// because a hidden copy of a weight matrix is a bug. `resize` keeps the
// buffer when it is large enough, so per-token work can reuse its outputs
// without allocating.

#include "asr/error.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace loquanta::asr {

// Element types. The first six values are the type ids of model.bin files.
enum class DType : std::uint8_t {
    float32 = 0,
    int8 = 1,
    int16 = 2,
    int32 = 3,
    float16 = 4,
    bfloat16 = 5,
    uint8 = 6,  // runtime only (shifted int8 activations); never stored in a file
};

// IEEE binary16 and bfloat16 as stored bits; convert with the functions below.
struct float16_t {
    std::uint16_t bits = 0;
};
struct bfloat16_t {
    std::uint16_t bits = 0;
};

std::size_t dtype_size(DType dtype);
const char* dtype_name(DType dtype);  // "float32", "int8", ...
bool is_float_dtype(DType dtype);     // float32, float16, bfloat16

template <typename T> struct DTypeOf;
template <> struct DTypeOf<float> { static constexpr DType value = DType::float32; };
template <> struct DTypeOf<std::int8_t> { static constexpr DType value = DType::int8; };
template <> struct DTypeOf<std::int16_t> { static constexpr DType value = DType::int16; };
template <> struct DTypeOf<std::int32_t> { static constexpr DType value = DType::int32; };
template <> struct DTypeOf<float16_t> { static constexpr DType value = DType::float16; };
template <> struct DTypeOf<bfloat16_t> { static constexpr DType value = DType::bfloat16; };
template <> struct DTypeOf<std::uint8_t> { static constexpr DType value = DType::uint8; };
template <typename T> inline constexpr DType dtype_of = DTypeOf<T>::value;

// Round-to-nearest-even conversions (NaN and infinities preserved).
float half_to_float(float16_t h);
float16_t float_to_half(float f);
float bfloat16_to_float(bfloat16_t b);
bfloat16_t float_to_bfloat16(float f);

using Shape = std::vector<std::int64_t>;
std::string shape_string(const Shape& shape);  // "[1500, 384]"
// Element count; throws when a dimension is negative or the count overflows.
std::int64_t shape_size(const Shape& shape);

class StorageView {
public:
    static constexpr std::size_t kAlignment = 64;

    StorageView() = default;  // empty float32, rank 1 with 0 elements
    explicit StorageView(DType dtype);
    // Allocates a zero-filled buffer.
    explicit StorageView(Shape shape, DType dtype = DType::float32);
    // A rank-0 float32 scalar or a float32 vector with these values (tests, small tables).
    static StorageView scalar(float value);
    static StorageView from_values(Shape shape, std::initializer_list<float> values);
    // Views memory owned elsewhere; the caller keeps it alive and aligned enough for its type.
    static StorageView view(void* data, Shape shape, DType dtype);
    static StorageView view(const void* data, Shape shape, DType dtype);  // read-only in spirit

    StorageView(StorageView&& other) noexcept;
    StorageView& operator=(StorageView&& other) noexcept;
    StorageView(const StorageView&) = delete;
    StorageView& operator=(const StorageView&) = delete;
    ~StorageView();

    StorageView copy() const;  // deep copy that owns its buffer

    DType dtype() const { return dtype_; }
    const Shape& shape() const { return shape_; }
    std::size_t rank() const { return shape_.size(); }
    // Dimension `index`; negative counts from the end. Throws when out of range.
    std::int64_t dim(int index) const;
    std::int64_t size() const { return size_; }  // number of elements
    std::size_t byte_size() const { return static_cast<std::size_t>(size_) * dtype_size(dtype_); }
    bool empty() const { return size_ == 0; }
    bool is_view() const { return !owned_; }

    // Typed access; throws Error("expected dtype float32, storage holds float16") on a mismatch.
    template <typename T> T* data() {
        check_dtype(dtype_of<T>);
        return static_cast<T*>(data_);
    }
    template <typename T> const T* data() const {
        check_dtype(dtype_of<T>);
        return static_cast<const T*>(data_);
    }
    void* raw() { return data_; }
    const void* raw() const { return data_; }

    // The single value of a one-element storage of any dtype, converted.
    double scalar_value() const;
    // Element `index` of any dtype, converted (checked; for tests and small tables).
    double value_at(std::int64_t index) const;

    // Gives the storage a new shape (and dtype); the buffer is reused when it is
    // large enough, contents are then unspecified. A view cannot grow beyond
    // the memory it was given.
    void resize(Shape shape);
    void resize(Shape shape, DType dtype);
    // Same elements, another shape; throws when the element count differs.
    void reshape(Shape shape);
    void fill_zero();
    // The buffer will be written in scattered places only (a cache sized for
    // its longest use): back it with small pages, so that the parts never
    // written take no memory. Call before writing to a fresh buffer.
    void expect_sparse_use();

    // A converted copy (float32 <-> float16/bfloat16, integers -> float32 by value).
    StorageView to(DType dtype) const;

private:
    void check_dtype(DType expected) const;
    void release() noexcept;

    DType dtype_ = DType::float32;
    Shape shape_ = {0};
    std::int64_t size_ = 0;
    void* data_ = nullptr;
    std::size_t capacity_ = 0;  // bytes allocated, or the bytes a view was given
    bool owned_ = true;
};

}  // namespace loquanta::asr
