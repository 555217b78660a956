#pragma once
// Arena: one block of memory lent out again and again as views, for buffers
// whose uses follow one another (a window's encoder scratch, then the
// cross-attention keys and values the decoder reads). Kept from call to call,
// the block is faulted in once rather than on every window, and two phases
// that never overlap share the same memory, so keeping it costs no more than
// the larger of them.

#include "asr/storage.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace loquanta::asr {

class Arena {
public:
    // One buffer of a phase: `*target` becomes a view of `shape` elements of
    // `dtype`, which may later be resized to anything no larger.
    struct Lease {
        StorageView* target;
        Shape shape;
        DType dtype = DType::float32;
    };

    // Starts a new phase: every view lent before is invalid from here on.
    // The block grows when the phase needs more (and never shrinks).
    void lend(const std::vector<Lease>& leases);

    // Counts the phases begun, so a holder of views can tell whether they are still its own.
    std::uint64_t phase() const { return phase_; }
    std::size_t capacity() const { return block_.byte_size(); }

private:
    StorageView block_{DType::uint8};
    std::uint64_t phase_ = 0;
};

}  // namespace loquanta::asr
