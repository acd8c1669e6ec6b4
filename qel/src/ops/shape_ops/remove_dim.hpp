// The view that drops length-1 dimensions from its input's shape, leaving the elements and their order alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/ops/shape_ops/input_view.hpp"
#include "qel/src/ops/shape_ops/view.hpp"
#include "qel/src/util/arrayvec.hpp"

namespace qel::ops::shape_ops::remove_dim {

// Per output dimension, the input dimension it shows; strictly rising.
using KeptDims = ArrayVec<std::uint8_t, NDIM_MAX>;

// The inverse of the insert-dimension view. Reads re-stride the input's result and never copy; ranges are
// checked by the input, whose messages name the input's dimension.
class RemoveDim final : public view::InputView {
public:
    // At most 8 input dims in any order, each named once and of extent 1. On failure the input is released.
    static Result<RemoveDim> create(Handle input, std::span<const std::size_t> dims);

    const KeptDims& kept_dims() const { return kept_dims_; }

    Result<storage::buf::StridedBuf> read_data(std::span<const Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    storage::params::ArraySpec spec() const override {
        return spec_tagged(view::pass_plain_tag(input_.meta().spec.tag()));
    }
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&input_}, "RemoveDim"}; }
    // Its reads are its input's, re-strided or written straight into the caller's memory: nothing of its own.
    std::uint64_t held_per_element() const override { return 0; }
    storage::MovedInput moved_input() const override { return {&input_, true}; }

private:
    RemoveDim(Handle input, DimDyn shape, storage::params::ArraySpecDynamic hints, KeptDims kept_dims,
              view::OutputDims output_dims)
        : InputView(std::move(input), shape, std::move(hints)), kept_dims_(kept_dims), output_dims_(output_dims) {}

    KeptDims kept_dims_;
    // Per input dimension, the output dimension that shows it, or DROPPED.
    view::OutputDims output_dims_;
};

}  // namespace qel::ops::shape_ops::remove_dim
