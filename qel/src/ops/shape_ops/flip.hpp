// The view that reverses the order of elements along a chosen set of dimensions.
#pragma once

#include <cstddef>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/util/arrayvec.hpp"

namespace qel::ops::shape_ops::flip {

// Per input dimension: reversed or not.
using Flipped = ArrayVec<bool, NDIM_MAX>;

// Shape, dtype and hints are the input's. Reads have the input write its box into the destination and turn it there
// in place, or, where the input's reads view memory, copy that memory reversed into a destination: the view never
// returns its input's memory and never a negative stride.
class Flip final : public storage::ArrayStorage {
public:
    using Handle = storage::any::ArrayStorageAny;

    // Dims in any order, each below ndim and named once; an empty list reverses nothing. On failure the
    // input is released.
    static Result<Flip> create(Handle input, std::span<const std::size_t> dims);

    const Handle& input() const { return input_; }
    const Flipped& flipped() const { return flipped_; }

    Result<storage::buf::StridedBuf> read_data(std::span<const Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    std::span<const std::uint64_t> shape() const override { return input_.meta().shape.extents(); }
    const dtype::Dtype& dtype() const override { return input_.meta().dtype; }
    storage::params::ArraySpec spec() const override;
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&input_}, "Flip"}; }
    const storage::ArrayStorage* whole_box_input(Ranges& ranges) const override;
    storage::BlockGrid block_grid(std::size_t dim) const override;
    bool moves_positions() const override;

private:
    Flip(Handle input, Flipped flipped) : input_(std::move(input)), flipped_(flipped) {}

    // Where the input's box `input_ranges` is read in two parts along each reversed dimension: the start of the
    // input's next block where the box begins inside one of them, the end of the box elsewhere. Returns the number of
    // parts.
    std::size_t input_cuts(const Ranges& input_ranges, ArrayVec<std::uint64_t, NDIM_MAX>& cut) const;
    // The input's box `input_ranges` written into `dest` unreversed, in parts that follow the input's blocks.
    Result<void> read_input_parts(const Ranges& input_ranges, storage::ReadContext& ctx,
                                  storage::buf::StridedBuf& dest) const;
    // `source`, the input's box, copied reversed into `dest`.
    void copy_box_reversed(const storage::buf::StridedBuf& source, const ArrayVec<std::size_t, NDIM_MAX>& extents,
                           storage::buf::StridedBuf& dest) const;
    // The input's box read, then copied reversed into `dest`, which is returned.
    Result<storage::buf::StridedBuf> copy_reversed(const Ranges& input_ranges,
                                                   const ArrayVec<std::size_t, NDIM_MAX>& extents,
                                                   storage::ReadContext& ctx, storage::buf::StridedBuf dest) const;

    Handle input_;
    Flipped flipped_;
};

}  // namespace qel::ops::shape_ops::flip
