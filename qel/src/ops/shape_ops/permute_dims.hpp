// The view that reorders the dimensions of its input (a generalised transpose).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/ops/shape_ops/input_view.hpp"
#include "qel/src/util/arrayvec.hpp"

namespace qel::ops::shape_ops::permute_dims {

using DimMap = ArrayVec<std::uint8_t, NDIM_MAX>;

// Output dimension j shows input dimension dims[j]. Reads pass the box down with ranges and strides
// rearranged and never copy; ranges are checked by the input, whose messages name the input's dimension.
class PermuteDims final : public view::InputView {
public:
    // `dims` a permutation of 0..ndim. On failure the input is released.
    static Result<PermuteDims> create(Handle input, std::span<const std::size_t> dims);

    const DimMap& dims() const { return dims_; }
    const DimMap& inverse_dims() const { return inverse_dims_; }

    Result<storage::buf::StridedBuf> read_data(std::span<const Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&input_}, "PermuteDims"}; }
    // Its reads are its input's, re-strided or written straight into the caller's memory: nothing of its own.
    std::uint64_t held_per_element() const override { return 0; }
    storage::MovedInput moved_input() const override { return {&input_, true}; }

private:
    PermuteDims(Handle input, DimDyn shape, storage::params::ArraySpecDynamic hints, DimMap dims, DimMap inverse)
        : InputView(std::move(input), shape, std::move(hints)), dims_(dims), inverse_dims_(inverse) {}

    DimMap dims_;
    DimMap inverse_dims_;
};

}  // namespace qel::ops::shape_ops::permute_dims
