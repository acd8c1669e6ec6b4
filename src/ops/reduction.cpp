// The reduction functions `sum`, `mean`, `product`, `var` and `std` and their `Array` methods.
#include "src/ops/reduction.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "qel/src/ops/shape_ops/insert_dim.hpp"
#include "src/array.hpp"
#include "src/ops/reduction/mean.hpp"
#include "src/ops/reduction/product.hpp"
#include "src/ops/reduction/sum.hpp"
#include "src/ops/reduction/variance.hpp"
#include "src/util/args.hpp"

namespace qelpy::ops::reduction {

using qel::storage::any::ArrayStorageAny;
using DimArg = std::optional<util::ItemOrTuple<std::int32_t>>;

PyResult<ArrayStorageAny> keepdim_after_multi_reduction(ArrayStorageAny result, std::span<const std::size_t> dims) {
    util::DimList<std::size_t> gaps(dims);
    std::sort(gaps.begin(), gaps.end());
    // The k-th sorted position p becomes the gap p - k of the reduced array; the view inserts its k-th new
    // dimension at gap + k of the growing shape, which is p again.
    for (std::size_t k = 0; k < gaps.size(); ++k) gaps[k] -= k;
    using qel::ops::shape_ops::insert_dim::InsertDim;
    InsertDim view = QELPY_TRY(util::into_py_result(InsertDim::create(std::move(result), gaps.as_span())));
    return ArrayStorageAny::create(std::move(view));
}

namespace {

// ---------------------------------------------------------------------------------------------------------
// Module functions and methods

using util::ItemOrTuple;
using util::Object;
using Body = PyResult<CoreArray> (*)(PyObject*, const DimArg&, bool);

constexpr std::string_view FUNCTION_PARAMETERS[] = {"array", "dim"};
constexpr std::string_view METHOD_PARAMETERS[] = {"dim"};
constexpr util::KeywordOnlyParameter KEYWORDS[] = {{"keepdim", false}};

// `dim` (None or left out: absent) and `keepdim` (left out: false), converted in this order, then the body.
PyResult<Object> call_body(Body body, PyObject* array, PyObject* dim_object, PyObject* keepdim_object) {
    DimArg dim = QELPY_TRY(util::extract_optional_argument<ItemOrTuple<std::int32_t>>(dim_object, "dim"));
    const bool keepdim = QELPY_TRY(util::extract_argument_or<bool>(keepdim_object, "keepdim", false));
    CoreArray result = QELPY_TRY(body(array, dim, keepdim));
    return array::new_array(std::move(result));
}

template <Body BODY, const util::FunctionDescription& DESCRIPTION>
PyObject* module_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return util::py_entry([&]() -> PyResult<Object> {
        auto [array, dim, keepdim] = QELPY_TRY(DESCRIPTION.template bind<3>(args, nargs, kwnames));
        return call_body(BODY, array, dim, keepdim);
    });
}

template <Body BODY, const util::FunctionDescription& DESCRIPTION>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return util::py_entry([&]() -> PyResult<Object> {
        auto [dim, keepdim] = QELPY_TRY(DESCRIPTION.template bind<2>(args, nargs, kwnames));
        return call_body(BODY, self, dim, keepdim);
    });
}

constexpr util::FunctionDescription SUM_FUNCTION{"", "sum", FUNCTION_PARAMETERS, 0, 1, KEYWORDS};
constexpr util::FunctionDescription MEAN_FUNCTION{"", "mean", FUNCTION_PARAMETERS, 0, 1, KEYWORDS};
constexpr util::FunctionDescription PRODUCT_FUNCTION{"", "product", FUNCTION_PARAMETERS, 0, 1, KEYWORDS};
constexpr util::FunctionDescription SUM_METHOD{"Array", "sum", METHOD_PARAMETERS, 0, 0, KEYWORDS};
constexpr util::FunctionDescription MEAN_METHOD{"Array", "mean", METHOD_PARAMETERS, 0, 0, KEYWORDS};
constexpr util::FunctionDescription PROD_METHOD{"Array", "prod", METHOD_PARAMETERS, 0, 0, KEYWORDS};

// `var` and `std`: the same, with `ddof` (left out: 0.0) converted last.
using DdofBody = PyResult<CoreArray> (*)(PyObject*, const DimArg&, bool, double);

constexpr util::KeywordOnlyParameter DDOF_KEYWORDS[] = {{"keepdim", false}, {"ddof", false}};

PyResult<Object> call_ddof_body(DdofBody body, PyObject* array, PyObject* dim_object, PyObject* keepdim_object,
                                PyObject* ddof_object) {
    DimArg dim = QELPY_TRY(util::extract_optional_argument<ItemOrTuple<std::int32_t>>(dim_object, "dim"));
    const bool keepdim = QELPY_TRY(util::extract_argument_or<bool>(keepdim_object, "keepdim", false));
    const double ddof = QELPY_TRY(util::extract_argument_or<double>(ddof_object, "ddof", 0.0));
    CoreArray result = QELPY_TRY(body(array, dim, keepdim, ddof));
    return array::new_array(std::move(result));
}

