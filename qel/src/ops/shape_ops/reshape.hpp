// The view that gives its input's elements, in row-major order, a new shape with the same element count.
#pragma once

#include <cstdint>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/core_trait.hpp"

namespace qel::ops::shape_ops::reshape {

// Stores no mapping: every read pairs the leading output dimensions with input dimensions of the same
// row-major stride and extent, takes its destination first and has the input write into sub-views of it, one
// input read per position of the unpaired dimensions.
class Reshape final : public storage::ArrayStorage {
public:
    using Handle = storage::any::ArrayStorageAny;

    // At most 8 extents whose product equals the input's element count. On failure the input is released.
    static Result<Reshape> create(Handle input, std::span<const std::uint64_t> new_shape);

    const Handle& input() const { return input_; }
    const storage::params::ArraySpecDynamic& hints() const { return hints_; }

    Result<storage::buf::StridedBuf> read_data(std::span<const Range> ranges, codec::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
    const dtype::Dtype& dtype() const override { return input_.meta().dtype; }
    storage::params::ArraySpec spec() const override {
        return storage::params::ArraySpec(input_.meta().spec.shared(), hints_, storage::params::SPEC_TAG_DERIVED);
    }
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&input_}, "Reshape"}; }

private:
    Reshape(Handle input, DimDyn shape, storage::params::ArraySpecDynamic hints)
        : input_(std::move(input)), shape_(shape), hints_(std::move(hints)) {}

    Handle input_;
    DimDyn shape_;
    storage::params::ArraySpecDynamic hints_;
};

}  // namespace qel::ops::shape_ops::reshape
