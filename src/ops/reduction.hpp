// The reduction functions of the Python layer: the argument record of their tables, the shared body of the
// family (dimension arguments normalised against the array, dispatch to the op's table, `keepdim`),
// the module functions and the `Array` methods. Every function is one row of reduction.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "qel/src/storage/any.hpp"
#include "src/ops/as_array.hpp"
#include "src/ops/common/dispatch.hpp"
#include "src/ops/common/operand.hpp"
#include "src/util/dims.hpp"
#include "src/util/error.hpp"

namespace qelpy::ops::reduction {

using CoreArray = common::dispatch::CoreArray;

// The result of a reduction over `dims` (normalised, no repeats, any order) with a length-1 dimension at each
// reduced position.
PyResult<qel::storage::any::ArrayStorageAny> keepdim_after_multi_reduction(qel::storage::any::ArrayStorageAny result,
                                                                           std::span<const std::size_t> dims);

// The extra argument of every entry of the family: the dims, normalised, in the caller's order, repeats kept
// (the node refuses them; an index reduction has exactly one), and `ddof`, which only the variance kernels
// read.
struct ReductionArgs {
    util::DimList<std::size_t> dims;
    double ddof = 0.0;
};

// The dims a row reduces, normalised against `ndim`: a multi-dim row's `dim` in the written order (None: every
// dimension), an index row's one `dim` (None: only for a one-dimensional array).
PyResult<util::DimList<std::size_t>> reduced_dims(const std::optional<util::ItemOrTuple<std::int32_t>>& dim,
                                                  std::size_t ndim);
PyResult<util::DimList<std::size_t>> reduced_dims(std::optional<std::int32_t> dim, std::size_t ndim);

// The body of every row: `array` (borrowed) as a core array, `dim` normalised against its number of dimensions
// (reduced_dims), the table's entry building the node, then `keepdim`. `Args` is the op's record, made from the
// dims list and `extra` (the `ddof` of the variance family).
template <class Args, class Dim, class... Extra>
PyResult<CoreArray> reduce_dims(const common::dispatch::OpDescriptor<1, Args>& table, PyObject* array,
                                const std::optional<Dim>& dim, bool keepdim, Extra... extra) {
    using common::operand::Operand;
    qel::storage::any::ArrayStorageAny handle = QELPY_TRY(as_array::any_to_core_array(array));
    const util::DimList<std::size_t> dims = QELPY_TRY(reduced_dims(dim, handle.meta().shape.ndim()));
    CoreArray reduced =
        QELPY_TRY(table.dispatch_args({Operand(Operand::Variant(std::move(handle)))}, Args{dims, extra...}));
    if (!keepdim) return reduced;
    return CoreArray(QELPY_TRY(keepdim_after_multi_reduction(std::move(reduced).into_storage(), dims.as_span())));
}

// The module functions of this family (`all`, `any`, `argmax`, `argmin`, `max`, `mean`, `min`, `product`, `std`,
// `sum`, `var`) and their `Array` methods (the same, `prod` for `product`).
std::span<PyMethodDef> functions();
std::span<PyMethodDef> methods();

}  // namespace qelpy::ops::reduction