template <DdofBody BODY, const util::FunctionDescription& DESCRIPTION>
PyObject* ddof_module_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return util::py_entry([&]() -> PyResult<Object> {
        auto [array, dim, keepdim, ddof] = QELPY_TRY(DESCRIPTION.template bind<4>(args, nargs, kwnames));
        return call_ddof_body(BODY, array, dim, keepdim, ddof);
    });
}

template <DdofBody BODY, const util::FunctionDescription& DESCRIPTION>
PyObject* ddof_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return util::py_entry([&]() -> PyResult<Object> {
        auto [dim, keepdim, ddof] = QELPY_TRY(DESCRIPTION.template bind<3>(args, nargs, kwnames));
        return call_ddof_body(BODY, self, dim, keepdim, ddof);
    });
}

constexpr util::FunctionDescription VAR_FUNCTION{"", "var", FUNCTION_PARAMETERS, 0, 1, DDOF_KEYWORDS};
constexpr util::FunctionDescription STD_FUNCTION{"", "std", FUNCTION_PARAMETERS, 0, 1, DDOF_KEYWORDS};
constexpr util::FunctionDescription VAR_METHOD{"Array", "var", METHOD_PARAMETERS, 0, 0, DDOF_KEYWORDS};
constexpr util::FunctionDescription STD_METHOD{"Array", "std", METHOD_PARAMETERS, 0, 0, DDOF_KEYWORDS};

