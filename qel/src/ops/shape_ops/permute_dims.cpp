// Construction and re-striding reads of the permute-dimensions view.
#include "qel/src/ops/shape_ops/permute_dims.hpp"

#include <array>

#include "qel/src/checks.hpp"
#include "qel/src/ops/shape_ops/view.hpp"

namespace qel::ops::shape_ops::permute_dims {

namespace params = storage::params;
using storage::buf::StridedBuf;

// Shows an array with its dimensions in another order, without rearranging elements. Construction
// checks that the request is a permutation and stores it in both directions. The forward map gives
// the output shape, while the inverse drives the hints and the reads, because the shared view
// helpers want the output dimension for a given input dimension.
Result<PermuteDims> PermuteDims::create(Handle input, std::span<const std::size_t> dims) {
    const std::span<const std::uint64_t> in_shape = input.meta().shape.extents();
    const std::size_t ndim = in_shape.size();
    if (dims.size() != ndim) [[unlikely]] {
        return fail(ErrorKind::InvalidShapeOperation, "dims length {} does not match array ndim {}", dims.size(), ndim);
    }
    std::array<bool, NDIM_MAX> seen{};
    // With the length already equal to ndim, entries that are in range and free of duplicates must
    // name every dimension once. The bound test comes first because d then indexes the flags.
    for (std::size_t d : dims) {
        if (d >= ndim) [[unlikely]] {
            return fail(ErrorKind::InvalidShapeOperation, "dim {} out of bounds for array of ndim {}", d, ndim);
        }
        if (seen[d]) [[unlikely]] {
            return fail(ErrorKind::InvalidShapeOperation, "duplicate dim {} in dims [{}]", d, fmt::join(dims, ", "));
        }
        seen[d] = true;
    }

    DimMap forward;
    DimMap inverse;
    DimDyn shape;
    for (std::size_t j = 0; j < ndim; ++j) {
        forward.push(static_cast<std::uint8_t>(dims[j]));
        // A placeholder: the inverse is filled out of order below, so its entries must exist
        // first.
        inverse.push(0);
        shape.push(in_shape[dims[j]]);
    }
    // For shape [4, 5, 6] and dims {2, 0, 1}, the output shape is [6, 4, 5] and the inverse is {1,
    // 2, 0}: input dimension 0 appears as output dimension 1.
    for (std::size_t j = 0; j < ndim; ++j) inverse[dims[j]] = static_cast<std::uint8_t>(j);

    params::ArraySpecDynamic hints = view::restrided_hints(input.meta().spec.dynamic(), inverse, ndim);
    return PermuteDims(std::move(input), shape, std::move(hints), forward, inverse);
}

Result<StridedBuf> PermuteDims::read_data(std::span<const Range> ranges, storage::ReadContext& ctx,
                                          StridedBuf* out) const {
    // The count is checked here, before the inverse map is used to pick ranges by output
    // dimension.
    if (ranges.size() != shape_.ndim()) [[unlikely]] {
        return std::unexpected(error::get_range_fail_ndim(ranges.size(), shape_.ndim()));
    }
    QEL_TRY(storage::buf::check_out_buf(out, shape_.extents()));

    // Kept in a local so that it lasts through the read below; a temporary would be destroyed
    // before the read began.
    const auto box = view::declare_input_box(*this, input_, inverse_dims_, shape_.ndim(), 1, 1, ctx);
    return view::restrided_read(input_, inverse_dims_, shape_.ndim(), ranges, ctx, out);
}

}  // namespace qel::ops::shape_ops::permute_dims
