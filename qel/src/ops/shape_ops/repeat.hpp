// The view that repeats each element of one dimension in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/ops/shape_ops/input_view.hpp"

namespace qel::ops::shape_ops::repeat {

// With r repeats the dimension's extent n becomes n * r, and output position p shows input position p / r. A
// read copies the covering input box once with a stride-0 source dimension over the copies, which takes one
// dimension more than the view has: inputs have fewer than 8 dimensions.
class Repeat final : public view::RepeatedDim {
public:
    // On failure the input is released.
    static Result<Repeat> create(Handle input, std::uint64_t repeats, std::size_t dim);

    Result<storage::buf::StridedBuf> read_data(std::span<const Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&input_}, "Repeat"}; }

private:
    using RepeatedDim::RepeatedDim;
};

}  // namespace qel::ops::shape_ops::repeat
