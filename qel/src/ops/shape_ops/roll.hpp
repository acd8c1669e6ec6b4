// The view that shifts the elements of one dimension cyclically.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/core_trait.hpp"

namespace qel::ops::shape_ops::roll {

// Along the rolled dimension output index i shows input index (i - shift) mod n. Shape, dtype and hints are
// the input's. A read that does not cross the wrap point is passed to the input as one box; one that does has
// the input write its two parts into one destination, or, where it spans the whole dimension, read its box at once
// and turns it in place.
class Roll final : public storage::ArrayStorage {
public:
    using Handle = storage::any::ArrayStorageAny;

    // Any shift; negative shifts roll towards lower indices. On failure the input is released.
    static Result<Roll> create(Handle input, std::int64_t shift, std::size_t dim);

    const Handle& input() const { return input_; }
    // The shift reduced into [0, n) (0 when n is 0).
    std::uint64_t shift() const { return shift_; }
    std::size_t dim() const { return dim_; }

    Result<storage::buf::StridedBuf> read_data(std::span<const Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    std::span<const std::uint64_t> shape() const override { return input_.meta().shape.extents(); }
    const dtype::Dtype& dtype() const override { return input_.meta().dtype; }
    storage::params::ArraySpec spec() const override {
        const storage::params::ArraySpecOwned& in = input_.meta().spec;
        return storage::params::ArraySpec(in.shared(), in.dynamic(), storage::params::SPEC_TAG_DERIVED);
    }
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&input_}, "Roll"}; }
    const storage::ArrayStorage* whole_box_input(Ranges& ranges) const override;
    storage::BlockGrid block_grid(std::size_t dim) const override;
    bool moves_positions() const override { return shift_ != 0; }

private:
    Roll(Handle input, std::uint64_t shift, std::uint8_t dim) : input_(std::move(input)), shift_(shift), dim_(dim) {}

    Handle input_;
    std::uint64_t shift_;
    std::uint8_t dim_;
};

}  // namespace qel::ops::shape_ops::roll