template <class F>
PyCFunction as_cfunction(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// The argument list alone, so that var and std can append `ddof` before the blank line that ends it.
#define QELPY_REDUCTION_ARGS_LIST_                                                                    \
    "Args:\n"                                                                                         \
    "    array: A Python scalar, a list or tuple, a NumPy array, anything NumPy's `asarray`\n"         \
    "        accepts, or an `Array`.\n"                                                               \
    "    dim: The dim to reduce, a tuple of dims, or None to reduce every dim. Negative dims\n"       \
    "        count from the end; an empty tuple reduces nothing.\n"                                   \
    "    keepdim: Keep each reduced dim as a dim of length 1, so that the result broadcasts\n"        \
    "        against `array`.\n"

#define QELPY_REDUCTION_ARGS_DOC_ QELPY_REDUCTION_ARGS_LIST_ "\n"

#define QELPY_REDUCTION_RAISES_DOC_                                                                   \
    "Raises:\n"                                                                                       \
    "    TypeError: `dim` is not an int or a tuple of ints, or `keepdim` is not a bool.\n"            \
    "    ValueError: A dim is out of bounds, `dim` names more than 8 dims, or `array` cannot\n"       \
    "        be converted.\n"

#define QELPY_DDOF_DOC_                                                                       \
    "    ddof: Delta degrees of freedom: the divisor is the number of elements reduced\n"       \
    "        less `ddof` (any float; 1.0 gives the unbiased sample variance).\n\n"

#define QELPY_DDOF_RAISES_DOC_                                                                \
    "    RuntimeError: A dim is named twice, a reduced dim has length 0, or the dtype is\n"     \
    "        not supported.\n"

PyMethodDef FUNCTIONS[] = {
    {"mean", as_cfunction(&module_function<&mean::body, MEAN_FUNCTION>), METH_FASTCALL | METH_KEYWORDS,
     "mean(array, dim=None, *, keepdim=False)\n--\n\n"
     "Computes the arithmetic mean along one or more dims.\n\n"
     "The elements are summed as by [`qel.sum()`][qel.sum], then the sum is divided by the\n"
     "number of elements reduced into it. The array is evaluated lazily.\n\n" QELPY_REDUCTION_ARGS_DOC_
     "Returns:\n"
     "    A lazy array: f64 for integer and bool arrays; floating-point and complex arrays\n"
     "    keep their dtype (a complex mean divides each part by the count).\n\n" QELPY_REDUCTION_RAISES_DOC_
     "    RuntimeError: A dim is named twice, a reduced dim has length 0, or the dtype is\n"
     "        not supported.\n"},
    {"product", as_cfunction(&module_function<&product::body, PRODUCT_FUNCTION>), METH_FASTCALL | METH_KEYWORDS,
     "product(array, dim=None, *, keepdim=False)\n--\n\n"
     "Reduces one or more dims by multiplying all elements.\n\n"
     "Integer products wrap around in 64 bits. The array is evaluated lazily.\n\n" QELPY_REDUCTION_ARGS_DOC_
     "Returns:\n"
     "    A lazy array: i64 for signed and u64 for unsigned integer arrays; floating-point\n"
     "    and complex arrays keep their dtype. The product over a dim of length 0 is 1.\n\n"
     QELPY_REDUCTION_RAISES_DOC_
     "    RuntimeError: A dim is named twice, or the dtype is not supported (bool is not).\n"},
    {"std", as_cfunction(&ddof_module_function<&std_dev::body, STD_FUNCTION>), METH_FASTCALL | METH_KEYWORDS,
     "std(array, dim=None, *, keepdim=False, ddof=0.0)\n--\n\n"
     "Computes the standard deviation along one or more dims.\n\n"
     "The square root of [`qel.var()`][qel.var], taken in the result's precision (for f16\n"
     "arrays in f32, of the variance already rounded to f16). The array is evaluated lazily.\n\n"
     QELPY_REDUCTION_ARGS_LIST_ QELPY_DDOF_DOC_
     "Returns:\n"
     "    A lazy array: f64 for integer and bool arrays; f16, f32 and f64 arrays keep their\n"
     "    dtype; complex arrays give their part's dtype (f32 for complex64, f64 for\n"
     "    complex128).\n\n" QELPY_REDUCTION_RAISES_DOC_ QELPY_DDOF_RAISES_DOC_},
    {"sum", as_cfunction(&module_function<&sum::body, SUM_FUNCTION>), METH_FASTCALL | METH_KEYWORDS,
     "sum(array, dim=None, *, keepdim=False)\n--\n\n"
     "Reduces one or more dims by summing all elements.\n\n"
     "Integer sums wrap around in 64 bits. Floating-point sums are pairwise: their last bits\n"
     "may depend on the memory layout and on the processor's vector instruction set. The\n"
     "array is evaluated lazily.\n\n" QELPY_REDUCTION_ARGS_DOC_
     "Returns:\n"
     "    A lazy array: i64 for signed integer arrays, u64 for unsigned integer and bool\n"
     "    arrays; floating-point and complex arrays keep their dtype. The sum over a dim of\n"
     "    length 0 is 0 (-0.0 for floating-point dtypes).\n\n" QELPY_REDUCTION_RAISES_DOC_
     "    RuntimeError: A dim is named twice, or the dtype is not supported.\n"},
    {"var", as_cfunction(&ddof_module_function<&var::body, VAR_FUNCTION>), METH_FASTCALL | METH_KEYWORDS,
     "var(array, dim=None, *, keepdim=False, ddof=0.0)\n--\n\n"
     "Computes the variance along one or more dims.\n\n"
     "The sum of squared deviations from the mean, divided by the number of elements\n"
     "reduced less `ddof`. The elements are folded in one pass (running mean and sum of\n"
     "squared deviations, merged pairwise), in f64 whatever the array's dtype; the last bits\n"
     "may depend on the memory layout and on the processor's vector instruction set. For\n"
     "complex arrays the deviations' squared magnitudes are summed. The array is evaluated\n"
     "lazily.\n\n" QELPY_REDUCTION_ARGS_LIST_ QELPY_DDOF_DOC_
     "Returns:\n"
     "    A lazy array: f64 for integer and bool arrays; f16, f32 and f64 arrays keep their\n"
     "    dtype (rounded from f64, f16 through f32); complex arrays give their part's dtype\n"
     "    (f32 for complex64, f64 for complex128). Where the divisor is not positive the\n"
     "    result is NaN.\n\n" QELPY_REDUCTION_RAISES_DOC_ QELPY_DDOF_RAISES_DOC_},
};

PyMethodDef METHODS[] = {
    {"sum", as_cfunction(&method<&sum::body, SUM_METHOD>), METH_FASTCALL | METH_KEYWORDS,
     "sum($self, dim=None, *, keepdim=False)\n--\n\n"
     "Reduces one or more dims by summing all elements. See [`qel.sum()`][qel.sum]."},
    {"mean", as_cfunction(&method<&mean::body, MEAN_METHOD>), METH_FASTCALL | METH_KEYWORDS,
     "mean($self, dim=None, *, keepdim=False)\n--\n\n"
     "Computes the arithmetic mean along one or more dims. See [`qel.mean()`][qel.mean]."},
    {"prod", as_cfunction(&method<&product::body, PROD_METHOD>), METH_FASTCALL | METH_KEYWORDS,
     "prod($self, dim=None, *, keepdim=False)\n--\n\n"
     "Reduces one or more dims by multiplying all elements. See [`qel.product()`][qel.product]."},
    {"std", as_cfunction(&ddof_method<&std_dev::body, STD_METHOD>), METH_FASTCALL | METH_KEYWORDS,
     "std($self, dim=None, *, keepdim=False, ddof=0.0)\n--\n\n"
     "Computes the standard deviation along one or more dims. See [`qel.std()`][qel.std]."},
    {"var", as_cfunction(&ddof_method<&var::body, VAR_METHOD>), METH_FASTCALL | METH_KEYWORDS,
     "var($self, dim=None, *, keepdim=False, ddof=0.0)\n--\n\n"
     "Computes the variance along one or more dims. See [`qel.var()`][qel.var]."},
};

}  // namespace

std::span<PyMethodDef> functions() { return FUNCTIONS; }
std::span<PyMethodDef> methods() { return METHODS; }

}  // namespace qelpy::ops::reduction
