// The view that drops length-1 dimensions from its input's shape, leaving the elements and their order alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/util/arrayvec.hpp"

namespace qel::ops::shape_ops::remove_dim {

// Per output dimension, the input dimension it shows; strictly rising.
using KeptDims = ArrayVec<std::uint8_t, NDIM_MAX>;

// The inverse of the insert-dimension view. Reads re-stride the input's result and never copy; ranges are
// checked by the input, whose messages name the input's dimension.
class RemoveDim final : public storage::ArrayStorage {
public:
    using Handle = storage::any::ArrayStorageAny;

    // At most 8 input dims in any order, each named once and of extent 1. On failure the input is released.
    static Result<RemoveDim> create(Handle input, std::span<const std::size_t> dims);

    const Handle& input() const { return input_; }
    const storage::params::ArraySpecDynamic& hints() const { return hints_; }
    const KeptDims& kept_dims() const { return kept_dims_; }

    Result<storage::buf::StridedBuf> read_data(std::span<const Range> ranges, codec::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
    const dtype::Dtype& dtype() const override { return input_.meta().dtype; }
    storage::params::ArraySpec spec() const override;
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&input_}, "RemoveDim"}; }

private:
    RemoveDim(Handle input, DimDyn shape, storage::params::ArraySpecDynamic hints, KeptDims kept_dims)
        : input_(std::move(input)), shape_(shape), hints_(std::move(hints)), kept_dims_(kept_dims) {}

    Handle input_;
    DimDyn shape_;
    storage::params::ArraySpecDynamic hints_;
    KeptDims kept_dims_;
};

}  // namespace qel::ops::shape_ops::remove_dim
