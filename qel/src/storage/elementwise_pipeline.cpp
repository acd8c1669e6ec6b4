// The type-free part of the element-wise engine, compiled once for two and three operands: operands over
// destinations, the destination layout, the staging decision and buffers, line evaluation and the driver.
#include "qel/src/storage/elementwise_pipeline.hpp"

#include <limits>

#include <fmt/format.h>

#include "qel/src/util/nd_iter_unordered_dyn.hpp"

namespace qel::storage::elementwise_pipeline {

namespace {

using util::buf_pool::BufferPool;
using util::nd_iter_unordered::ElemLayout;
using util::nd_iter_unordered::LineOffsets;
using util::nd_iter_unordered::LineStrides;
using util::nd_iter_unordered::NdIterUnordered;
using util::nd_iter_unordered::stride_index_fail;

// Indexing with a check that stays on in every build. The stride lists come from the operands, and
// nothing guarantees that they are as long as the region has dimensions, so a short one ends in
// `stride_index_fail` instead of a read past its end.
template <class T>
T checked_at(std::span<const T> list, std::size_t index) {
    if (index >= list.size()) [[unlikely]]
        stride_index_fail(list.size(), index);
    return list[index];
}

// Cursors are computed as unsigned integers and become pointers only here. A negative stride is
// then an addition that wraps round to the right address.
std::uint8_t* address(std::uintptr_t a) { return reinterpret_cast<std::uint8_t*>(a); }

// The region's extents, end − start per range.
ArrayVec<std::size_t, NDIM_MAX> extents_of(std::span<const dimension::Range> ranges) {
    // Checked before the pushes, since the list has room for NDIM_MAX entries only. Each range
    // must have start ≤ end, as the unsigned difference would otherwise wrap to a huge extent.
    QEL_ASSERT(ranges.size() <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
    ArrayVec<std::size_t, NDIM_MAX> extents;
    for (const dimension::Range& r : ranges) extents.push(static_cast<std::size_t>(r.end - r.start));
    return extents;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Operands

Operand Operand::new_output(buf::StridedBuf& dest, const dtype::Dtype& dtype) {
    // The operand keeps a span over the strides of `dest` and a pointer to its first element, not
    // copies. `dest` must therefore neither move nor go away while the operand is in use.
    std::uint8_t* data = dest.data_mut().data();
    return Operand(BorrowedView{dest.strides().as_span(), data}, dtype);
}

// An operand holds either a buffer it owns or a borrowed pair of strides and data. Both accessors
// try the owned form first and take the borrowed one otherwise, so a third form would need a
// branch in each of them.
std::span<const std::ptrdiff_t> Operand::strides() const {
    if (const auto* owned = std::get_if<OwnedBuf>(&view_)) return owned->buf.strides().as_span();
    return std::get<BorrowedView>(view_).strides;
}

const std::uint8_t* Operand::data_start() const {
    if (const auto* owned = std::get_if<OwnedBuf>(&view_)) return owned->buf.data().data();
    return std::get<BorrowedView>(view_).data;
}

// ---------------------------------------------------------------------------------------------------
// Evaluation in place

bool distinct_positions(const buf::StridedBuf& buf, std::span<const dimension::Range> ranges, std::size_t itemsize) {
    const std::span<const std::ptrdiff_t> strides = buf.strides().as_span();
    // Too few strides to describe the region counts as "not distinct", which makes `read_into`
    // decline the destination. Strides beyond the region's dimensions are ignored.
    if (strides.size() < ranges.size()) return false;
    const ArrayVec<std::size_t, NDIM_MAX> extents = extents_of(ranges);
    return buf::distinct_positions(strides.first(ranges.size()), extents, itemsize);
}

ReadInto read_into(buf::StridedBuf* out, std::span<const dimension::Range> ranges, std::size_t itemsize) {
    // An empty ReadInto has no destination, so the operand's read then lands elsewhere and only
    // the result is written to `out`. Positions must be distinct because an input's values are
    // first stored there and read back later: two elements sharing a place would overwrite each
    // other before the evaluation reads them. The null test has to come first, as the other two
    // dereference `out`.
    if (out == nullptr || out->is_read_only() || !distinct_positions(*out, ranges, itemsize)) return {};
    return ReadInto{out, itemsize};
}

// ---------------------------------------------------------------------------------------------------
// Output destination and layout

OutputLayout pick_output_layout(std::span<const Operand* const> inputs, std::span<const std::size_t> extents,
                                std::uint16_t itemsize) {
    const std::size_t ndim = extents.size();
    QEL_ASSERT(ndim <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");

    // A dimension is materialized when it gets memory of its own: its extent is below 2, or some
    // input moves along it. In the others every input repeats one element, so the output stores
    // one as well, at stride 0.
    std::array<bool, NDIM_MAX> materialized{};
    for (std::size_t d = 0; d < ndim; ++d) materialized[d] = extents[d] < 2;

    // The whole region's byte size, broadcast dimensions included (wrapping, as the gate only picks an order).
    std::size_t total = itemsize;
    for (std::size_t e : extents) total *= e;
    // With fewer than two dimensions there is no order to choose, and a region of up to 4096 bytes
    // stays row-major whatever its inputs look like.
    const bool gate = ndim >= 2 && total > 4096;

    using Order = ArrayVec<std::uint8_t, NDIM_MAX>;
    // `reference` is the dimension order of the first input. The first input that differs clears
    // `agreed` for good, after which the loop only goes on collecting `materialized`.
    Order reference;
    bool visited = false;
    bool agreed = true;
    for (const Operand* input : inputs) {
        const std::span<const std::ptrdiff_t> strides = input->strides();
        for (std::size_t d = 0; d < ndim; ++d) {
            // Done for each input, even once the orders disagree. It also proves that the stride
            // list covers every dimension, which lets `key` below index it unchecked.
            if (checked_at(strides, d) != 0) materialized[d] = true;
        }
        if (gate && agreed) {
            // Unit and repeated dimensions rank outermost; then larger strides outward, a negative stride
            // ranking above every positive one. Stable insertion sort by descending key.
            auto key = [&](std::size_t d) {
                return extents[d] < 2 || strides[d] == 0 ? std::numeric_limits<std::size_t>::max()
                                                         : static_cast<std::size_t>(strides[d]);
            };
            Order order;
            for (std::size_t d = 0; d < ndim; ++d) order.push(static_cast<std::uint8_t>(d));
            // The strict comparison keeps equal keys in index order, so inputs with the same ties
            // give the same order. For extents {10, 10, 10} and strides {8, 80, 800} the result is
            // {2, 1, 0}, outermost first.
            for (std::size_t k = 1; k < ndim; ++k) {
                const std::uint8_t d = order[k];
                std::size_t j = k;
                for (; j > 0 && key(d) > key(order[j - 1]); --j) order[j] = order[j - 1];
                order[j] = d;
            }
            if (!visited) {
                reference = order;
            } else if (order != reference) {
                agreed = false;
            }
        }
        visited = true;
    }

    // A repeated dimension counts as one element when strides are packed, so it takes no room in
    // the buffer.
    auto effective = [&](std::size_t d) { return materialized[d] ? extents[d] : std::size_t{1}; };
    OutputLayout layout;
    for (std::size_t d = 0; d < ndim; ++d) layout.strides.push(itemsize);
    // Packs the dimensions from the innermost of the agreed order outward, so that the output lies
    // in memory as its inputs do. With the order {2, 1, 0}, extents of 10 and 8-byte elements,
    // dimension 0 gets stride 8, dimension 1 gets 80 and dimension 2 gets 800, the strides of the
    // input itself.
    if (gate && visited && agreed) {
        std::size_t p = itemsize;
        for (std::size_t k = ndim; k-- > 0;) {
            const std::size_t d = reference[k];
            layout.strides[d] = static_cast<std::ptrdiff_t>(p);
            p *= effective(d);
        }
    } else {
        // Row-major order, for small regions, disagreeing inputs or none at all. It builds on the
        // itemsize already stored for the last dimension: extents {2, 3, 4} of 4-byte elements,
        // all materialized, give strides {48, 16, 4}.
        for (std::size_t d = ndim; d-- > 1;) {
            layout.strides[d - 1] =
                static_cast<std::ptrdiff_t>(static_cast<std::size_t>(layout.strides[d]) * effective(d));
        }
    }
    // Has to follow the packing: the row-major loop derives each stride from the next inner one,
    // so a zero set earlier would spread to all dimensions outside it.
    for (std::size_t d = 0; d < ndim; ++d) {
        if (!materialized[d]) layout.strides[d] = 0;
    }
    layout.materialized = DimBitmap::from_bools(std::span<const bool>(materialized.data(), ndim));
    return layout;
}

buf::StridedBuf materialize_pipeline_out_buf(std::span<const dimension::Range> ranges,
                                             std::span<const Operand* const> inputs, const dtype::Dtype& dtype,
                                             BufferPool& pool, buf::StridedBuf* out) {
    const ArrayVec<std::size_t, NDIM_MAX> extents = extents_of(ranges);
    // The caller's destination keeps its own strides and no layout is picked. The returned buffer
    // is a second view of the same bytes, so the caller's memory must outlive it.
    if (out != nullptr) {
        const std::span<std::uint8_t> bytes = out->data_mut();
        return buf::StridedBuf::writable(bytes.data(), bytes.size(), out->strides());
    }
    const std::uint16_t itemsize = dtype.itemsize();
    OutputLayout layout = pick_output_layout(inputs, extents, itemsize);
    // Checked: a wrapped length would lend a buffer smaller than the region's elements need.
    std::size_t len = itemsize;
    for (std::size_t d = 0; d < extents.size(); ++d) {
        // Only materialized dimensions count, matching the zero strides of the layout. An 8-byte
        // input with strides {0, 8} over extents {1000, 3} needs 24 bytes, not 24000. An extent of
        // 0 is materialized and makes the length 0.
        if (layout.materialized[d] && __builtin_mul_overflow(len, extents[d], &len)) [[unlikely]] {
            panic("capacity overflow");
        }
    }
    util::buf_pool::PoolBuf lent = pool.get(len, dtype.alignment());
    // The first element lies at offset 0, since the layout's strides are built from sizes and are
    // not negative. The lent buffer moves into the result, which owns it from here on.
    return buf::StridedBuf::owned(0, std::move(lent), layout.strides);
}

// ---------------------------------------------------------------------------------------------------
// Staging

Staging::Staging(BufferPool& pool, const dtype::Dtype& dtype, std::size_t chunk)
    // chunk ≤ 8192 and itemsize ≤ 65535: the product cannot overflow.
    : buf_(pool.get(chunk * dtype.itemsize(), dtype.alignment())),
      copy_fn_(util::nd_copy::NdCopier::select_fn(dtype)) {}

// Gathers `n` elements into the buffer back to back, so that the kernel can read them as
// contiguous. `n` must be at least 1 and at most the chunk the buffer was made for.
void Staging::stage(const std::uint8_t* src, std::size_t n, std::ptrdiff_t stride, const dtype::Dtype& dtype) {
    QEL_ASSERT(src != nullptr, "assertion failed: !src.is_null()");
    // A run with the same start and stride that is at least as long is already in the buffer. This
    // pays off when an outer dimension repeats an input's line. Only the last run is remembered,
    // so a strided line of several chunks is copied again on each visit.
    if (last_staged_ && last_staged_->src == src && last_staged_->count >= n && last_staged_->stride == stride) {
        return;
    }
    // A broadcast source fills the buffer with one element, which then serves a chunk of any length.
    last_staged_ = StagedRun{src, stride == 0 ? std::numeric_limits<std::size_t>::max() : n, stride};
    const std::size_t itemsize = dtype.itemsize();
    auto* dst = reinterpret_cast<std::byte*>(buf_.data());
    if (stride == 0) {
        // Only `n` elements are requested although the recorded count is unlimited, so a source's
        // first run must also be its longest. `evaluate_line` keeps to this within a line by
        // taking the full chunks first and the remainder last.
        util::nd_copy::fill_contiguous(reinterpret_cast<const std::byte*>(src), dst, n, itemsize);
        return;
    }
    const std::size_t shape[1] = {n};
    const std::ptrdiff_t src_strides[1] = {stride};
    const std::ptrdiff_t dst_strides[1] = {static_cast<std::ptrdiff_t>(itemsize)};
    // The source length runs from the first element to the end of the last, without the gap after
    // it: 4 elements of 8 bytes at stride 24 span 3 · 24 + 8 = 80 bytes.
    copy_fn_(util::nd_copy::NdCopier{
        .src = reinterpret_cast<const std::byte*>(src),
        .src_len = (n - 1) * static_cast<std::size_t>(stride) + itemsize,
        .dst = dst,
        .dst_len = buf_.capacity(),
        .shape = shape,
        .src_strides = src_strides,
        .dst_strides = dst_strides,
        .dtype = dtype,
    });
}

// Decides which operands are copied to a contiguous buffer before the kernel sees them. Index 0 is
// the output and is never chosen. Every entry is written, so the incoming contents of
// `need_staging` do not matter.
void compute_need_staging(std::span<bool> need_staging, std::span<const std::ptrdiff_t> inner_strides,
                          std::span<const bool> inner_contiguous, std::size_t line_len) {
    const std::size_t n = need_staging.size();
    auto contiguous = [&](std::size_t i) { return checked_at(inner_contiguous, i); };
    auto stride = [&](std::size_t i) { return checked_at(inner_strides, i); };
    const bool output_contiguous = contiguous(0);

    // Many contiguous inputs: stage every other input, whatever the line length.
    std::size_t c = 0;
    for (std::size_t i = 1; i < n; ++i) c += contiguous(i) ? 1 : 0;
    // With n = 8 there are seven inputs: if four are contiguous, 4 ≥ 4 and 4 ≥ 3 hold and the
    // other three are staged. With two or three operands `c` is at most 2, so the broadcast rule
    // below decides.
    const bool many = c >= 4 && c >= (n - 1) / 2;
    for (std::size_t i = 0; i < n; ++i) need_staging[i] = many && i != 0 && !contiguous(i);

    // Broadcast inputs on long lines, when that makes every input contiguous for the kernel.
    if (line_len < 64 || n < 2 || !output_contiguous) return;
    // An input that moves at a wider stride and is not staged would keep the inputs from being
    // contiguous as a whole, so filling buffers for the broadcast ones would gain nothing.
    for (std::size_t i = 1; i < n; ++i) {
        if (stride(i) != 0 && !contiguous(i) && !need_staging[i]) return;
    }
    // For a contiguous array combined with a single repeated value, only the value is staged. Its
    // buffer is filled once and serves the following chunks as long as the source address stays
    // the same.
    for (std::size_t i = 1; i < n; ++i) {
        if (stride(i) == 0) need_staging[i] = true;
    }
}

// ---------------------------------------------------------------------------------------------------
// Line evaluation and the driver

template <std::size_t N>
void evaluate_line(LineContext<N>& ctx, const LineOffsets<N>& offsets, std::size_t len, const LineStrides<N>& strides) {
    const std::size_t c = ctx.chunk;
    // The chunk is a divisor below. It is zero only for a line without elements, and both callers
    // leave empty regions out before they get here.
    QEL_ASSERT(c != 0, "assertion failed: step != 0");
    // Rounds up without forming len + c − 1, which could overflow. A line of 20000 elements in
    // chunks of 8192 takes three rounds, of 8192, 8192 and 3616.
    const std::size_t chunks = len / c + (len % c != 0 ? 1 : 0);
    const std::size_t out_stride = static_cast<std::size_t>(strides[0]);
    LineOffsets<N> o = offsets;
    std::size_t remaining = len;
    for (std::size_t k = 0; k < chunks; ++k) {
        const std::size_t n = std::min(remaining, c);
        // The output is never staged: its cursor addresses the destination itself.
        std::uint8_t* out = address(ctx.data_starts[0] + o[0]);
        ctx.operands[0]->set_cursor(out, strides[0]);
        for (std::size_t i = 1; i < N; ++i) {
            std::uint8_t* p = address(ctx.data_starts[i] + o[i]);
            if (Staging* slot = ctx.staging.get(i)) {
                // `stage` may find the run already in the buffer and copy nothing. Either way the
                // cursor then points at the buffer and steps by the itemsize, which is what lets
                // the flags call this input contiguous.
                slot->stage(p, n, strides[i], ctx.operands[i]->dtype());
                ctx.operands[i]->set_cursor(slot->buf().data(), ctx.layouts[i].itemsize);
            } else {
                ctx.operands[i]->set_cursor(p, strides[i]);
            }
        }
        // Bytes from the start of the first output element to the end of the last: 3 elements of 8
        // bytes at stride 16 span 40.
        const std::size_t span = (n - 1) * out_stride + ctx.layouts[0].itemsize;
        // The inputs are not among the arguments: the kernel reaches them through the cursors, so
        // all of these must be set before the call.
        ctx.dispatcher(util::PtrMutNoalias<std::uint8_t>{out, span}, out_stride, n, ctx.flags);
        // A staged input's offset still follows its own stride.
        for (std::size_t i = 0; i < N; ++i) o[i] += c * static_cast<std::size_t>(strides[i]);
        // The offsets above advance by a full chunk even after a short last one. That does no
        // harm, as no further round reads them.
        remaining -= n;
    }
}

namespace {

// Whether every operand holds the region's elements back to back in row-major order (a dimension of extent 1
// may have any stride); an empty region, or an element of no bytes, never does.
template <std::size_t N>
bool all_dense_row_major(const std::array<const Operand*, N>& operands, std::span<const dimension::Range> ranges) {
    // No operand has strides for more dimensions.
    if (ranges.size() > dimension::NDIM_MAX) return false;
    ArrayVec<std::size_t, dimension::NDIM_MAX> extents;
    for (const dimension::Range& r : ranges) {
        // An empty region falls through to the walk, which returns without evaluating. The direct
        // path can therefore rely on at least one element.
        if (r.end == r.start) return false;
        extents.push(static_cast<std::size_t>(r.end - r.start));
    }
    // The output is tested along with the inputs. One operand with another layout, such as a
    // broadcast scalar, sends the whole region to the walk.
    for (const Operand* operand : operands) {
        const std::span<const std::ptrdiff_t> strides = operand->strides();
        const std::size_t itemsize = operand->dtype().itemsize();
        if (strides.size() < ranges.size() || itemsize == 0) return false;
        if (!buf::is_row_major(strides.first(ranges.size()), extents, itemsize)) return false;
    }
    return true;
}

}  // namespace

// Entry point of the evaluation. `operands[0]` is the output and the rest are inputs. It chooses
// between one direct line and the general walk, which must give the same values.
template <std::size_t N>
void to_buf_type_erased(const std::array<const Operand*, N>& operands, std::span<const dimension::Range> ranges,
                        BufferPool& pool, Dispatcher dispatcher) {
    if (!all_dense_row_major<N>(operands, ranges)) {
        to_buf_walked<N>(operands, ranges, pool, dispatcher);
        return;
    }
    // One line over the whole region, every operand contiguous along it, nothing staged: what the walk makes
    // of such a region after merging its dimensions, without building the walk.
    std::size_t len = 1;
    // At least 1 here, as empty ranges were ruled out above. A region without dimensions gives 1,
    // its single element.
    for (const dimension::Range& r : ranges) len *= static_cast<std::size_t>(r.end - r.start);
    StagingSlots<N> none;
    // The line is still cut at CHUNK_MAX: a region of 3 × 4 × 1000 is one line of 12000 elements,
    // evaluated as 8192 and 3808. Both flags may be true because the test above covered every
    // operand.
    LineContext<N> ctx{std::min(len, CHUNK_MAX), operands, none, {}, dispatcher, InnerLoopFlags{true, true}, {}};
    LineOffsets<N> offsets{};
    LineStrides<N> strides{};
    // Each operand steps by its own itemsize, as these can differ between the inputs and the
    // output. The offsets stay zero, since the line begins at each operand's first element.
    for (std::size_t i = 0; i < N; ++i) {
        const dtype::Dtype& dt = operands[i]->dtype();
        ctx.layouts[i] = ElemLayout{dt.itemsize(), dt.alignment().get()};
        ctx.data_starts[i] = reinterpret_cast<std::uintptr_t>(operands[i]->data_start());
        strides[i] = static_cast<std::ptrdiff_t>(dt.itemsize());
    }
    evaluate_line<N>(ctx, offsets, len, strides);
}

template <std::size_t N>
void to_buf_walked(const std::array<const Operand*, N>& operands, std::span<const dimension::Range> ranges,
                   BufferPool& pool, Dispatcher dispatcher) {
    std::array<std::span<const std::ptrdiff_t>, N> strides;
    for (std::size_t i = 0; i < N; ++i) strides[i] = operands[i]->strides();
    const std::size_t ndim = ranges.size();
    QEL_ASSERT(ndim <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");

    // A dimension in which no operand moves is walked once; an empty one ends the evaluation here.
    std::array<std::size_t, NDIM_MAX> extents{};
    bool empty = false;
    // Where only repeated elements meet, one step is enough. Input and output strides of {0, 8}
    // over extents {1000, 3} shrink to {1, 3}: three elements are computed instead of 3000. With a
    // caller's destination that has a real stride in the first dimension the output moves, and all
    // 1000 rows are written.
    for (std::size_t d = 0; d < ndim; ++d) {
        const auto e = static_cast<std::size_t>(ranges[d].end - ranges[d].start);
        if (e == 0) {
            empty = true;
            continue;
        }
        bool moves = false;
        for (std::size_t i = 0; i < N && !moves; ++i) moves = checked_at(strides[i], d) != 0;
        extents[d] = moves ? e : 1;
    }
    if (empty) return;

    std::array<ElemLayout, N> layouts;
    std::array<bool, N> reorder;
    for (std::size_t i = 0; i < N; ++i) {
        const dtype::Dtype& dt = operands[i]->dtype();
        layouts[i] = ElemLayout{dt.itemsize(), dt.alignment().get()};
        reorder[i] = true;
    }
    const auto it =
        NdIterUnordered<N>::new_with(std::span<const std::size_t>(extents.data(), ndim), strides, layouts, reorder);
    const std::size_t line_len = it.line_len();
    // Used both for the size of the staging buffers and as the chunk in the line context. The two
    // must stay equal, or `stage` could be asked for more elements than its buffer holds.
    const std::size_t chunk = std::min(line_len, CHUNK_MAX);
    const LineStrides<N> inner = it.line_strides();

    std::array<bool, N> need{};
    compute_need_staging(need, inner, it.contiguous, line_len);
    StagingSlots<N> slots;
    for (std::size_t i = 0; i < N; ++i) {
        if (need[i]) slots.emplace(i, pool, operands[i]->dtype(), chunk);
    }

    InnerLoopFlags flags;
    // The flags are worked out once for the whole walk. A staged input counts as contiguous
    // because the kernel reads its buffer, not the source.
    flags.output_contiguous = slots.filled(0) || it.contiguous[0];
    flags.inputs_contiguous = true;
    for (std::size_t i = 1; i < N; ++i) flags.inputs_contiguous &= slots.filled(i) || it.contiguous[i];

    LineContext<N> ctx{chunk, operands, slots, layouts, dispatcher, flags, {}};
    for (std::size_t i = 0; i < N; ++i) {
        // The walk's offsets are relative to these starts, and `evaluate_line` adds the two for
        // every operand.
        ctx.data_starts[i] = reinterpret_cast<std::uintptr_t>(operands[i]->data_start());
    }

    // One or two merged dimensions compile the line evaluation into the walk; deeper walks reach it through
    // one indirect call per line.
    util::nd_iter_unordered_dyn::walk_mixed(
        it, [&ctx](const LineOffsets<N>& offsets, std::size_t len, const LineStrides<N>& line_strides) {
            evaluate_line<N>(ctx, offsets, len, line_strides);
        });
}

template <std::size_t N>
buf::StridedBuf to_buf_shared(const std::array<const Operand*, N - 1>& inputs, const dtype::Dtype& dtype,
                              std::span<const dimension::Range> ranges, BufferPool& pool, buf::StridedBuf* out,
                              Dispatcher dispatcher) {
    // The inputs have to be read before this point, since their strides decide the layout of a new
    // buffer. N counts the output too, so there are N − 1 inputs.
    buf::StridedBuf dest = materialize_pipeline_out_buf(ranges, inputs, dtype, pool, out);
    {
        // Borrows dest, which stays in place until the output operand is gone.
        const Operand output = Operand::new_output(dest, dtype);
        std::array<const Operand*, N> operands;
        operands[0] = &output;
        std::copy(inputs.begin(), inputs.end(), operands.begin() + 1);
        to_buf_type_erased<N>(operands, ranges, pool, dispatcher);
    }
    // With `out` this is a view of the caller's memory, already filled. Without it, the result
    // owns a pool buffer whose strides may be zero in repeated dimensions.
    return dest;
}

// The templates are defined in this source file, so other translation units can link only against
// the operand counts instantiated here: one or two inputs plus the output. A further count needs
// its own line for each of the four functions.
template void evaluate_line<2>(LineContext<2>&, const LineOffsets<2>&, std::size_t, const LineStrides<2>&);
template void evaluate_line<3>(LineContext<3>&, const LineOffsets<3>&, std::size_t, const LineStrides<3>&);
template void to_buf_type_erased<2>(const std::array<const Operand*, 2>&, std::span<const dimension::Range>,
                                    BufferPool&, Dispatcher);
template void to_buf_type_erased<3>(const std::array<const Operand*, 3>&, std::span<const dimension::Range>,
                                    BufferPool&, Dispatcher);
template void to_buf_walked<2>(const std::array<const Operand*, 2>&, std::span<const dimension::Range>, BufferPool&,
                               Dispatcher);
template void to_buf_walked<3>(const std::array<const Operand*, 3>&, std::span<const dimension::Range>, BufferPool&,
                               Dispatcher);
template buf::StridedBuf to_buf_shared<2>(const std::array<const Operand*, 1>&, const dtype::Dtype&,
                                          std::span<const dimension::Range>, BufferPool&, buf::StridedBuf*, Dispatcher);
template buf::StridedBuf to_buf_shared<3>(const std::array<const Operand*, 2>&, const dtype::Dtype&,
                                          std::span<const dimension::Range>, BufferPool&, buf::StridedBuf*, Dispatcher);

}  // namespace qel::storage::elementwise_pipeline
