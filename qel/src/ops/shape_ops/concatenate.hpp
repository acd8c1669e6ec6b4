// The view that joins a list of arrays end to end along one existing dimension.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/ops/shape_ops/joined_view.hpp"

namespace qel::ops::shape_ops::concatenate {

// Along the joined dimension the view shows the first input's positions, then the second's, and so on. A read
// has each input that the request overlaps write its part straight into one destination.
class Concatenate final : public view::JoinedView {
public:
    // Inputs of one dtype, one number of dimensions and equal extents outside `dim`. On failure every input
    // is released.
    static Result<Concatenate> create(std::vector<CoreArray> arrays, std::size_t dim);

    // Per input, the running sum of the extents along the joined dimension up to and including it.
    const std::vector<std::uint64_t>& ends() const { return ends_; }

    Result<storage::buf::StridedBuf> read_data(std::span<const Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    storage::info::ArrayStorageInfo info() const override { return info_named("Concatenate"); }
    std::vector<storage::JoinPart> joined_inputs(std::size_t dim) const override;

private:
    Concatenate(std::vector<CoreArray> inputs, std::vector<std::uint64_t> ends, DimDyn shape,
                storage::params::ArraySpecDynamic hints, std::size_t dim)
        : JoinedView(std::move(inputs), shape, std::move(hints), dim), ends_(std::move(ends)) {}

    std::vector<std::uint64_t> ends_;
};

}  // namespace qel::ops::shape_ops::concatenate
