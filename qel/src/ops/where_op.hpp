// The selection node `Where`: per element, x's element where a bool condition is true and y's where it is
// false, for any element type (scalar or struct) that x and y share. It reads x straight into the output and
// then overwrites the elements whose condition is false with y's, in loops of its own keyed by the element's
// size and alignment.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "qel/src/element_type.hpp"
#include "qel/src/error.hpp"
#include "qel/src/ops/into_type.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/storage/params.hpp"

namespace qel::ops::where_op {

// The element carriers of the selection loops; the generic loop moves itemsize bytes at a time.
enum class SelectCarrier : std::uint8_t { U8, U16, U32, U32x2, U64, U64x2, Generic };

// The carrier for elements of this itemsize and alignment (the generic one for every size that is not a
// power of two up to 16 and for alignments below the carrier's).
SelectCarrier select_carrier(std::uint16_t itemsize, std::uint16_t alignment);

// One line of a selection: `count` elements; the output already holds x's elements, and where the
// condition byte is 0 y's element is written over them. Strides are in bytes, in the order output, y,
// condition. Any nonzero condition byte is true.
using SelectLineFn = void (*)(std::byte* out, const std::byte* y, const std::uint8_t* cond, std::size_t count,
                              std::ptrdiff_t out_stride, std::ptrdiff_t y_stride, std::ptrdiff_t cond_stride,
                              std::size_t itemsize);

// The line loop of a carrier; the contiguous ones ignore the strides (output and y advance by the
// itemsize, the condition by one byte). The generic loop is always strided.
SelectLineFn select_line_fn(SelectCarrier carrier, bool contiguous);

class Where final : public storage::ArrayStorage {
public:
    using Handle = storage::any::ArrayStorageAny;
    using Condition = into_type::IntoType<Handle, element_type::Ty<Bool>>;

    // x and y must have equal dtypes (checked first), and the three inputs one shape. All three are
    // taken over; on failure they have been released.
    static Result<Where> create(Condition condition, Handle x, Handle y);

    const Condition& condition() const { return condition_; }
    const Handle& x() const { return x_; }
    const Handle& y() const { return y_; }

    // Reads the condition and y without a destination, x into the output, then selects in place.
    Result<storage::buf::StridedBuf> read_data(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    std::span<const std::uint64_t> shape() const override { return condition_.handle().meta().shape.extents(); }
    const dtype::Dtype& dtype() const override { return x_.meta().dtype; }
    storage::params::ArraySpec spec() const override {
        return storage::params::ArraySpec(x_.meta().spec.shared(), hints_, storage::params::SPEC_TAG_DERIVED);
    }
    storage::info::ArrayStorageInfo info() const override {
        return {storage::info::ChildList{&condition_, &x_, &y_}, "Where"};
    }
    // Its operands' blocks, at the same positions.
    storage::BlockGrid block_grid(std::size_t dim) const override {
        return storage::core_trait::operands_block_grid(*this, dim);
    }

private:
    Where(Condition condition, Handle x, Handle y, storage::params::ArraySpecDynamic hints)
        : condition_(std::move(condition)), x_(std::move(x)), y_(std::move(y)), hints_(std::move(hints)) {}

    Condition condition_;
    Handle x_;
    Handle y_;
    storage::params::ArraySpecDynamic hints_;
};

}  // namespace qel::ops::where_op
