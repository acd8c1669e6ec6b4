// The shape side of operand broadcasting: NumPy's rule for a common shape, and an array brought to it
// through lazy views. No Python objects are involved; the operand side builds on these.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "qel/src/checks.hpp"
#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/ops/shape_ops/broadcast.hpp"
#include "qel/src/ops/shape_ops/insert_dim.hpp"
#include "qel/src/storage/any.hpp"

namespace qelpy::ops::common::broadcast_shape {

using qel::DimDyn;
using qel::storage::any::ArrayStorageAny;

// Merges `shape` into `common`: aligned at their last dimensions, a missing dimension counting as 1, equal
// extents stay, a 1 on either side gives the other extent (so 0 meets 1 as 0). False when they do not
// broadcast; `common` is then left unspecified.
inline bool merge_shape(DimDyn& common, std::span<const std::uint64_t> shape) {
    const std::size_t n = std::max(common.ndim(), shape.size());
    DimDyn merged = DimDyn::zeros(n);
    for (std::size_t k = 0; k < n; ++k) {
        const std::uint64_t a = k < common.ndim() ? common[common.ndim() - 1 - k] : 1;
        const std::uint64_t b = k < shape.size() ? shape[shape.size() - 1 - k] : 1;
        if (a != b && a != 1 && b != 1) return false;
        merged[n - 1 - k] = a == 1 ? b : a;
    }
    common = merged;
    return true;
}

// The common shape of operands' shapes, merged left to right from the first one.
inline qel::Result<DimDyn> common_shape(std::span<const std::span<const std::uint64_t>> shapes) {
    DimDyn common;
    if (shapes.empty()) return common;
    common = qel::error::assert_dim(shapes[0]);
    for (std::size_t i = 1; i < shapes.size(); ++i) {
        if (!merge_shape(common, shapes[i])) [[unlikely]] {
            return qel::fail(qel::ErrorKind::InvalidShapeOperation, "operands could not be broadcast together");
        }
    }
    return common;
}

// An array at a shape it broadcasts to: unchanged when the shapes are equal; otherwise missing leading
// dimensions are added by an insert-dimension view, and length-1 dimensions that still differ are
// repeated by a broadcast view over it. Only shapes are read.
inline qel::Result<ArrayStorageAny> broadcast_array(ArrayStorageAny array, std::span<const std::uint64_t> shape) {
    using qel::ops::shape_ops::broadcast::Broadcast;
    using qel::ops::shape_ops::insert_dim::InsertDim;
    if (shape.size() > qel::NDIM_MAX) [[unlikely]]
        return std::unexpected(qel::error::check_dim_fail(shape.size()));
    const std::span<const std::uint64_t> own = array.meta().shape.extents();
    if (std::ranges::equal(own, shape)) return array;
    if (shape.size() <= own.size()) {
        return ArrayStorageAny::create(QEL_TRY(Broadcast<ArrayStorageAny>::create(std::move(array), shape)));
    }
    const std::size_t leading[qel::NDIM_MAX] = {};
    InsertDim lifted = QEL_TRY(InsertDim::create(std::move(array), std::span(leading, shape.size() - own.size())));
    if (std::ranges::equal(lifted.shape(), shape)) return ArrayStorageAny::create(std::move(lifted));
    return ArrayStorageAny::create(QEL_TRY(Broadcast<InsertDim>::create(std::move(lifted), shape)));
}

}  // namespace qelpy::ops::common::broadcast_shape
