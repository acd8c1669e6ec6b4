// The view of a sub-box of its input: per dimension a half-open range of positions taken every step-th
// position.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/ops/shape_ops/input_view.hpp"
#include "qel/src/util/arrayvec.hpp"

namespace qel::ops::shape_ops::slice {

// One dimension's request as the caller states it: absent bounds mean 0 and the extent, negative bounds count
// from the end, the step is at least 1.
struct SliceItem {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    std::int64_t step = 1;
};

// One item per input dimension, in order; more than 8 is a caller's fault and a fatal stop.
struct SliceSpec {
    ArrayVec<SliceItem, NDIM_MAX> items;

    static SliceSpec create(std::span<const SliceItem> items) {
        return SliceSpec{ArrayVec<SliceItem, NDIM_MAX>::from_iter(items.begin(), items.end())};
    }
};

// One dimension's slice resolved against its extent: start <= end <= extent, step >= 1. Output position i
// shows input position start + i * step.
struct DimSlice {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t step = 1;

    static Result<DimSlice> resolve(const SliceItem& item, std::uint64_t extent);
    // ceil((end - start) / step).
    std::uint64_t extent() const {
        const std::uint64_t n = end - start;
        return n / step + (n % step != 0 ? 1 : 0);
    }
};

// Every check of this view fails with InvalidIndex. The view keeps every dimension, length-1 ones included.
// Unit steps pass the box through; stepped boxes are answered as a strided view of plain storage or read
// into a destination, one input read per position of the stepped dimensions.
class Slice final : public view::InputView {
public:
    using DimSlices = ArrayVec<DimSlice, NDIM_MAX>;

    // On failure the input is released.
    static Result<Slice> create(Handle input, const SliceSpec& spec);

    const DimSlices& dims() const { return dims_; }
    bool unit_steps() const { return unit_steps_; }

    Result<storage::buf::StridedBuf> read_data(std::span<const Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&input_}, "Slice"}; }
    // Every position of its input only where it takes each dimension whole.
    storage::MovedInput moved_input() const override {
        return {&input_, std::ranges::equal(shape_.extents(), input_.meta().shape.extents())};
    }

private:
    Slice(Handle input, DimSlices dims, DimDyn shape, storage::params::ArraySpecDynamic hints, bool unit_steps)
        : InputView(std::move(input), shape, std::move(hints)), dims_(dims), unit_steps_(unit_steps) {}

    DimSlices dims_;
    bool unit_steps_;
};

}  // namespace qel::ops::shape_ops::slice
