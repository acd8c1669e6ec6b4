// The scalar leaf node: one value of element type T standing for an array of a given shape whose every
// element is that value.
#pragma once

#include <cstdint>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/element_type.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/storage/params.hpp"

namespace qel::storage::scalar {

// Read without a destination, the node hands out a view of its one value with every stride 0, so an
// element-wise pipeline sees it as a broadcast input of any size; read into a destination, it fills it.
template <element_type::Element T>
class Scalar final : public ArrayStorage {
public:
    // The node for `value` over `shape` with the caller's parameters: more than 8 dimensions is
    // TooManyDimensions; parameters without a fixed-dimensions bitmap get one with no dimension fixed
    // (and, without a block shape either, a block shape of 1s, which its hints keep); the array spec carries the
    // leaf tag.
    static Result<Scalar> create(T value, std::span<const std::uint64_t> shape, params::ArrayParams params);

    const T& value() const { return value_; }

    Result<buf::StridedBuf> read_data(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                                      buf::StridedBuf* out) const override;
    std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
    const dtype::Dtype& dtype() const override { return element_type::dtype_of<T>(); }
    params::ArraySpec spec() const override { return spec_.as_spec(); }
    info::ArrayStorageInfo info() const override { return {{}, "Scalar"}; }

private:
    Scalar(T value, DimDyn shape, params::ArraySpecOwned spec) : value_(value), shape_(shape), spec_(std::move(spec)) {}

    T value_;
    DimDyn shape_;
    params::ArraySpecOwned spec_;
};

#define QEL_SCALAR_EXTERN_(type, kind) extern template class Scalar<type>;
QEL_FOR_EACH_ELEMENT_TYPE(QEL_SCALAR_EXTERN_)
#undef QEL_SCALAR_EXTERN_

}  // namespace qel::storage::scalar
