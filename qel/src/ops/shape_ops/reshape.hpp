// The view that gives its input's elements, in row-major order, a new shape with the same element count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/ops/shape_ops/input_view.hpp"

namespace qel::ops::shape_ops::reshape {

// Stores no mapping: every read pairs the leading output dimensions with input dimensions of the same
// row-major stride and extent, takes its destination first and has the input write into sub-views of it, one
// input read per position of the unpaired dimensions.
class Reshape final : public view::InputView {
public:
    // At most 8 extents whose product equals the input's element count. On failure the input is released.
    static Result<Reshape> create(Handle input, std::span<const std::uint64_t> new_shape);

    Result<storage::buf::StridedBuf> read_data(std::span<const Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&input_}, "Reshape"}; }
    // A reshaped box may span far more of the input than it holds.
    storage::BoxWork box_work() const override { return storage::BoxWork::Unbounded; }
    const storage::ArrayStorage* reshaped_input() const override { return &input_; }
    // Over memory read in place in row-major order, every box is a view of that memory at the new shape's strides.
    std::optional<std::span<const std::size_t>> in_place_strides() const override {
        if (!in_place_) return std::nullopt;
        return in_place_strides_.as_span();
    }

private:
    using InputView::InputView;

    bool in_place_ = false;
    ArrayVec<std::size_t, NDIM_MAX> in_place_strides_;
};

}  // namespace qel::ops::shape_ops::reshape
