// The view that joins a list of arrays of one shape and dtype along a new dimension.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/ops/shape_ops/joined_view.hpp"

namespace qel::ops::shape_ops::stack {

// Position k along the stacked dimension shows the k-th input whole. A read has each requested input write its
// slab straight into one destination.
class Stack final : public view::JoinedView {
public:
    // `dim` the new dimension's position in the output, 0 to the inputs' ndim. On failure every input is
    // released.
    static Result<Stack> create(std::vector<CoreArray> arrays, std::size_t dim);

    Result<storage::buf::StridedBuf> read_data(std::span<const Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    storage::info::ArrayStorageInfo info() const override { return info_named("Stack"); }
    // A stack of one input adds a dimension of one position to it, as an insert-dimension view does.
    storage::MovedInput moved_input() const override {
        if (inputs_.size() != 1) return {};
        return {&inputs_.front().storage(), true};
    }

private:
    using JoinedView::JoinedView;
};

}  // namespace qel::ops::shape_ops::stack
