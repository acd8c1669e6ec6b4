// Construction, layout hints and piecewise reads of the reshape view.
#include "qel/src/ops/shape_ops/reshape.hpp"

#include <optional>

#include "qel/src/checks.hpp"
#include "qel/src/ops/shape_ops/view.hpp"
#include "qel/src/shape_limit.hpp"
#include "qel/src/storage/block_cache.hpp"

namespace qel::ops::shape_ops::reshape {

namespace params = storage::params;
using storage::buf::StridedBuf;
using storage::buf::Strides;

namespace {

using ElementStrides = ArrayVec<std::uint64_t, NDIM_MAX>;
// Per output dimension, the input dimension paired with it.
using Pairing = ArrayVec<std::optional<std::uint8_t>, NDIM_MAX>;

// Row-major strides in elements, wrapping in u64 (only compared, or used once every extent is positive).
ElementStrides element_strides(std::span<const std::uint64_t> shape) {
    ElementStrides strides;
    for (std::size_t d = 0; d < shape.size(); ++d) strides.push(0);
    std::uint64_t s = 1;
    for (std::size_t d = shape.size(); d-- > 0;) {
        strides[d] = s;
        s *= shape[d];
    }
    return strides;
}

// The hints' pairing: stride equality only, and an input dimension may serve several output dimensions.
Pairing construction_pairing(std::span<const std::uint64_t> in_shape, std::span<const std::uint64_t> out_shape) {
    const ElementStrides in_stride = element_strides(in_shape);
    const ElementStrides out_stride = element_strides(out_shape);
    Pairing pairing;
    std::size_t p = 0;
    for (std::size_t j = 0; j < out_shape.size(); ++j) {
        std::optional<std::uint8_t> found;
        for (std::size_t k = p; k < in_shape.size() && !found; ++k) {
            if (in_stride[k] == out_stride[j]) found = static_cast<std::uint8_t>(k);
        }
        if (found) {
            p = *found;
        } else {
            p = in_shape.size();
        }
        pairing.push(found);
    }
    return pairing;
}

params::ArraySpecDynamic derive_hints(const params::ArraySpecDynamic& in, std::span<const std::uint64_t> in_shape,
                                      std::span<const std::uint64_t> out_shape) {
    const Pairing pairing = construction_pairing(in_shape, out_shape);
    params::BlockShape block_shape;
    ArrayVec<bool, NDIM_MAX> fixed;
    params::Weights weights;
    for (std::size_t j = 0; j < out_shape.size(); ++j) {
        if (!pairing[j]) {
            block_shape.push(1);
            fixed.push(false);
            weights.push(0);
            continue;
        }
        const std::uint8_t k = *pairing[j];
        QEL_ASSERT(k < in.block_shape.size() && k < in.weights.size() && k < in.fixed_dims.len(),
                   "assertion failed: hints cover every dimension");
        block_shape.push(std::max<std::uint32_t>(1, std::min(in.block_shape[k], view::saturate_u32(out_shape[j]))));
        fixed.push(in.fixed_dims[k] && in_shape[k] == out_shape[j]);
        weights.push(in.weights[k]);
    }

    // The input's order carries over only when the pairing is one-to-one over equally many dimensions.
    bool one_to_one = in_shape.size() == out_shape.size();
    ArrayVec<std::uint8_t, NDIM_MAX> output_of;
    ArrayVec<bool, NDIM_MAX> taken;
    for (std::size_t k = 0; k < in_shape.size(); ++k) {
        output_of.push(0);
        taken.push(false);
    }
    for (std::size_t j = 0; one_to_one && j < pairing.size(); ++j) {
        if (!pairing[j] || taken[*pairing[j]]) {
            one_to_one = false;
            break;
        }
        taken[*pairing[j]] = true;
        output_of[*pairing[j]] = static_cast<std::uint8_t>(j);
    }
    params::DimOrder layout_order;
    if (one_to_one) {
        for (std::uint8_t k : in.layout_order) {
            QEL_ASSERT(k < output_of.size(), "assertion failed: layout order entry < ndim");
            layout_order.push(output_of[k]);
        }
    } else {
        for (std::size_t j = 0; j < out_shape.size(); ++j) layout_order.push(static_cast<std::uint8_t>(j));
    }
    return params::ArraySpecDynamic(block_shape, DimBitmap::from_bools(fixed), in.elementwise_cost, weights,
                                    layout_order);
}

// The rows of an input of shape `in_shape` (along its outermost dimension longer than one, whole along the others) that
// hold the elements of the box `box` of its reshape to `out_shape`: those between its first and its last element.
Ranges rows_under(const Ranges& box, std::span<const std::uint64_t> out_shape,
                  std::span<const std::uint64_t> in_shape) {
    Ranges rows;
    for (std::uint64_t e : in_shape) rows.push(Range{0, e});
    if (in_shape.empty()) return rows;
    std::size_t k = 0;
    while (k + 1 < in_shape.size() && in_shape[k] == 1) ++k;
    const ElementStrides out_stride = element_strides(out_shape);
    std::uint64_t first = 0, last = 0;
    for (std::size_t j = 0; j < box.size(); ++j) {
        if (box[j].len() == 0) {
            rows[k] = Range{0, 0};
            return rows;
        }
        first += box[j].start * out_stride[j];
        last += (box[j].end - 1) * out_stride[j];
    }
    const std::uint64_t row = std::max<std::uint64_t>(element_strides(in_shape)[k], 1);
    rows[k] = Range{first / row, std::min(last / row + 1, in_shape[k])};
    return rows;
}

}  // namespace

Result<Reshape> Reshape::create(Handle input, std::span<const std::uint64_t> new_shape) {
    if (new_shape.size() > NDIM_MAX) [[unlikely]]
        return std::unexpected(error::check_dim_fail(new_shape.size()));
    const std::span<const std::uint64_t> in_shape = input.meta().shape.extents();
    const std::uint64_t in_count = dimension::size_of(in_shape);
    std::uint64_t out_count = 1;
    bool overflow = false;
    for (std::uint64_t e : new_shape) overflow = overflow || __builtin_mul_overflow(out_count, e, &out_count);
    if (overflow || out_count != in_count) [[unlikely]] {
        return fail(ErrorKind::InvalidShapeOperation, "cannot reshape array of shape [{}] into shape [{}]",
                    fmt::join(in_shape, ", "), fmt::join(new_shape, ", "));
    }
    // The same count may still hold an extent no array can have, beside a zero one.
    QEL_TRY(error::check_shape_limit(new_shape, input.dtype().itemsize()));
    params::ArraySpecDynamic hints = derive_hints(input.meta().spec.dynamic(), in_shape, new_shape);
    // Memory read in place whose elements lie one after another in row-major order (every dimension longer than one
    // at the stride of the ones inside it), as a NumPy array in C order does.
    const std::size_t item = input.dtype().itemsize();
    bool in_place = in_count != 0;
    if (const std::optional<std::span<const std::size_t>> strides = input.in_place_strides(); in_place && strides) {
        std::size_t inner = item;
        for (std::size_t k = in_shape.size(); in_place && k-- > 0;) {
            if (in_shape[k] == 1) continue;
            in_place = k < strides->size() && (*strides)[k] == inner;
            inner *= static_cast<std::size_t>(in_shape[k]);  // no overflow: the array's bytes fit memory
        }
    } else {
        in_place = false;
    }
    Reshape reshape(std::move(input), DimDyn(new_shape), std::move(hints));
    if (in_place) {
        const ElementStrides elements = element_strides(new_shape);
        for (std::uint64_t s : elements) reshape.in_place_strides_.push(static_cast<std::size_t>(s) * item);
        reshape.in_place_ = true;
    }
    return reshape;
}

Result<StridedBuf> Reshape::read_data(std::span<const Range> ranges, storage::ReadContext& ctx, StridedBuf* out) const {
    const std::span<const std::uint64_t> out_shape = shape_.extents();
    const view::BoxExtents extents = QEL_TRY(view::checked_box(ranges, out_shape, out));
    const dtype::Dtype& dt = dtype();
    if (in_place_ && !view::has_empty_range(ranges)) {
        // The input's memory, whole (a view), and the box in it at the new shape's strides.
        Ranges whole;
        for (std::uint64_t e : input_.meta().shape.extents()) whole.push(Range{0, e});
        const StridedBuf memory = QEL_TRY(input_.read_data(whole, ctx, nullptr));
        QEL_ASSERT(!memory.is_owned(), "assertion failed: an input read in place gives a view of its memory");
        Strides strides;
        std::size_t start = 0, span = dt.itemsize();
        for (std::size_t j = 0; j < ranges.size(); ++j) {
            strides.push(static_cast<std::ptrdiff_t>(in_place_strides_[j]));
            start += static_cast<std::size_t>(ranges[j].start) * in_place_strides_[j];
            span += (extents[j] - 1) * in_place_strides_[j];
        }
        const std::span<const std::uint8_t> region = memory.data().subspan(start, span);
        if (out == nullptr) return StridedBuf::read_only(region.data(), region.size(), strides);
        out->copy_from(region, strides, extents, dt);
        const std::span<std::uint8_t> dst = out->data_mut();
        return StridedBuf::writable(dst.data(), dst.size(), out->strides());
    }
    StridedBuf dest = QEL_TRY(view::destination(out, ctx, extents, dt, hints_.layout_order));
    if (view::has_empty_range(ranges)) return dest;

    // The read pairing: a leading run of output dimensions, each with an input dimension of the same stride
    // and extent (input dimensions passed over have extent 1), so their ranges carry over unchanged.
    const std::span<const std::uint64_t> in_shape = input_.meta().shape.extents();
    const ElementStrides in_stride = element_strides(in_shape);
    const ElementStrides out_stride = element_strides(out_shape);
    Pairing paired_with;  // per input dimension, its output partner
    for (std::size_t k = 0; k < in_shape.size(); ++k) paired_with.push(std::nullopt);
    std::size_t paired_run = 0;
    for (std::size_t j = 0, p = 0; j < out_shape.size(); ++j) {
        std::size_t k = p;
        while (k < in_shape.size() &&
               !(in_stride[k] == out_stride[j] && out_shape[j] != 0 && in_shape[k] >= out_shape[j])) {
            ++k;
        }
        if (k == in_shape.size()) break;
        paired_with[k] = static_cast<std::uint8_t>(j);
        paired_run = j + 1;
        p = k + 1;
    }

    // The box its reader declared, as the rows of the input its elements lie in (whole across): the input keeps only
    // the parts of its blocks under them, and drops each after the last piece of it.
    const auto input_box = view::declare_mapped_box(
        *this, input_, out_shape.size(), ctx, [&](const Ranges& box) { return rows_under(box, out_shape, in_shape); });
    // Its input reads sweep the input's rows in row-major order, each taking pieces of every block across a row, so
    // the read keeps one block row of the input (as a reduction does of its own input): a row past the default budget
    // would otherwise be decoded again by each of the pieces that follow one another across it.
    if (ctx.in_read() && !in_shape.empty()) {
        DimDyn row(in_shape);
        std::size_t outer = 0;
        while (outer + 1 < row.size() && row[outer] == 1) ++outer;
        row[outer] = 1;
        ctx.keep_block_row(storage::block_cache::blocks_under_bytes(
            in_shape, row.as_span(), input_.meta().spec.block_shape().as_span(), input_.dtype().itemsize()));
    }

    const Strides& dest_strides = dest.strides();
    const std::size_t n = out_shape.size();
    const std::size_t m = in_shape.size();
    // Input dimensions before `tail_from` are paired or of extent 1; the unpaired positions only move the tail.
    std::size_t tail_from = 0;
    for (std::size_t k = 0; k < m; ++k) {
        if (paired_with[k]) tail_from = k + 1;
    }

    // The trailing output dimensions [run_from, n) whose positions are consecutive row-major elements, lying
    // in the destination one `step` bytes apart: each such run is served by a few input reads of whole boxes
    // instead of one read per element. A run needs every dimension inside it but the outermost fully
    // requested, and a non-negative step so that every part of it starts inside the destination.
    std::size_t run_from = n;
    std::ptrdiff_t step = 0;
    if (paired_run < n) {
        bool stepped = extents[n - 1] > 1;
        step = dest_strides[n - 1];
        run_from = n - 1;
        while (run_from > paired_run && ranges[run_from].start == 0 && ranges[run_from].end == out_shape[run_from]) {
            const std::size_t j = run_from - 1;
            if (extents[j] > 1) {
                std::ptrdiff_t want = 0;
                if (!stepped) {
                    if (out_stride[j] != 1) break;
                    step = dest_strides[j];
                    stepped = true;
                } else if (out_stride[j] > static_cast<std::uint64_t>(PTRDIFF_MAX) ||
                           __builtin_mul_overflow(step, static_cast<std::ptrdiff_t>(out_stride[j]), &want) ||
                           want != dest_strides[j]) {
                    break;
                }
            }
            run_from = j;
        }
        if (step < 0) run_from = n;
    }
    const std::uint64_t run_len = run_from < n ? extents[run_from] * out_stride[run_from] : 1;

    // One run per position of the output dimensions [paired_run, run_from), row-major.
    view::BoxExtents position;
    for (std::size_t j = 0; j < n; ++j) position.push(0);
    while (true) {
        std::uint64_t linear = 0;
        std::ptrdiff_t offset = 0;
        for (std::size_t j = paired_run; j < n; ++j) {
            linear += (ranges[j].start + position[j]) * out_stride[j];
            offset += static_cast<std::ptrdiff_t>(position[j]) * dest_strides[j];
        }
        // The run's elements [linear, linear + run_len) of the tail split into boxes: fixed leading indices,
        // one partial dimension and full trailing ones, each written where its first element belongs.
        const std::uint64_t run_start = linear;
        std::uint64_t remaining = run_len;
        while (remaining != 0) {
            std::size_t d = tail_from;
            while (d < m && (linear % in_stride[d] != 0 || in_stride[d] > remaining)) ++d;
            std::uint64_t count = 1;
            if (d < m) {
                const std::uint64_t i = (linear / in_stride[d]) % in_shape[d];
                count = std::min(remaining / in_stride[d], in_shape[d] - i);
            }
            Ranges input_ranges;
            Strides input_strides;
            for (std::size_t k = 0; k < m; ++k) {
                if (paired_with[k]) {
                    input_ranges.push(ranges[*paired_with[k]]);
                    input_strides.push(dest_strides[*paired_with[k]]);
                } else if (k < tail_from) {
                    input_ranges.push(Range{0, 1});
                    input_strides.push(0);
                } else {
                    const std::uint64_t i = (linear / in_stride[k]) % in_shape[k];
                    const std::uint64_t len = k < d ? 1 : k == d ? count : in_shape[k];
                    input_ranges.push(Range{i, i + len});
                    input_strides.push(k < d ? 0 : step * static_cast<std::ptrdiff_t>(in_stride[k]));
                }
            }
            const std::ptrdiff_t at = offset + static_cast<std::ptrdiff_t>(linear - run_start) * step;
            QEL_ASSERT(at >= 0, "assertion failed: offsets inside the destination");
            StridedBuf into = view::sub_view(dest, static_cast<std::size_t>(at), input_strides);
            QEL_TRY(input_.read_data(input_ranges, ctx, &into));
            const std::uint64_t done = d < m ? count * in_stride[d] : 1;
            linear += done;
            remaining -= done;
        }

        std::size_t j = run_from;
        while (j > paired_run && ++position[j - 1] == extents[j - 1]) position[--j] = 0;
        if (j == paired_run) break;
    }
    return dest;
}

}  // namespace qel::ops::shape_ops::reshape
