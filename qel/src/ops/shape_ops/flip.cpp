// Construction and read-then-copy reads of the flip view.
#include "qel/src/ops/shape_ops/flip.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "qel/src/checks.hpp"
#include "qel/src/ops/shape_ops/view.hpp"

namespace qel::ops::shape_ops::flip {

namespace params = storage::params;
using storage::buf::StridedBuf;
using storage::buf::Strides;

Result<Flip> Flip::create(Handle input, std::span<const std::size_t> dims) {
    const std::size_t ndim = input.meta().shape.ndim();
    Flipped flipped;
    for (std::size_t d = 0; d < ndim; ++d) flipped.push(false);
    for (std::size_t d : dims) {
        if (d >= ndim) [[unlikely]] {
            return fail(ErrorKind::InvalidShapeOperation, "flip dim {} is out of bounds for array with ndim {}", d,
                        ndim);
        }
        if (flipped[d]) [[unlikely]]
            return fail(ErrorKind::InvalidShapeOperation, "duplicate dim {} in flip", d);
        flipped[d] = true;
    }
    return Flip(std::move(input), flipped);
}

params::ArraySpec Flip::spec() const {
    const params::ArraySpecOwned& in = input_.meta().spec;
    return params::ArraySpec(in.shared(), in.dynamic(), params::SPEC_TAG_DERIVED);
}

namespace {

// Boxes from this size are turned in place in the destination rather than read into a buffer of their own.
constexpr std::uint64_t IN_PLACE_MIN_BYTES = std::uint64_t{1} << 20;

// Swaps `pairs` pairs of `run`-byte runs: the one at `lo` with the one at `hi`, then each `step` bytes nearer the
// other. The runs of a pair never overlap.
template <std::size_t N>
void swap_runs_of(std::byte* lo, std::byte* hi, std::ptrdiff_t step, std::size_t pairs) {
    for (std::size_t k = 0; k < pairs; ++k, lo += step, hi -= step) {
        std::byte a[N];
        std::byte b[N];
        std::memcpy(a, lo, N);
        std::memcpy(b, hi, N);
        std::memcpy(lo, b, N);
        std::memcpy(hi, a, N);
    }
}

void swap_runs(std::byte* lo, std::byte* hi, std::ptrdiff_t step, std::size_t pairs, std::size_t run) {
    switch (run) {
        case 1:
            return swap_runs_of<1>(lo, hi, step, pairs);
        case 2:
            return swap_runs_of<2>(lo, hi, step, pairs);
        case 4:
            return swap_runs_of<4>(lo, hi, step, pairs);
        case 8:
            return swap_runs_of<8>(lo, hi, step, pairs);
        case 16:
            return swap_runs_of<16>(lo, hi, step, pairs);
        default:
            break;
    }
    std::array<std::byte, 256> tmp;
    for (std::size_t k = 0; k < pairs; ++k, lo += step, hi -= step) view::swap_bytes(lo, hi, run, tmp);
}

// Whether every position of a box of `extents` lies at its own bytes through `strides`, each stride of a dimension
// longer than one position positive: such a buffer can be turned in place.
bool distinct_positions(const Strides& strides, std::span<const std::size_t> extents, std::size_t itemsize) {
    view::BoxExtents dims;
    for (std::size_t d = 0; d < extents.size(); ++d) {
        if (extents[d] <= 1) continue;
        if (strides[d] <= 0) return false;
        dims.push(d);
    }
    std::sort(dims.begin(), dims.end(), [&](std::size_t a, std::size_t b) { return strides[a] < strides[b]; });
    std::size_t reach = itemsize;
    for (std::size_t d : dims) {
        if (static_cast<std::size_t>(strides[d]) < reach) return false;
        reach = static_cast<std::size_t>(strides[d]) * extents[d];
    }
    return true;
}

// Reverses the box of `extents` at `base` through `strides` in place along dimension `dim`. Where the other
// dimensions lay each position along `dim` out as one run of bytes (a row of a row-major box reversed along its
// rows), the runs are swapped whole; else each line along `dim` is reversed element by element.
void reverse_in_place(std::byte* base, const Strides& strides, std::span<const std::size_t> extents, std::size_t dim,
                      std::size_t itemsize) {
    const std::size_t n = extents[dim];
    if (n < 2) return;
    const std::ptrdiff_t step = strides[dim];
    view::BoxExtents others;
    for (std::size_t d = 0; d < extents.size(); ++d) {
        if (d != dim && extents[d] > 1) others.push(d);
    }
    std::sort(others.begin(), others.end(), [&](std::size_t a, std::size_t b) { return strides[a] < strides[b]; });
    std::size_t run = itemsize;
    for (std::size_t d : others) {
        if (static_cast<std::size_t>(strides[d]) != run) break;
        run *= extents[d];
    }
    std::size_t elements = 1;
    for (std::size_t d : others) elements *= extents[d];
    if (run == elements * itemsize) {
        swap_runs(base, base + static_cast<std::ptrdiff_t>(n - 1) * step, step, n / 2, run);
        return;
    }
    view::BoxExtents position;
    for (std::size_t k = 0; k < others.size(); ++k) position.push(0);
    while (true) {
        std::ptrdiff_t offset = 0;
        for (std::size_t k = 0; k < others.size(); ++k) {
            offset += static_cast<std::ptrdiff_t>(position[k]) * strides[others[k]];
        }
        std::byte* line = base + offset;
        swap_runs(line, line + static_cast<std::ptrdiff_t>(n - 1) * step, step, n / 2, itemsize);
        std::size_t k = others.size();
        while (k > 0 && ++position[k - 1] == extents[others[k - 1]]) position[--k] = 0;
        if (k == 0) break;
    }
}

}  // namespace

const storage::ArrayStorage* Flip::whole_box_input(Ranges& ranges) const {
    // The box is its mirrored box of the input, read straight into the destination and turned there (read_data).
    if (input_.in_place_strides() || ranges.size() != flipped_.size() ||
        std::ranges::none_of(flipped_, std::identity{})) {
        return nullptr;
    }
    const std::span<const std::uint64_t> extents = shape();
    for (std::size_t d = 0; d < ranges.size(); ++d) {
        if (flipped_[d]) ranges[d] = Range{extents[d] - ranges[d].end, extents[d] - ranges[d].start};
    }
    return &input_;
}

bool Flip::moves_positions() const {
    const std::span<const std::uint64_t> extents = shape();
    for (std::size_t d = 0; d < flipped_.size(); ++d) {
        if (flipped_[d] && extents[d] > 1) return true;
    }
    return false;
}

storage::BlockGrid Flip::block_grid(std::size_t dim) const {
    const storage::BlockGrid in = storage::core_trait::input_block_grid(input_, dim);
    const std::span<const std::uint32_t> blocks = input_.meta().spec.dynamic().block_shape.as_span();
    if (dim >= flipped_.size() || !flipped_[dim] || dim >= blocks.size() || blocks[dim] <= 1 ||
        input_.meta().reach.memory_only) {
        return in;
    }
    // Position p shows input position n - 1 - p: a block that begins at input position q ends here at n - q, so the
    // input's blocks after its seam lie here before n - seam, and those before it after.
    const std::uint64_t b = blocks[dim];
    const std::uint64_t n = shape()[dim];
    const auto mirrored = [&](std::uint64_t start) { return (n % b + b - start % b) % b; };
    if (in.seam == 0) return {b, 0, 0, mirrored(in.after)};
    return {b, n - in.seam, mirrored(in.after), mirrored(in.before)};
}

Result<StridedBuf> Flip::read_data(std::span<const Range> ranges, storage::ReadContext& ctx, StridedBuf* out) const {
    const std::span<const std::uint64_t> extents_in = shape();
    const view::BoxExtents extents = QEL_TRY(view::checked_box(ranges, extents_in, out));

    // Element j of a reversed dimension's box is input element E - 1 - (start + j).
    Ranges input_ranges;
    for (std::size_t d = 0; d < ranges.size(); ++d) {
        const std::uint64_t e = extents_in[d];
        input_ranges.push(flipped_[d] ? Range{e - ranges[d].end, e - ranges[d].start} : ranges[d]);
    }
    const auto box = view::declare_mapped_box(*this, input_, ranges.size(), ctx, [&](const Ranges& b) {
        Ranges in;
        for (std::size_t d = 0; d < b.size(); ++d) {
            in.push(flipped_[d] ? Range{extents_in[d] - b[d].end, extents_in[d] - b[d].start} : b[d]);
        }
        return in;
    });
    const dtype::Dtype& dt = dtype();
    const std::size_t itemsize = dt.itemsize();
    StridedBuf dest = QEL_TRY(view::destination(out, ctx, extents, dt, input_.meta().spec.dynamic().layout_order));
    // An empty box is still asked of the input, which checks it as it checks any other.
    if (view::has_empty_range(ranges)) {
        QEL_TRY(input_.read_data(input_ranges, ctx, nullptr));
        return dest;
    }
    // An input whose reads view memory is copied from once, reversed. Any other writes its box into the destination,
    // which is then turned in place: no buffer of the box beside the destination (a column read out through the flip
    // holds the column alone, as read directly).
    // A small box is read into a buffer of its own and copied reversed, which the backwards copy kernel does faster
    // than the turn in place, holding little.
    const Strides dest_strides = dest.strides();
    std::uint64_t bytes = itemsize;
    for (std::size_t e : extents) bytes = bytes > IN_PLACE_MIN_BYTES ? bytes : bytes * e;
    if (input_.in_place_strides()) return copy_reversed(input_ranges, extents, ctx, std::move(dest));
    if (bytes < IN_PLACE_MIN_BYTES || !distinct_positions(dest_strides, extents, itemsize)) {
        // In one part, the input's own read (a view where it can give one, as a broadcast does) is copied from.
        ArrayVec<std::uint64_t, NDIM_MAX> cut;
        if (input_cuts(input_ranges, cut) == 1) return copy_reversed(input_ranges, extents, ctx, std::move(dest));
        StridedBuf source =
            QEL_TRY(view::destination(nullptr, ctx, extents, dt, input_.meta().spec.dynamic().layout_order));
        QEL_TRY(read_input_parts(input_ranges, ctx, source));
        copy_box_reversed(source, extents, dest);
        return dest;
    }
    QEL_TRY(read_input_parts(input_ranges, ctx, dest));
    std::byte* base = reinterpret_cast<std::byte*>(dest.data_mut().data());
    for (std::size_t d = 0; d < extents.size(); ++d) {
        if (flipped_[d]) reverse_in_place(base, dest_strides, extents, d, itemsize);
    }
    return dest;
}

std::size_t Flip::input_cuts(const Ranges& input_ranges, ArrayVec<std::uint64_t, NDIM_MAX>& cut) const {
    const std::size_t ndim = input_ranges.size();
    const std::span<const std::uint32_t> blocks = input_.meta().spec.dynamic().block_shape.as_span();
    std::size_t parts = 1;
    for (std::size_t d = 0; d < ndim; ++d) {
        const Range r = input_ranges[d];
        std::uint64_t at = r.end;
        if (flipped_[d] && d < blocks.size() && blocks[d] > 1 && !input_.meta().reach.memory_only) {
            const std::uint64_t b = blocks[d];
            const std::uint64_t next = r.start / b * b + b;
            if (r.start % b != 0 && next < r.end) at = next;
        }
        cut.push(at);
        if (at != r.end) parts *= 2;
    }
    return parts;
}

Result<void> Flip::read_input_parts(const Ranges& input_ranges, storage::ReadContext& ctx, StridedBuf& dest) const {
    // The input's box in the order the reader takes it: along a reversed dimension, from its last position back. Where
    // that box begins inside one of the input's blocks, it is read in two parts, the one after that block's end first:
    // read at once, the block the reader finishes and the one it starts would be decoded and kept together, past what
    // the read keeps for one block row, and the one it starts dropped and decoded again for the next piece.
    const std::size_t ndim = input_ranges.size();
    ArrayVec<std::uint64_t, NDIM_MAX> cut;
    const std::size_t parts = input_cuts(input_ranges, cut);
    const Strides& strides = dest.strides();
    for (std::size_t part = 0; part < parts; ++part) {
        // Bit k of `part` picks, along the k-th dimension that is cut, its first part ([cut, end)) or its second.
        Ranges in;
        std::size_t offset = 0;
        std::size_t bit = 0;
        for (std::size_t d = 0; d < ndim; ++d) {
            Range r = input_ranges[d];
            if (cut[d] != r.end) { r = (part >> bit++ & 1) == 0 ? Range{cut[d], r.end} : Range{r.start, cut[d]}; }
            offset += static_cast<std::size_t>(r.start - input_ranges[d].start) * static_cast<std::size_t>(strides[d]);
            in.push(r);
        }
        StridedBuf into = view::sub_view(dest, offset, strides);
        QEL_TRY(input_.read_data(in, ctx, &into));
    }
    return {};
}

Result<StridedBuf> Flip::copy_reversed(const Ranges& input_ranges, const view::BoxExtents& extents,
                                       storage::ReadContext& ctx, StridedBuf dest) const {
    const StridedBuf source = QEL_TRY(input_.read_data(input_ranges, ctx, nullptr));
    QEL_ASSERT(source.ndim() == extents.size(), "assertion failed: source.ndim() == ndim");
    copy_box_reversed(source, extents, dest);
    return dest;
}

void Flip::copy_box_reversed(const StridedBuf& source, const view::BoxExtents& extents, StridedBuf& dest) const {
    const dtype::Dtype& dt = dtype();
    // One kernel call copies the whole box, reading the reversed dimensions backwards from their last
    // element; that needs every such start inside the source.
    const Strides& src_strides = source.strides();
    const Strides dest_strides = dest.strides();
    std::ptrdiff_t last = 0;
    Strides backwards;
    for (std::size_t d = 0; d < extents.size(); ++d) {
        backwards.push(flipped_[d] ? -src_strides[d] : src_strides[d]);
        if (flipped_[d]) last += static_cast<std::ptrdiff_t>(extents[d] - 1) * src_strides[d];
    }
    bool all_forward = true;
    for (std::size_t d = 0; d < extents.size(); ++d) all_forward = all_forward && src_strides[d] >= 0;
    if (all_forward) {
        view::copy_box(source, static_cast<std::size_t>(last), backwards, dest, 0, dest_strides, extents, dt);
        return;
    }

    // Otherwise one kernel call per position of the reversed dimensions copies the block of the dimensions
    // kept in order, row-major.
    view::BoxExtents inner;
    view::BoxExtents outer;
    for (std::size_t d = 0; d < extents.size(); ++d) {
        inner.push(flipped_[d] ? 1 : extents[d]);
        outer.push(flipped_[d] ? extents[d] : 1);
    }
    view::BoxExtents position;
    for (std::size_t d = 0; d < extents.size(); ++d) position.push(0);
    while (true) {
        std::ptrdiff_t src_offset = 0;
        std::ptrdiff_t dest_offset = 0;
        for (std::size_t d = 0; d < extents.size(); ++d) {
            if (!flipped_[d]) continue;
            src_offset += static_cast<std::ptrdiff_t>(position[d]) * src_strides[d];
            dest_offset += static_cast<std::ptrdiff_t>(extents[d] - 1 - position[d]) * dest_strides[d];
        }
        QEL_ASSERT(src_offset >= 0 && dest_offset >= 0, "assertion failed: offsets inside the buffers");
        view::copy_box(source, static_cast<std::size_t>(src_offset), src_strides, dest,
                       static_cast<std::size_t>(dest_offset), dest_strides, inner, dt);
        std::size_t d = extents.size();
        while (d > 0 && ++position[d - 1] == outer[d - 1]) position[--d] = 0;
        if (d == 0) break;
    }
}

}  // namespace qel::ops::shape_ops::flip
