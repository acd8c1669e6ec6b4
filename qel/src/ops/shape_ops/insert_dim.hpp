// The view that adds length-1 dimensions to its input's shape, leaving the elements and their order alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/ops/shape_ops/input_view.hpp"
#include "qel/src/ops/shape_ops/view.hpp"
#include "qel/src/util/arrayvec.hpp"

namespace qel::ops::shape_ops::insert_dim {

// Per input dimension, the output dimension that shows it; strictly rising.
using InputPositions = ArrayVec<std::uint8_t, NDIM_MAX>;

// New dimensions are named by gaps of the input: gap g lies before input dimension g, gap ndim after the
// last one; several new dimensions may share a gap. Reads re-stride the input's result and never copy.
class InsertDim final : public view::InputView {
public:
    // Gaps in any order, repeats allowed, each in 0..=ndim. On failure the input is released.
    static Result<InsertDim> create(Handle input, std::span<const std::size_t> gaps);
    // One gap (the single-array stack).
    static Result<InsertDim> create(Handle input, std::size_t gap) {
        return create(std::move(input), std::span<const std::size_t>(&gap, 1));
    }

    const InputPositions& input_positions() const { return input_positions_; }

    Result<storage::buf::StridedBuf> read_data(std::span<const Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    storage::params::ArraySpec spec() const override {
        return spec_tagged(view::pass_plain_tag(input_.meta().spec.tag()));
    }
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&input_}, "InsertDim"}; }
    // Its reads are its input's, re-strided or written straight into the caller's memory: nothing of its own.
    std::uint64_t held_per_element() const override { return 0; }
    storage::MovedInput moved_input() const override { return {&input_, true}; }

private:
    InsertDim(Handle input, DimDyn shape, storage::params::ArraySpecDynamic hints, InputPositions input_positions)
        : InputView(std::move(input), shape, std::move(hints)), input_positions_(input_positions) {}

    InputPositions input_positions_;
};

}  // namespace qel::ops::shape_ops::insert_dim
