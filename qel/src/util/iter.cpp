// Block records of the block extension and the iterator's fatal stops.
#include "qel/src/util/iter.hpp"

#include <algorithm>

namespace qel::util::iter {

// NdIter::new_with_begin ends here when any of its checks fails, so no iterator exists over a
// reversed or mismatched range.
void new_with_begin_fail() {
    panic("assertion failed: begin.size() == ndim && end.size() == ndim && ext.check_ndim(ndim) && begin <= end in "
          "every dimension");
}

}  // namespace qel::util::iter

namespace qel::util::iter::block {

// The result already describes each dimension's first block, because NdIter reports moves but not
// its starting position; the iterated range must therefore begin at first_block.
NdIterExtBlockOffsetSize NdIterExtBlockOffsetSize::make(std::span<const std::uint64_t> begin,
                                                        std::span<const std::uint64_t> end,
                                                        std::span<const std::uint64_t> block_shape) {
    const std::size_t ndim = begin.size();
    QEL_ASSERT(ndim == end.size() && ndim == block_shape.size(),
               "assertion failed: ndim == end.size() && ndim == block_shape.size()");
    QEL_ASSERT(ndim <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
    NdIterExtBlockOffsetSize ext;
    for (std::size_t dim = 0; dim < ndim; ++dim) {
        const std::uint64_t b = begin[dim];
        const std::uint64_t e = end[dim];
        const std::uint64_t bs = block_shape[dim];
        QEL_ASSERT(b <= e, "assertion failed: begin[dim] <= end[dim]");
        // Must precede the divisions below, which are undefined for zero.
        QEL_ASSERT(bs != 0, "attempt to calculate the remainder with a divisor of zero");
        DimRecord r;
        r.first_block = b / bs;
        r.first_offset = b % bs;
        // The smaller term wins: box 5..17 in blocks of 8 takes min(12, 3) = 3, box 2..5 takes
        // min(3, 6) = 3.
        r.first_size = std::min(e - b, bs - r.first_offset);
        // The end is exclusive, so for 5..16 in blocks of 8 this is block 2 with last_size 0, and
        // block 1 counts as whole.
        r.last_block = e / bs;
        // With 2..5 in blocks of 8, the last record repeats the first: offset 2, size 5 - 2 = 3.
        r.last_offset = r.first_block == r.last_block ? r.first_offset : 0;
        // Both ends in one block: e mod B >= b mod B, so this never wraps.
        r.last_size = e % bs - r.last_offset;
        ext.block_shape_.push(bs);
        ext.records_.push(r);
        ext.offset_.push(r.first_offset);
        ext.size_.push(r.first_size);
    }
    return ext;
}

}  // namespace qel::util::iter::block
