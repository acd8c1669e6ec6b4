// The view that stretches length-1 dimensions of its input to a larger shape of the same number of dimensions.
#pragma once

#include <cstdint>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/ops/shape_ops/insert_dim.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/util/arrayvec.hpp"

namespace qel::ops::shape_ops::broadcast {

// Per dimension: the target extent differs from the input's, whose extent is then 1.
using Stretched = ArrayVec<bool, NDIM_MAX>;

// In is a shared handle, or an insert-dimension view held by value (operand broadcasting puts the missing
// leading dimensions in front first). Without a caller buffer a read returns the input's own result with
// stride 0 along the stretched dimensions; into a caller's buffer it copies once.
template <class In>
class Broadcast final : public storage::ArrayStorage {
public:
    // On failure the input is released.
    static Result<Broadcast> create(In input, std::span<const std::uint64_t> new_shape);

    const In& input() const { return input_; }
    const storage::params::ArraySpecDynamic& hints() const { return hints_; }
    const Stretched& stretched() const { return stretched_; }

    Result<storage::buf::StridedBuf> read_data(std::span<const Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
    const dtype::Dtype& dtype() const override { return input_.dtype(); }
    // The shared part is the innermost handle's, which both inputs answer with.
    storage::params::ArraySpec spec() const override {
        return storage::params::ArraySpec(input_.spec().shared(), hints_, storage::params::SPEC_TAG_DERIVED);
    }
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&input_}, "Broadcast"}; }

private:
    Broadcast(In input, DimDyn shape, storage::params::ArraySpecDynamic hints, Stretched stretched)
        : input_(std::move(input)), shape_(shape), hints_(std::move(hints)), stretched_(stretched) {}

    In input_;
    DimDyn shape_;
    storage::params::ArraySpecDynamic hints_;
    Stretched stretched_;
};

extern template class Broadcast<storage::any::ArrayStorageAny>;
extern template class Broadcast<insert_dim::InsertDim>;

}  // namespace qel::ops::shape_ops::broadcast
