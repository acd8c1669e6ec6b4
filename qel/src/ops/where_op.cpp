// Construction and reads of the selection node, and its selection loops.
#include "qel/src/ops/where_op.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <fmt/format.h>

#include "qel/src/checks.hpp"
#include "qel/src/util/nd_iter_unordered.hpp"

namespace qel::ops::where_op {

namespace {

namespace params = storage::params;
using storage::buf::StridedBuf;
using util::nd_iter_unordered::ElemLayout;
using util::nd_iter_unordered::LineOffsets;
using util::nd_iter_unordered::LineStrides;
using util::nd_iter_unordered::NdIterUnordered;

// Addresses as integers: strides may be negative and line offsets wrap, which pointer arithmetic forbids.
using Addr = std::uintptr_t;

// Goes through memcpy, so the address needs no alignment for W and the bytes may belong to an
// object of another type.
template <class W>
W load(Addr a) {
    W w;
    std::memcpy(&w, reinterpret_cast<const void*>(a), sizeof(W));
    return w;
}

template <class W>
void store(Addr a, W w) {
    std::memcpy(reinterpret_cast<void*>(a), &w, sizeof(W));
}

// One element moved as WORDS words W (two u32 for an 8-byte element of alignment 4, two u64 for 16 bytes).
template <class W, std::size_t WORDS>
struct Carrier {
    using Word = W;
    static constexpr std::size_t words = WORDS;
    // The itemsize a loop with this carrier accepts: two 4-byte words make 8.
    static constexpr std::size_t size = sizeof(W) * WORDS;
};

// Ends a loop called with an itemsize other than its carrier's, which would otherwise move too few
// or too many bytes per element.
[[noreturn]] void itemsize_fail(std::size_t itemsize, std::size_t carrier) {
    panic(fmt::format("assertion `left == right` failed\n  left: {}\n right: {}", itemsize, carrier));
}

// The single-element step shared by the strided loops and the tails of the contiguous ones.
template <class C>
inline void select_one(Addr out, Addr y, Addr cond) {
    // Nothing is done for a nonzero condition byte, because the output already holds x's element
    // there.
    if (load<std::uint8_t>(cond) == 0) {
        for (std::size_t w = 0; w < C::words; ++w) {
            store<typename C::Word>(out + w * sizeof(typename C::Word),
                                    load<typename C::Word>(y + w * sizeof(typename C::Word)));
        }
    }
}

// Used when at least one of the three operands is not contiguous; each advances by its own byte
// stride. The itemsize is checked once per line, ahead of the loop, so the per-element step can
// rely on the constant size.
template <class C>
void inner_loop_strided(std::byte* out, const std::byte* y, const std::uint8_t* cond, std::size_t count,
                        std::ptrdiff_t out_stride, std::ptrdiff_t y_stride, std::ptrdiff_t cond_stride,
                        std::size_t itemsize) {
    if (itemsize != C::size) [[unlikely]]
        itemsize_fail(itemsize, C::size);
    Addr o = reinterpret_cast<Addr>(out);
    Addr s = reinterpret_cast<Addr>(y);
    Addr c = reinterpret_cast<Addr>(cond);
    for (std::size_t i = 0; i < count; ++i) {
        select_one<C>(o, s, c);
        // A negative stride becomes a huge unsigned value, and the sum wraps round to the lower
        // address. After the last element the address may lie outside the buffer, which is
        // harmless for an integer that is not dereferenced again.
        o += static_cast<std::size_t>(out_stride);
        s += static_cast<std::size_t>(y_stride);
        c += static_cast<std::size_t>(cond_stride);
    }
}

// Contiguous lines: blocks of N elements selected without a branch per element (each word becomes
// (x AND mask) OR (y AND NOT mask), the mask all ones where the condition byte is nonzero), which the
// compiler turns into 16-byte vector code; the tail goes one element at a time.
template <class C, std::size_t N>
void inner_loop_contiguous(std::byte* out, const std::byte* y, const std::uint8_t* cond, std::size_t count,
                           std::ptrdiff_t, std::ptrdiff_t, std::ptrdiff_t, std::size_t itemsize) {
    using W = typename C::Word;
    constexpr std::size_t WORDS = C::words;
    if (itemsize != C::size) [[unlikely]]
        itemsize_fail(itemsize, C::size);
    std::size_t i = 0;
    // Only full blocks are taken here: with N = 16 and 37 elements, blocks start at 0 and 16, and
    // elements 32 to 36 are left to the tail loop below.
    for (; i + N <= count; i += N) {
        // The block is worked on in local arrays, so the inputs need no word alignment and the
        // selection runs over fixed-size data that cannot overlap the output.
        std::array<W, N * WORDS> xs;
        std::array<W, N * WORDS> ys;
        std::array<std::uint8_t, N> cs;
        std::memcpy(xs.data(), out + i * C::size, sizeof(xs));
        std::memcpy(ys.data(), y + i * C::size, sizeof(ys));
        std::memcpy(cs.data(), cond + i, sizeof(cs));
        for (std::size_t j = 0; j < N; ++j) {
            // The comparison first turns any nonzero byte into 1, so a condition byte of 5 gives 0
            // - 1, all ones, and a byte of 0 gives 0. The outer cast is needed because 8-bit and
            // 16-bit words are promoted to int: for a one-byte word -1 becomes 0xFF.
            const W mask = static_cast<W>(W(0) - W(cs[j] != 0));
            for (std::size_t w = 0; w < WORDS; ++w) {
                W& x = xs[j * WORDS + w];
                // One mask serves all words of element j, so an element of two words is taken
                // whole from x or whole from y.
                x = static_cast<W>((x & mask) | (ys[j * WORDS + w] & static_cast<W>(~mask)));
            }
        }
        // The whole block is written back, including the elements kept from x, whose bytes are
        // unchanged. The strided and generic loops write only where the condition is false.
        std::memcpy(out + i * C::size, xs.data(), sizeof(xs));
    }
    for (; i < count; ++i) {
        select_one<C>(reinterpret_cast<Addr>(out + i * C::size), reinterpret_cast<Addr>(y + i * C::size),
                      reinterpret_cast<Addr>(cond + i));
    }
}

// Any itemsize: y's bytes copied where the condition is false, nothing written elsewhere.
void inner_loop_generic(std::byte* out, const std::byte* y, const std::uint8_t* cond, std::size_t count,
                        std::ptrdiff_t out_stride, std::ptrdiff_t y_stride, std::ptrdiff_t cond_stride,
                        std::size_t itemsize) {
    Addr o = reinterpret_cast<Addr>(out);
    Addr s = reinterpret_cast<Addr>(y);
    Addr c = reinterpret_cast<Addr>(cond);
    for (std::size_t i = 0; i < count; ++i) {
        // An element of itemsize 0 has no bytes to move, so the copy is skipped whatever the
        // condition says.
        if (load<std::uint8_t>(c) == 0 && itemsize != 0) {
            std::memcpy(reinterpret_cast<void*>(o), reinterpret_cast<const void*>(s), itemsize);
        }
        o += static_cast<std::size_t>(out_stride);
        s += static_cast<std::size_t>(y_stride);
        c += static_cast<std::size_t>(cond_stride);
    }
}

// N is the number of elements per block of the contiguous loop and has no effect on the strided
// one. The values passed below give blocks of 16 bytes for U8, 32 for U16 and 64 for the other
// carriers.
template <class C, std::size_t N>
SelectLineFn loop_of(bool contiguous) {
    return contiguous ? inner_loop_contiguous<C, N> : inner_loop_strided<C>;
}

}  // namespace

// The choice depends on the exact pair of itemsize and alignment, so a 12-byte struct, or an
// 8-byte one of alignment 1, goes to the generic loop. Each carrier returned has exactly the
// itemsize of its case, which the loops check again.
SelectCarrier select_carrier(std::uint16_t itemsize, std::uint16_t alignment) {
    switch (itemsize) {
        case 1:
            return alignment == 1 ? SelectCarrier::U8 : SelectCarrier::Generic;
        case 2:
            return alignment == 2 ? SelectCarrier::U16 : SelectCarrier::Generic;
        case 4:
            // Alignment 2 can still use the 4-byte word, since the loops load and store through
            // memcpy.
            return alignment == 2 || alignment == 4 ? SelectCarrier::U32 : SelectCarrier::Generic;
        case 8:
            // Eight bytes of alignment 4 move as two 4-byte words, while alignment 8 uses a single
            // 8-byte word.
            if (alignment == 4) return SelectCarrier::U32x2;
            return alignment == 8 ? SelectCarrier::U64 : SelectCarrier::Generic;
        case 16:
            return alignment == 8 || alignment == 16 ? SelectCarrier::U64x2 : SelectCarrier::Generic;
        default:
            return SelectCarrier::Generic;
    }
}

// Block lengths shrink as elements grow, from 16 elements down to 4 for the 16-byte carrier. A new
// carrier needs a case here as well as in select_carrier, or it falls through to the generic loop.
SelectLineFn select_line_fn(SelectCarrier carrier, bool contiguous) {
    switch (carrier) {
        case SelectCarrier::U8:
            return loop_of<Carrier<std::uint8_t, 1>, 16>(contiguous);
        case SelectCarrier::U16:
            return loop_of<Carrier<std::uint16_t, 1>, 16>(contiguous);
        case SelectCarrier::U32:
            return loop_of<Carrier<std::uint32_t, 1>, 16>(contiguous);
        case SelectCarrier::U32x2:
            return loop_of<Carrier<std::uint32_t, 2>, 8>(contiguous);
        case SelectCarrier::U64:
            return loop_of<Carrier<std::uint64_t, 1>, 8>(contiguous);
        case SelectCarrier::U64x2:
            return loop_of<Carrier<std::uint64_t, 2>, 4>(contiguous);
        case SelectCarrier::Generic:
            break;
    }
    return inner_loop_generic;
}

Result<Where> Where::create(Condition condition, Handle x, Handle y) {
    const dtype::Dtype& x_dtype = x.meta().dtype;
    const dtype::Dtype& y_dtype = y.meta().dtype;
    if (!(x_dtype == y_dtype)) [[unlikely]] {
        return fail(ErrorKind::UnsupportedDtype, "x and y arrays must have the same dtype, got {} and {}", x_dtype,
                    y_dtype);
    }
    const std::span<const std::uint64_t> c_shape = condition.handle().meta().shape.extents();
    const std::span<const std::uint64_t> x_shape = x.meta().shape.extents();
    const std::span<const std::uint64_t> y_shape = y.meta().shape.extents();
    // The four-iterator form compares lengths too, so shapes of different rank, such as [2, 3] and
    // [2, 3, 1], are unequal. There is no broadcasting here: all three shapes must match extent by
    // extent.
    const auto same = [](std::span<const std::uint64_t> a, std::span<const std::uint64_t> b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    };
    if (!same(c_shape, x_shape) || !same(c_shape, y_shape)) [[unlikely]] {
        return fail(ErrorKind::InvalidArgument,
                    "condition, x, and y arrays must have the same shape, got [{}], [{}], and [{}]",
                    fmt::join(c_shape, ", "), fmt::join(x_shape, ", "), fmt::join(y_shape, ", "));
    }
    const params::ArraySpecDynamic& c_spec = condition.handle().meta().spec.dynamic();
    const params::ArraySpecDynamic& x_spec = x.meta().spec.dynamic();
    const params::ArraySpecDynamic& y_spec = y.meta().spec.dynamic();
    const std::array<params::ElementwiseHints, 3> hints = {c_spec.elementwise_hints(), x_spec.elementwise_hints(),
                                                           y_spec.elementwise_hints()};
    const std::array<const params::ArraySpecDynamic*, 3> operands = {&c_spec, &x_spec, &y_spec};
    // The layouts and elementwise hints of all three operands are merged once, at construction.
    // The node's spec reports the result, and read_data takes from it the layout order for its
    // output.
    params::ArraySpecDynamic combined(params::combine_operand_layouts(operands),
                                      params::combine_elementwise_hints(hints));
    return Where(std::move(condition), std::move(x), std::move(y), std::move(combined));
}

// The condition and y are read before the output is prepared, so a failure in either returns
// before x is read. Then x fills the output and the line loops overwrite the elements whose
// condition is false.
Result<StridedBuf> Where::read_data(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                                    StridedBuf* out) const {
    const std::span<const std::uint64_t> node_shape = shape();
    QEL_TRY(error::check_range_count(ranges, node_shape.size()));
    QEL_TRY(storage::buf::check_out_buf(out, node_shape));
    const dtype::Dtype& dt = dtype();
    const std::uint16_t itemsize = dt.itemsize();
    const dtype::Alignment alignment = dt.alignment();

    const storage::core_trait::InputBoxes boxes(*this, ctx);
    // The pool buffers these reads lend go back when the results are dropped, on every path.
    const StridedBuf cond_buf = QEL_TRY(condition_.handle().read_data(ranges, ctx, nullptr));
    const StridedBuf y_buf = QEL_TRY(y_.read_data(ranges, ctx, nullptr));

    // The extents go into an array of fixed capacity, so the rank has to be checked before the
    // pushes.
    QEL_ASSERT(ranges.size() <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
    ArrayVec<std::size_t, NDIM_MAX> extents;
    // The output covers just the requested box: a range from 3 to 10 gives an extent of 7.
    for (const dimension::Range& r : ranges) extents.push(static_cast<std::size_t>(r.end - r.start));

    StridedBuf output =
        QEL_TRY(storage::buf::materialize_out_buf(out, ctx.pool(), extents, itemsize, alignment, hints_.layout_order));
    {
        // x lands in the output; the view this read gives back is not needed.
        StridedBuf dest = StridedBuf::writable(output.data_mut().data(), output.data_mut().size(), output.strides());
        // The destination is a second view over the output's memory with the same strides, so x's
        // elements land where the selection below expects them. If this read fails, no selection
        // is run.
        QEL_TRY(x_.read_data(ranges, ctx, &dest));
    }

    std::byte* const out_data = reinterpret_cast<std::byte*>(output.data_mut().data());
    const std::byte* const y_data = reinterpret_cast<const std::byte*>(y_buf.data().data());
    const std::uint8_t* const cond_data = cond_buf.data().data();
    QEL_ASSERT(output.ndim() == extents.size() && y_buf.ndim() == extents.size() && cond_buf.ndim() == extents.size(),
               "assertion failed: every read gives one stride per dimension");

    // The operand order output, y, condition is fixed here, and the indices 0, 1 and 2 below
    // follow it. The condition is described as one byte of alignment 1 per element, whatever the
    // itemsize of x and y.
    const NdIterUnordered<3> it = NdIterUnordered<3>::new_with(
        extents, {output.strides().as_span(), y_buf.strides().as_span(), cond_buf.strides().as_span()},
        {ElemLayout{itemsize, alignment.get()}, ElemLayout{itemsize, alignment.get()}, ElemLayout{1, 1}},
        {true, true, true});
    // All three must be contiguous because the block loop ignores the strides it is given. A
    // single operand with gaps sends the whole read to the strided loop.
    const bool contiguous = it.contiguous[0] && it.contiguous[1] && it.contiguous[2];
    // The loop is chosen once for the read and then called through the pointer for each line, so
    // the choice costs nothing per element.
    const SelectLineFn loop = select_line_fn(select_carrier(itemsize, alignment.get()), contiguous);
    const Addr o = reinterpret_cast<Addr>(out_data);
    const Addr s = reinterpret_cast<Addr>(y_data);
    const Addr c = reinterpret_cast<Addr>(cond_data);
    // Each call handles one line: the offsets are added to the integer bases, where a wrapped sum
    // still gives the right address, and the strides go on in the order SelectLineFn expects.
    it.walk([&](const LineOffsets<3>& offsets, std::size_t len, const LineStrides<3>& strides) {
        loop(reinterpret_cast<std::byte*>(o + offsets[0]), reinterpret_cast<const std::byte*>(s + offsets[1]),
             reinterpret_cast<const std::uint8_t*>(c + offsets[2]), len, strides[0], strides[1], strides[2], itemsize);
    });
    return output;
}

}  // namespace qel::ops::where_op
