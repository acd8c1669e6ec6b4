// The node bases of the shape views over one input with a shape and layout hints of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/ops/shape_ops/view.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/core_trait.hpp"

namespace qel::ops::shape_ops::view {

// The view shows its input's elements (the same dtype and shared spec) under its own shape and hints; each view
// adds its reads, its name and whatever else it keeps.
class InputView : public storage::ArrayStorage {
public:
    using Handle = storage::any::ArrayStorageAny;

    const Handle& input() const { return input_; }
    const storage::params::ArraySpecDynamic& hints() const { return hints_; }

    std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
    const dtype::Dtype& dtype() const override { return input_.meta().dtype; }
    storage::params::ArraySpec spec() const override { return spec_tagged(storage::params::SPEC_TAG_DERIVED); }

protected:
    InputView(Handle input, DimDyn shape, storage::params::ArraySpecDynamic hints)
        : input_(std::move(input)), shape_(shape), hints_(std::move(hints)) {}

    storage::params::ArraySpec spec_tagged(std::uint8_t tag) const {
        return storage::params::ArraySpec(input_.meta().spec.shared(), hints_, tag);
    }

    Handle input_;
    DimDyn shape_;
    storage::params::ArraySpecDynamic hints_;
};

// The repeat and tile views: dimension `dim`, of extent n, shown as n * repeats positions. They differ in which
// input position an output position shows, and so in their hints and reads.
class RepeatedDim : public InputView {
public:
    std::uint64_t repeats() const { return repeats_; }
    std::size_t dim() const { return dim_; }

protected:
    // The construction both share: the grown shape checked for `op` (see `grown_shape`), and the input's hints
    // with dimension `dim`'s changed by `adjust(hints, extent)`, the grown extent given.
    template <class View, class Adjust>
    static Result<View> create_as(std::string_view op, Handle input, std::uint64_t repeats, std::size_t dim,
                                  Adjust adjust) {
        const DimDyn shape = QEL_TRY(grown_shape(op, input.meta().shape.extents(), input.meta().dtype, repeats, dim));
        storage::params::ArraySpecDynamic hints = input.meta().spec.dynamic();
        QEL_ASSERT(dim < hints.block_shape.size() && dim < hints.weights.size() && dim < hints.fixed_dims.len(),
                   "assertion failed: hints cover every dimension");
        adjust(hints, shape[dim]);
        // Rebuilt so that the scale order follows changed weights.
        hints = storage::params::ArraySpecDynamic(hints.block_shape, hints.fixed_dims, hints.elementwise_cost,
                                                  hints.weights, hints.layout_order);
        return View(std::move(input), repeats, shape, std::move(hints), dim);
    }

    RepeatedDim(Handle input, std::uint64_t repeats, DimDyn shape, storage::params::ArraySpecDynamic hints,
                std::size_t dim)
        : InputView(std::move(input), shape, std::move(hints)),
          repeats_(repeats),
          dim_(static_cast<std::uint8_t>(dim)) {}

    std::uint64_t repeats_;
    std::uint8_t dim_;
};

}  // namespace qel::ops::shape_ops::view
