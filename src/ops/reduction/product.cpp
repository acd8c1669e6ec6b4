// The dispatch table and body of `product`.
#include "src/ops/reduction/product.hpp"

#include <utility>

#include "qel/src/ops/reduction_sum.hpp"
#include "src/ops/reduction.hpp"

namespace qelpy::ops::reduction::product {

using namespace common::dispatch;

namespace {

// Builds the `Product` node for the element type that the chosen table entry fixes. `input` is
// moved into the node, while the dimensions go in as a span over the list in `args`, in the
// caller's order.
constexpr auto build_product = []<class T>(Typed<T> input, DispatchArgs&& args) {
    return qel::ops::reduction::Product<Typed<T>>::create(std::move(input), args.dims.as_span());
};

}  // namespace

// `product` has a type list of its own, apart from the one `sum` and `mean` follow; extending that
// one adds nothing here. `build_product` must compile for each listed type.
OpDescriptor<1, DispatchArgs> build_dispatch_table() {
#define QELPY_PRODUCT_ENTRY_(T) \
    OpFnDescriptor<1, DispatchArgs>::new1_args<T>(CastKind::Kind::Exact, build_product),
    return OpDescriptor<1, DispatchArgs>("product",
                                         {QEL_FOR_EACH_PRODUCT_REDUCTION_TYPE(QELPY_PRODUCT_ENTRY_)});
#undef QELPY_PRODUCT_ENTRY_
}

// An absent `dim` is passed on as nullopt, not expanded here.
PyResult<CoreArray> body(PyObject* array, const std::optional<util::ItemOrTuple<std::int32_t>>& dim, bool keepdim) {
    return reduce_dims(DISPATCH_TABLE.get(), array, dim, keepdim);
}

}  // namespace qelpy::ops::reduction::product
