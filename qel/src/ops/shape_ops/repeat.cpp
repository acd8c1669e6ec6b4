// Construction and read-then-copy reads of the repeat view.
#include "qel/src/ops/shape_ops/repeat.hpp"

#include <algorithm>

#include "qel/src/checks.hpp"
#include "qel/src/ops/shape_ops/view.hpp"

namespace qel::ops::shape_ops::repeat {

namespace params = storage::params;
using storage::buf::StridedBuf;
using storage::buf::Strides;

Result<Repeat> Repeat::create(Handle input, std::uint64_t repeats, std::size_t dim) {
    // A block of the repeated dimension covers its input block's elements with all their copies.
    auto grow_block = [&](params::ArraySpecDynamic& hints, std::uint64_t extent) {
        std::uint32_t& block = hints.block_shape[dim];
        std::uint32_t grown = 0;
        if (__builtin_mul_overflow(block, view::saturate_u32(repeats), &grown)) grown = UINT32_MAX;
        block = std::max<std::uint32_t>(1, std::min(view::saturate_u32(extent), grown));
    };
    return create_as<Repeat>("repeat", std::move(input), repeats, dim, grow_block);
}

Result<StridedBuf> Repeat::read_data(std::span<const Range> ranges, storage::ReadContext& ctx, StridedBuf* out) const {
    const view::BoxExtents extents = QEL_TRY(view::checked_box(ranges, shape_.extents(), out));
    const dtype::Dtype& dt = dtype();
    if (view::has_empty_range(ranges)) return view::destination(out, ctx, extents, dt, hints_.layout_order);

    // Exactly the input elements that the range touches.
    const std::uint64_t r = repeats_;
    const std::uint64_t a = ranges[dim_].start;
    const std::uint64_t b = ranges[dim_].end;
    const std::uint64_t i0 = a / r;
    const std::uint64_t i1 = b / r + (b % r != 0 ? 1 : 0);
    Ranges input_ranges(ranges);
    input_ranges[dim_] = Range{i0, i1};
    const StridedBuf source = QEL_TRY(input_.read_data(input_ranges, ctx, nullptr));
    StridedBuf dest = QEL_TRY(view::destination(out, ctx, extents, dt, hints_.layout_order));

    // The repeated dimension split in two: the input elements, then their copies (source stride 0).
    const Strides& src = source.strides();
    const Strides dst = dest.strides();
    // Elements [g0, g1) (counted from i0), copies [c0, c1) of each.
    auto step = [&](std::uint64_t g0, std::uint64_t g1, std::uint64_t c0, std::uint64_t c1) {
        if (g1 <= g0 || c1 <= c0) return;
        // Wrapping: with one element group the product is never used, and may exceed the signed range.
        const view::DimSplit split{{src[dim_], 0},
                                   {static_cast<std::ptrdiff_t>(static_cast<std::uint64_t>(dst[dim_]) * r), dst[dim_]},
                                   {static_cast<std::size_t>(g1 - g0), static_cast<std::size_t>(c1 - c0)}};
        const std::uint64_t src_offset = g0 * static_cast<std::uint64_t>(src[dim_]);
        const std::uint64_t dest_offset = ((i0 + g0) * r + c0 - a) * static_cast<std::uint64_t>(dst[dim_]);
        view::copy_split_box(source, static_cast<std::size_t>(src_offset), src, dest,
                             static_cast<std::size_t>(dest_offset), dst, extents, dim_, split, dt);
    };
    const std::uint64_t m = i1 - i0;
    const std::uint64_t head = a - i0 * r;
    const std::uint64_t tail = b - (i1 - 1) * r;
    if (m == 1) {
        step(0, 1, head, tail);
    } else {
        std::uint64_t first = 0;
        if (head > 0) {
            step(0, 1, head, r);
            first = 1;
        }
        const std::uint64_t last = tail < r ? m - 1 : m;
        step(first, last, 0, r);
        if (tail < r) step(m - 1, m, 0, tail);
    }
    return dest;
}

}  // namespace qel::ops::shape_ops::repeat
