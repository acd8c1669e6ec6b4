// The node base of the views that join a list of arrays along one dimension.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/src/array.hpp"
#include "qel/src/dimension.hpp"
#include "qel/src/storage/core_trait.hpp"

namespace qel::ops::shape_ops::view {

// The inputs share one dtype, and the first one's shared spec stands for all; each join adds its reads and the
// construction that checks its inputs and merges their hints.
class JoinedView : public storage::ArrayStorage {
public:
    using CoreArray = array::Array<>;

    const std::vector<CoreArray>& inputs() const { return inputs_; }
    const storage::params::ArraySpecDynamic& hints() const { return hints_; }
    std::size_t dim() const { return dim_; }

    std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
    const dtype::Dtype& dtype() const override { return inputs_.front().storage().meta().dtype; }
    storage::params::ArraySpec spec() const override {
        return storage::params::ArraySpec(inputs_.front().storage().meta().spec.shared(), hints_,
                                          storage::params::SPEC_TAG_DERIVED);
    }

protected:
    JoinedView(std::vector<CoreArray> inputs, DimDyn shape, storage::params::ArraySpecDynamic hints, std::size_t dim)
        : inputs_(std::move(inputs)), shape_(shape), hints_(std::move(hints)), dim_(static_cast<std::uint8_t>(dim)) {}

    // The display record under `name`, every input a child.
    storage::info::ArrayStorageInfo info_named(std::string_view name) const {
        storage::info::ChildList children;
        for (const CoreArray& input : inputs_) children.push(&input.storage());
        return {std::move(children), name};
    }

    std::vector<CoreArray> inputs_;
    DimDyn shape_;
    storage::params::ArraySpecDynamic hints_;
    std::uint8_t dim_;
};

}  // namespace qel::ops::shape_ops::view
