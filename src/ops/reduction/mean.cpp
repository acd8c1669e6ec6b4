// The dispatch table and body of `mean`.
#include "src/ops/reduction/mean.hpp"

#include <utility>

#include "qel/src/ops/reduction_sum.hpp"
#include "src/ops/reduction.hpp"

namespace qelpy::ops::reduction::mean {

using namespace common::dispatch;

namespace {

// Builds the `Mean` node for one element type: `input` arrives already typed, so a single generic
// lambda serves every table entry. The span views the list held in `args`, so it is good only
// while `args` lives.
constexpr auto build_mean = []<class T>(Typed<T> input, DispatchArgs&& args) {
    return qel::ops::reduction::Mean<Typed<T>>::create(std::move(input), args.dims.as_span());
};

}  // namespace

// The entry macro ends in a comma, so its expansions form the initialiser list. The types come
// from the sum's list: a type added there gets a `mean` entry too.
OpDescriptor<1, DispatchArgs> build_dispatch_table() {
#define QELPY_SUM_ENTRY_(T) \
    OpFnDescriptor<1, DispatchArgs>::new1_args<T>(CastKind::Kind::Exact, build_mean),
    return OpDescriptor<1, DispatchArgs>("mean",
                                         {QEL_FOR_EACH_SUM_REDUCTION_TYPE(QELPY_SUM_ENTRY_)});
#undef QELPY_SUM_ENTRY_
}

// Hands its arguments unchanged to the shared `reduce_dims`.
PyResult<CoreArray> body(PyObject* array, const std::optional<util::ItemOrTuple<std::int32_t>>& dim, bool keepdim) {
    return reduce_dims(DISPATCH_TABLE.get(), array, dim, keepdim);
}

}  // namespace qelpy::ops::reduction::mean
