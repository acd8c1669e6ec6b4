// The view that reorders the dimensions of its input (a generalised transpose).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/util/arrayvec.hpp"

namespace qel::ops::shape_ops::permute_dims {

using DimMap = ArrayVec<std::uint8_t, NDIM_MAX>;

// Output dimension j shows input dimension dims[j]. Reads pass the box down with ranges and strides
// rearranged and never copy; ranges are checked by the input, whose messages name the input's dimension.
class PermuteDims final : public storage::ArrayStorage {
public:
    using Handle = storage::any::ArrayStorageAny;

    // `dims` a permutation of 0..ndim. On failure the input is released.
    static Result<PermuteDims> create(Handle input, std::span<const std::size_t> dims);

    const Handle& input() const { return input_; }
    const storage::params::ArraySpecDynamic& hints() const { return hints_; }
    const DimMap& dims() const { return dims_; }
    const DimMap& inverse_dims() const { return inverse_dims_; }

    Result<storage::buf::StridedBuf> read_data(std::span<const Range> ranges, codec::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
    const dtype::Dtype& dtype() const override { return input_.meta().dtype; }
    storage::params::ArraySpec spec() const override;
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&input_}, "PermuteDims"}; }

private:
    PermuteDims(Handle input, DimDyn shape, storage::params::ArraySpecDynamic hints, DimMap dims, DimMap inverse)
        : input_(std::move(input)), shape_(shape), hints_(std::move(hints)), dims_(dims), inverse_dims_(inverse) {}

    Handle input_;
    DimDyn shape_;
    storage::params::ArraySpecDynamic hints_;
    DimMap dims_;
    DimMap inverse_dims_;
};

}  // namespace qel::ops::shape_ops::permute_dims
