// The dispatch tables and bodies of `var` and `std`.
#include "src/ops/reduction/variance.hpp"

#include <utility>

#include "qel/src/ops/reduction_var.hpp"
#include "src/ops/reduction.hpp"

namespace qelpy::ops::reduction {

using common::dispatch::CastKind;
using common::dispatch::CoreArray;
using common::dispatch::OpDescriptor;
using common::dispatch::OpFnDescriptor;
using common::dispatch::Typed;

namespace var {

namespace {

// Builds the `Variance` node for one element type. Unlike the reductions without parameters, the
// node also takes a kernel object, which carries `ddof` from the dispatch arguments.
constexpr auto build_var = []<class T>(Typed<T> input, DispatchArgs&& args) {
    return qel::ops::reduction::Variance<Typed<T>>::create(std::move(input), args.dims.as_span(),
                                                           qel::ops::reduction::VarianceKernel{args.ddof});
};

}  // namespace

// The type list is shared with `std` below, so both functions accept the same element types and a
// change to the list reaches both.
OpDescriptor<1, DispatchArgs> build_dispatch_table() {
#define QELPY_VAR_ENTRY_(T) OpFnDescriptor<1, DispatchArgs>::new1_args<T>(CastKind::Kind::Exact, build_var),
    return OpDescriptor<1, DispatchArgs>("var", {QEL_FOR_EACH_VARIANCE_REDUCTION_TYPE(QELPY_VAR_ENTRY_)});
#undef QELPY_VAR_ENTRY_
}

// `ddof` follows the common arguments of `reduce_dims`, since this table's `DispatchArgs` has that
// second field after `dims`.
PyResult<CoreArray> body(PyObject* array, const std::optional<util::ItemOrTuple<std::int32_t>>& dim, bool keepdim,
                         double ddof) {
    return reduce_dims(DISPATCH_TABLE.get(), array, dim, keepdim, ddof);
}

}  // namespace var

namespace std_dev {

namespace {

// The counterpart of `build_var` with its own node and kernel types; `ddof` is a double whatever
// the element type T.
constexpr auto build_std = []<class T>(Typed<T> input, DispatchArgs&& args) {
    return qel::ops::reduction::StandardDeviation<Typed<T>>::create(
        std::move(input), args.dims.as_span(), qel::ops::reduction::StandardDeviationKernel{args.ddof});
};

}  // namespace

// The table is named "std" like the Python function, though the namespace is `std_dev`.
OpDescriptor<1, DispatchArgs> build_dispatch_table() {
#define QELPY_STD_ENTRY_(T) OpFnDescriptor<1, DispatchArgs>::new1_args<T>(CastKind::Kind::Exact, build_std),
    return OpDescriptor<1, DispatchArgs>("std", {QEL_FOR_EACH_VARIANCE_REDUCTION_TYPE(QELPY_STD_ENTRY_)});
#undef QELPY_STD_ENTRY_
}

// Uses the table of this namespace, which hides nothing of `var`'s: each has its own
// `DISPATCH_TABLE`.
PyResult<CoreArray> body(PyObject* array, const std::optional<util::ItemOrTuple<std::int32_t>>& dim, bool keepdim,
                         double ddof) {
    return reduce_dims(DISPATCH_TABLE.get(), array, dim, keepdim, ddof);
}

}  // namespace std_dev

}  // namespace qelpy::ops::reduction
