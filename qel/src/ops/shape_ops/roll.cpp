// Construction and reads of the roll view.
#include "qel/src/ops/shape_ops/roll.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "qel/src/checks.hpp"
#include "qel/src/ops/shape_ops/view.hpp"
#include "qel/src/storage/block_cache.hpp"

namespace qel::ops::shape_ops::roll {

using storage::buf::StridedBuf;

namespace {

constexpr std::size_t TURN_BUFFER_BYTES = std::size_t{64} << 10;

// Turns the bytes `a` then `b` at `p` (of `a_len` and `b_len` bytes) into `b` then `a`, in place. Once the shorter
// run fits the buffer on the stack, it is set aside while the longer one moves over at once (a roll by a few rows).
// Until then each swap puts the shorter run where it ends, and the rest is the same turn over fewer bytes (every
// byte moves about once).
void rotate_bytes(std::byte* p, std::size_t a_len, std::size_t b_len) {
    std::array<std::byte, TURN_BUFFER_BYTES> tmp;
    while (a_len != 0 && b_len != 0) {
        if (std::min(a_len, b_len) <= tmp.size()) {
            if (a_len <= b_len) {
                std::memcpy(tmp.data(), p, a_len);
                std::memmove(p, p + a_len, b_len);
                std::memcpy(p + b_len, tmp.data(), a_len);
            } else {
                std::memcpy(tmp.data(), p + a_len, b_len);
                std::memmove(p + b_len, p, a_len);
                std::memcpy(p, tmp.data(), b_len);
            }
            return;
        }
        if (a_len <= b_len) {
            // a b1 b2, |b2| = |a| -> b2 b1 a: a is in place, b2 b1 remains to be turned into b1 b2.
            view::swap_bytes(p, p + b_len, a_len, tmp);
            b_len -= a_len;
        } else {
            // a1 a2 b, |a1| = |b| -> b a2 a1: b is in place, a2 a1 remains to be turned into a1 a2.
            view::swap_bytes(p, p + a_len, b_len, tmp);
            p += b_len;
            a_len -= b_len;
        }
    }
}

}  // namespace

Result<Roll> Roll::create(Handle input, std::int64_t shift, std::size_t dim) {
    const std::span<const std::uint64_t> shape = input.meta().shape.extents();
    if (dim >= shape.size()) [[unlikely]] {
        return fail(ErrorKind::InvalidShapeOperation, "roll dim {} is out of bounds for array with ndim {}", dim,
                    shape.size());
    }
    const std::uint64_t n = shape[dim];
    std::uint64_t reduced = 0;
    if (n != 0) {
        // The Euclidean remainder, computed wide: n may exceed the signed range.
        const __int128 r = static_cast<__int128>(shift) % static_cast<__int128>(n);
        reduced = static_cast<std::uint64_t>(r < 0 ? r + static_cast<__int128>(n) : r);
    }
    return Roll(std::move(input), reduced, static_cast<std::uint8_t>(dim));
}

const storage::ArrayStorage* Roll::whole_box_input(Ranges& ranges) const {
    // Turned in place only where each position along the dimension is one run of a row-major destination: every
    // dimension before it a single position.
    bool whole = shift_ != 0 && ranges.size() > dim_ && ranges[dim_].start == 0 && ranges[dim_].end == shape()[dim_];
    for (std::size_t d = 0; whole && d < dim_; ++d) whole = ranges[d].len() == 1;
    return whole ? &input_ : nullptr;
}

storage::BlockGrid Roll::block_grid(std::size_t dim) const {
    const storage::BlockGrid in = storage::core_trait::input_block_grid(input_, dim);
    const std::span<const std::uint32_t> blocks = input_.meta().spec.dynamic().block_shape.as_span();
    const std::uint64_t n = shape()[dim];
    // One block along the dimension shows here as its two parts, on either side of the wrap: a cut between them would
    // only part them.
    if (dim != dim_ || shift_ == 0 || dim >= blocks.size() || blocks[dim] <= 1 || blocks[dim] >= n ||
        input_.meta().reach.memory_only) {
        return in;
    }
    // The input's blocks begin on a grid of phase `from` counted from 0, moved round by its seam (a roll's, or one a
    // flip mirrored; 0 for a table): a block begins at the seam, and the starts on its two sides lie n apart in
    // phase. Moved round once more by the shift: input position q shows here at q + s, or q + s - n past the end.
    const std::uint64_t b = blocks[dim];
    if (in.seam != 0 && in.before != (in.after % b + b - n % b) % b) return {};
    const std::uint64_t from = (in.after % b + b - in.seam % b) % b;
    const std::uint64_t seam = in.seam >= n - shift_ ? in.seam - (n - shift_) : in.seam + shift_;
    if (seam == 0) return from == 0 ? storage::BlockGrid{} : storage::BlockGrid{b, 0, 0, from};
    const std::uint64_t moved = (from + seam % b) % b;
    return {b, seam, (moved + b - n % b) % b, moved};
}

Result<StridedBuf> Roll::read_data(std::span<const Range> ranges, storage::ReadContext& ctx, StridedBuf* out) const {
    const std::span<const std::uint64_t> extents_in = shape();
    QEL_TRY(error::check_get_range(ranges, extents_in));
    QEL_TRY(storage::buf::check_out_buf(out, extents_in));
    const std::uint64_t a = ranges[dim_].start;
    const std::uint64_t b = ranges[dim_].end;
    const std::uint64_t s = shift_;
    const std::uint64_t n = extents_in[dim_];

    // The reader's box as the input sees it: moved back by the shift, or the whole dimension where it wraps.
    const auto box = view::declare_mapped_box(*this, input_, ranges.size(), ctx, [&](const Ranges& declared) {
        Ranges in(declared);
        const Range r = declared[dim_];
        if (r.start >= s || r.end <= s) {
            in[dim_] = r.start >= s ? Range{r.start - s, r.end - s} : Range{r.start + n - s, r.end + n - s};
        } else {
            in[dim_] = Range{0, n};
        }
        return in;
    });
    // A reader that walks a box across the wrap point in order takes the input's last rows first and comes back to
    // the blocks under them at its end: the read keeps one block row of the input under the box (as a reduction does
    // of its own input), since a row past the default budget would otherwise be decoded again for the later pieces,
    // and beside it the one block whose pieces its regions take in turn. Those regions, cut where the input's blocks
    // begin (block_grid), each take a piece of one block.
    if (const Ranges* declared = ctx.declared_box(*this); declared != nullptr && declared->size() == ranges.size() &&
                                                          (*declared)[dim_].start < s && s < (*declared)[dim_].end &&
                                                          !input_.meta().reach.memory_only) {
        const std::span<const std::uint32_t> blocks = input_.meta().spec.block_shape().as_span();
        const std::uint16_t item = input_.dtype().itemsize();
        ArrayVec<std::uint64_t, NDIM_MAX> row, one;
        for (const Range& r : *declared) {
            row.push(r.len());
            one.push(1);
        }
        row[dim_] = 1;
        const std::uint64_t row_bytes =
            storage::block_cache::blocks_under_bytes(extents_in, row.as_span(), blocks, item);
        std::uint64_t bytes = row_bytes;
        if (__builtin_add_overflow(
                bytes, storage::block_cache::blocks_under_bytes(extents_in, one.as_span(), blocks, item), &bytes)) {
            bytes = UINT64_MAX;
        }
        // A reader that walks the box a band of rows at a time across every block of a row (a whole reduction)
        // keeps the wrapped row beside the rows its band takes: two rows, where they fit the largest budget.
        std::uint64_t both = 0;
        if (!__builtin_add_overflow(bytes, row_bytes, &both) && both <= ctx.largest_budget()) bytes = both;
        ctx.keep_block_row(bytes);
    }
    // Wholly after or wholly before the wrap point: one input box, passed through.
    if (a >= s || b <= s) {
        Ranges input_ranges(ranges);
        input_ranges[dim_] = a >= s ? Range{a - s, b - s} : Range{a + n - s, b + n - s};
        return input_.read_data(input_ranges, ctx, out);
    }

    const view::BoxExtents extents = QEL_TRY(view::box_extents(ranges));
    const dtype::Dtype& dt = dtype();
    StridedBuf dest = QEL_TRY(view::destination(out, ctx, extents, dt, input_.meta().spec.dynamic().layout_order));
    if (view::has_empty_range(ranges)) return dest;

    const auto dest_strides = dest.strides();
    const std::size_t stride = static_cast<std::size_t>(dest_strides[dim_]);
    // A read of the whole dimension into a destination whose positions along it are one run each, one after another:
    // the input's box read at once straight into the destination, then turned in place. Its two parts would be read
    // from the same stored blocks, kept decoded beside the destination until the second part is read.
    if (a == 0 && b == n && view::parts_contiguous(dest_strides, extents, dim_, dt.itemsize())) {
        StridedBuf into = view::join_part(dest, 0, dest_strides, extents, dt.itemsize(), true);
        QEL_TRY(input_.read_data(ranges, ctx, &into));
        rotate_bytes(reinterpret_cast<std::byte*>(into.data_mut().data()), static_cast<std::size_t>(n - s) * stride,
                     static_cast<std::size_t>(s) * stride);
        return dest;
    }

    // Input [a + n - s, n) fills positions [0, s - a), input [0, b - s) the rest.
    const Range parts[2] = {{a + n - s, n}, {0, b - s}};
    const std::uint64_t places[2] = {0, s - a};
    for (int p = 0; p < 2; ++p) {
        Ranges input_ranges(ranges);
        input_ranges[dim_] = parts[p];
        StridedBuf into = view::sub_view(dest, static_cast<std::size_t>(places[p]) * stride, dest_strides);
        QEL_TRY(input_.read_data(input_ranges, ctx, &into));
    }
    return dest;
}

}  // namespace qel::ops::shape_ops::roll
