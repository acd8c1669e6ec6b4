// The view that joins a list of arrays end to end along one existing dimension.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qel/src/array.hpp"
#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/core_trait.hpp"

namespace qel::ops::shape_ops::concatenate {

// Along the joined dimension the view shows the first input's positions, then the second's, and so on. A read
// has each input that the request overlaps write its part straight into one destination.
class Concatenate final : public storage::ArrayStorage {
public:
    using CoreArray = array::Array<>;

    // Inputs of one dtype, one number of dimensions and equal extents outside `dim`. On failure every input
    // is released.
    static Result<Concatenate> create(std::vector<CoreArray> arrays, std::size_t dim);

    const std::vector<CoreArray>& inputs() const { return inputs_; }
    // Per input, the running sum of the extents along the joined dimension up to and including it.
    const std::vector<std::uint64_t>& ends() const { return ends_; }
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
    Concatenate(std::vector<CoreArray> inputs, std::vector<std::uint64_t> ends, DimDyn shape,
                storage::params::ArraySpecDynamic hints, std::uint8_t dim)
        : inputs_(std::move(inputs)), ends_(std::move(ends)), shape_(shape), hints_(std::move(hints)), dim_(dim) {}

    std::vector<CoreArray> inputs_;
    std::vector<std::uint64_t> ends_;
    DimDyn shape_;
    storage::params::ArraySpecDynamic hints_;
    std::uint8_t dim_;
};

}  // namespace qel::ops::shape_ops::concatenate
