#include "asr/arena.hpp"

#include <utility>

namespace loquanta::asr {

namespace {

std::size_t aligned_bytes(const Arena::Lease& lease) {
    const std::size_t bytes = static_cast<std::size_t>(shape_size(lease.shape)) * dtype_size(lease.dtype);
    return (bytes + StorageView::kAlignment - 1) / StorageView::kAlignment * StorageView::kAlignment;
}

}  // namespace

void Arena::lend(const std::vector<Lease>& leases) {
    ++phase_;
    std::size_t total = 0;
    for (const Lease& lease : leases) total += aligned_bytes(lease);
    if (total > block_.byte_size()) {
        // Nothing lent from the old block is used any more: free it before mapping the larger one.
        block_ = StorageView(DType::uint8);
        block_.resize({static_cast<std::int64_t>(total)});
    }
    auto* base = static_cast<std::uint8_t*>(block_.raw());
    std::size_t offset = 0;
    for (const Lease& lease : leases) {
        *lease.target = StorageView::view(base + offset, lease.shape, lease.dtype);
        offset += aligned_bytes(lease);
    }
}

}  // namespace loquanta::asr
