// The view that joins a list of arrays of one shape and dtype along a new dimension.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qel/src/array.hpp"
#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/core_trait.hpp"

namespace qel::ops::shape_ops::stack {

// Position k along the stacked dimension shows the k-th input whole. A read has each requested input write its
// slab straight into one destination.
class Stack final : public storage::ArrayStorage {
public:
    using CoreArray = array::Array<>;

    // `dim` the new dimension's position in the output, 0 to the inputs' ndim. On failure every input is
    // released.
    static Result<Stack> create(std::vector<CoreArray> arrays, std::size_t dim);

    const std::vector<CoreArray>& inputs() const { return inputs_; }
    const storage::params::ArraySpecDynamic& hints() const { return hints_; }
    std::size_t dim() const { return dim_; }

    Result<storage::buf::StridedBuf> read_data(std::span<const Range> ranges, codec::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
    const dtype::Dtype& dtype() const override { return inputs_.front().storage().meta().dtype; }
    storage::params::ArraySpec spec() const override {
        return storage::params::ArraySpec(inputs_.front().storage().meta().spec.shared(), hints_,
                                          storage::params::SPEC_TAG_DERIVED);
    }
    storage::info::ArrayStorageInfo info() const override;

private:
    Stack(std::vector<CoreArray> inputs, DimDyn shape, storage::params::ArraySpecDynamic hints, std::uint8_t dim)
        : inputs_(std::move(inputs)), shape_(shape), hints_(std::move(hints)), dim_(dim) {}

    std::vector<CoreArray> inputs_;
    DimDyn shape_;
    storage::params::ArraySpecDynamic hints_;
    std::uint8_t dim_;
};

}  // namespace qel::ops::shape_ops::stack
