// The join functions: stack (along a new dimension) and concatenate (along an existing one).
#include <vector>

#include "qel/src/ops/shape_ops/concatenate.hpp"
#include "qel/src/ops/shape_ops/insert_dim.hpp"
#include "qel/src/ops/shape_ops/stack.hpp"
#include "src/ops/shape_ops.hpp"
#include "src/ops/shape_ops/frame.hpp"

namespace qelpy::ops::shape_ops {

namespace {

using CoreArray = qel::array::Array<>;
using util::raise;

// The elements as `Array` objects (each made from its element as an operand) and their core arrays, checked
// for a common number of dimensions; the shapes and dtypes are the core views' to compare.
struct Joined {
    std::vector<frame::Source> sources;
    std::vector<CoreArray> arrays;
    std::size_t ndim = 0;
};

PyResult<Joined> join_inputs(std::span<const Object> elements) {
    Joined joined;
    joined.sources.reserve(elements.size());
    for (const Object& element : elements) joined.sources.push_back(QELPY_TRY(frame::source(element.get())));
    for (const frame::Source& source : joined.sources) joined.arrays.emplace_back(source.handle);
    if (joined.sources.empty()) return raise(PyExc_ValueError, "arrays must contain at least one array");
    joined.ndim = joined.sources.front().ndim();
    for (const frame::Source& source : joined.sources) {
        if (source.ndim() != joined.ndim) {
            return raise(PyExc_ValueError, "All arrays must have the same number of dimensions");
        }
    }
    return joined;
}

}  // namespace

PyResult<Object> stack(std::span<const Object> elements, std::int32_t dim) {
    Joined joined = QELPY_TRY(join_inputs(elements));
    const std::size_t d = QELPY_TRY(util::normalize_dim(dim, static_cast<std::int64_t>(joined.ndim) + 1));
    const frame::Source& first = joined.sources.front();
    if (joined.arrays.size() == 1 && d < joined.ndim) {
        return frame::finish(first, qel::ops::shape_ops::insert_dim::InsertDim::create(first.handle, d));
    }
    return frame::finish(first, qel::ops::shape_ops::stack::Stack::create(std::move(joined.arrays), d));
}

PyResult<Object> concatenate(std::span<const Object> elements, std::int32_t dim) {
    Joined joined = QELPY_TRY(join_inputs(elements));
    const std::size_t d = QELPY_TRY(util::normalize_dim(dim, static_cast<std::int64_t>(joined.ndim)));
    const frame::Source& first = joined.sources.front();
    if (joined.arrays.size() == 1) return first.object;
    return frame::finish(first, qel::ops::shape_ops::concatenate::Concatenate::create(std::move(joined.arrays), d));
}

}  // namespace qelpy::ops::shape_ops
