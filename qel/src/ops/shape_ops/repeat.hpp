// The view that repeats each element of one dimension in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/core_trait.hpp"

namespace qel::ops::shape_ops::repeat {

// With r repeats the dimension's extent n becomes n * r, and output position p shows input position p / r. A
// read copies the covering input box once with a stride-0 source dimension over the copies, which takes one
// dimension more than the view has: inputs have fewer than 8 dimensions.
class Repeat final : public storage::ArrayStorage {
public:
    using Handle = storage::any::ArrayStorageAny;

    // On failure the input is released.
    static Result<Repeat> create(Handle input, std::uint64_t repeats, std::size_t dim);

    const Handle& input() const { return input_; }
    std::uint64_t repeats() const { return repeats_; }
    const storage::params::ArraySpecDynamic& hints() const { return hints_; }
    std::size_t dim() const { return dim_; }

    Result<storage::buf::StridedBuf> read_data(std::span<const Range> ranges, codec::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
    const dtype::Dtype& dtype() const override { return input_.meta().dtype; }
    storage::params::ArraySpec spec() const override {
        return storage::params::ArraySpec(input_.meta().spec.shared(), hints_, storage::params::SPEC_TAG_DERIVED);
    }
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&input_}, "Repeat"}; }

private:
    Repeat(Handle input, std::uint64_t repeats, DimDyn shape, storage::params::ArraySpecDynamic hints, std::uint8_t dim)
        : input_(std::move(input)), repeats_(repeats), shape_(shape), hints_(std::move(hints)), dim_(dim) {}

    Handle input_;
    std::uint64_t repeats_;
    DimDyn shape_;
    storage::params::ArraySpecDynamic hints_;
    std::uint8_t dim_;
};

}  // namespace qel::ops::shape_ops::repeat
