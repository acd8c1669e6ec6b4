// The view that repeats the whole sequence of one dimension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/ops/shape_ops/input_view.hpp"

namespace qel::ops::shape_ops::tile {

// With r repeats the dimension's extent n becomes n * r, and output position p shows input position p mod n.
// A read inside one tile is passed through; one across a single boundary has the input write two parts into
// one destination; a longer one reads the input's whole extent once and copies the whole tiles in one call
// over one dimension more than the view has: inputs have fewer than 8 dimensions.
class Tile final : public view::RepeatedDim {
public:
    // On failure the input is released.
    static Result<Tile> create(Handle input, std::uint64_t repeats, std::size_t dim);

    Result<storage::buf::StridedBuf> read_data(std::span<const Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&input_}, "Tile"}; }

private:
    using RepeatedDim::RepeatedDim;
};

}  // namespace qel::ops::shape_ops::tile
