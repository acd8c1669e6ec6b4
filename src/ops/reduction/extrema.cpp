// The dispatch tables and bodies of `max`, `min`, `all` and `any`, their module functions and `Array` methods.
#include "src/ops/reduction/extrema.hpp"

#include <string_view>
#include <utility>

#include "qel/src/ops/reduction_extrema.hpp"
#include "src/array.hpp"
#include "src/ops/reduction.hpp"
#include "src/util/args.hpp"

namespace qelpy::ops::reduction {

using namespace common::dispatch;
using DimArg = std::optional<util::ItemOrTuple<std::int32_t>>;

namespace max {

// Binds four reductions over one, several or all dimensions to Python: the largest and smallest
// element, and logical AND and OR. A call goes from module_function or method to call_body, which
// converts `dim` and `keepdim`, then to the op's body and on to the shared reduce_dims with the
// op's table. The matching entry builds a lazy core node over the normalised dims, and reduce_dims
// restores length-1 dimensions if asked. The extrema have one row per listed element type, while
// the logical ops have a single bool row that casts its input.
OpDescriptor<1, DispatchArgs> build_dispatch_table() {
    constexpr auto build = []<class T>(Typed<T> input, DispatchArgs&& args) {
        // Repeats reach this call unfiltered: on a two-dimensional array `dim=(0, -2)` normalises
        // to 0, 0, and the node's create refuses it. The span only views the list held by `args`.
        return qel::ops::reduction::Max<Typed<T>>::create(std::move(input), args.dims.as_span());
    };
// Exact rows keep the dtype: the node is built on the input's own element type, and the result has
// that type too.
#define QELPY_MAX_ENTRY_(T) OpFnDescriptor<1, DispatchArgs>::new1_args<T>(CastKind::Kind::Exact, build),
    return OpDescriptor<1, DispatchArgs>("max", {QEL_FOR_EACH_EXTREMA_REDUCTION_TYPE(QELPY_MAX_ENTRY_)});
#undef QELPY_MAX_ENTRY_
}

// The type of `dim` selects the reduced_dims overload that takes an item or a tuple. For shape (2,
// 3, 4), `dim=(0, -1)` becomes 0, 2 and the result has shape (3), or (1, 3, 1) with `keepdim`.
PyResult<CoreArray> body(PyObject* array, const DimArg& dim, bool keepdim) {
    return reduce_dims(DISPATCH_TABLE.get(), array, dim, keepdim);
}

}  // namespace max

namespace min {

// Shares the type list of max, so the two accept the same dtypes; they differ in the node built
// and in the table's name.
OpDescriptor<1, DispatchArgs> build_dispatch_table() {
    constexpr auto build = []<class T>(Typed<T> input, DispatchArgs&& args) {
        return qel::ops::reduction::Min<Typed<T>>::create(std::move(input), args.dims.as_span());
    };
#define QELPY_MIN_ENTRY_(T) OpFnDescriptor<1, DispatchArgs>::new1_args<T>(CastKind::Kind::Exact, build),
    return OpDescriptor<1, DispatchArgs>("min", {QEL_FOR_EACH_EXTREMA_REDUCTION_TYPE(QELPY_MIN_ENTRY_)});
#undef QELPY_MIN_ENTRY_
}

// Takes the same path as max::body, and the table alone makes it a minimum.
PyResult<CoreArray> body(PyObject* array, const DimArg& dim, bool keepdim) {
    return reduce_dims(DISPATCH_TABLE.get(), array, dim, keepdim);
}

}  // namespace min

namespace all {

// Any array is cast to bool first (zero false, anything else true).
OpDescriptor<1, DispatchArgs> build_dispatch_table() {
    // Only instantiated for qel::Bool, yet kept generic, because `new1_args<T>` is what supplies
    // the element type.
    constexpr auto build = []<class T>(Typed<T> input, DispatchArgs&& args) {
        return qel::ops::reduction::All<Typed<T>>::create(std::move(input), args.dims.as_span());
    };
    // A single AnyType row replaces the type list: the cast comes before `build`, so the node only
    // sees bools. [0.5, 0.0] becomes [true, false] and reduces to false; a NaN is not zero and
    // counts as true.
    return OpDescriptor<1, DispatchArgs>(
        "all", {OpFnDescriptor<1, DispatchArgs>::new1_args<qel::Bool>(CastKind::Kind::AnyType, build)});
}

// A reduced dimension of length 0 is accepted, unlike in max and min: shape (0, 3) over dim 0
// gives three true values.
PyResult<CoreArray> body(PyObject* array, const DimArg& dim, bool keepdim) {
    return reduce_dims(DISPATCH_TABLE.get(), array, dim, keepdim);
}

}  // namespace all

namespace any {

// Any array is cast to bool first (zero false, anything else true).
OpDescriptor<1, DispatchArgs> build_dispatch_table() {
    constexpr auto build = []<class T>(Typed<T> input, DispatchArgs&& args) {
        // The node type is the one difference from the lambda in all, and it turns the AND into an
        // OR.
        return qel::ops::reduction::Any<Typed<T>>::create(std::move(input), args.dims.as_span());
    };
    // The row casts as in all: [0.0, 0.5] becomes [false, true] and reduces to true.
    return OpDescriptor<1, DispatchArgs>(
        "any", {OpFnDescriptor<1, DispatchArgs>::new1_args<qel::Bool>(CastKind::Kind::AnyType, build)});
}

// Over a dimension of length 0 the result is false, the neutral value of OR, where all gives true.
PyResult<CoreArray> body(PyObject* array, const DimArg& dim, bool keepdim) {
    return reduce_dims(DISPATCH_TABLE.get(), array, dim, keepdim);
}

}  // namespace any

namespace extrema {

namespace {

// ---------------------------------------------------------------------------------------------------------
// Module functions and methods

using util::ItemOrTuple;
using util::Object;
using Body = PyResult<CoreArray> (*)(PyObject*, const DimArg&, bool);

// Each position here is a position in the bind result, so a new parameter means changing the
// structured bindings and the counts in module_function and method too.
constexpr std::string_view FUNCTION_PARAMETERS[] = {"array", "dim"};
constexpr std::string_view METHOD_PARAMETERS[] = {"dim"};
// Keyword-only parameters come after the positional ones in the bind result: `keepdim` is third
// for a function and second for a method.
constexpr util::KeywordOnlyParameter KEYWORDS[] = {{"keepdim", false}};

// `dim` (None or left out: absent) and `keepdim` (left out: false), converted in this order, then the body.
PyResult<Object> call_body(Body body, PyObject* array, PyObject* dim_object, PyObject* keepdim_object) {
    // None and an empty tuple stay distinct: None gives an absent value, which reduces every
    // dimension, while `()` gives a present value with no dims, which reduces nothing. Negative
    // numbers pass through unchanged, as the number of dimensions is not known until reduce_dims
    // has converted the array.
    DimArg dim = QELPY_TRY(util::extract_optional_argument<ItemOrTuple<std::int32_t>>(dim_object, "dim"));
    const bool keepdim = QELPY_TRY(util::extract_argument_or<bool>(keepdim_object, "keepdim", false));
    // The first step that touches `array`, so errors in `dim` or `keepdim` come before any
    // conversion error.
    CoreArray result = QELPY_TRY(body(array, dim, keepdim));
    return array::new_array(std::move(result));
}

// Instantiated once per op, with the body and the description fixed at compile time, since CPython
// passes nothing that would tell one row from another. The unnamed first parameter is the module
// object.
template <Body BODY, const util::FunctionDescription& DESCRIPTION>
PyObject* module_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The fallible steps run inside py_entry, which turns the PyResult into the bare PyObject*
    // that CPython expects back.
    return util::py_entry([&]() -> PyResult<Object> {
        auto [array, dim, keepdim] = QELPY_TRY(DESCRIPTION.template bind<3>(args, nargs, kwnames));
        return call_body(BODY, array, dim, keepdim);
    });
}

// `self` is passed on as `array`, so a method and its module function run the same code from
// call_body onwards.
template <Body BODY, const util::FunctionDescription& DESCRIPTION>
PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return util::py_entry([&]() -> PyResult<Object> {
        // Two values, one fewer than in module_function, because `self` arrives separately and is
        // not among `args`.
        auto [dim, keepdim] = QELPY_TRY(DESCRIPTION.template bind<2>(args, nargs, kwnames));
        return call_body(BODY, self, dim, keepdim);
    });
}

// The name given here must match the row that uses the description in FUNCTIONS or METHODS.
// Constexpr objects at namespace scope have the static storage that a reference template argument
// needs.
constexpr util::FunctionDescription MAX_FUNCTION{"", "max", FUNCTION_PARAMETERS, 0, 1, KEYWORDS};
constexpr util::FunctionDescription MIN_FUNCTION{"", "min", FUNCTION_PARAMETERS, 0, 1, KEYWORDS};
constexpr util::FunctionDescription ALL_FUNCTION{"", "all", FUNCTION_PARAMETERS, 0, 1, KEYWORDS};
constexpr util::FunctionDescription ANY_FUNCTION{"", "any", FUNCTION_PARAMETERS, 0, 1, KEYWORDS};
constexpr util::FunctionDescription MAX_METHOD{"Array", "max", METHOD_PARAMETERS, 0, 0, KEYWORDS};
constexpr util::FunctionDescription MIN_METHOD{"Array", "min", METHOD_PARAMETERS, 0, 0, KEYWORDS};
constexpr util::FunctionDescription ALL_METHOD{"Array", "all", METHOD_PARAMETERS, 0, 0, KEYWORDS};
constexpr util::FunctionDescription ANY_METHOD{"Array", "any", METHOD_PARAMETERS, 0, 0, KEYWORDS};

template <class F>
PyCFunction as_cfunction(F* f) {
    // The cast does not change how the function is called: CPython casts the pointer back to the
    // four-argument form named by the row's METH_FASTCALL | METH_KEYWORDS flags.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Shared by all four function docs. It ends with an empty line, so that a row can go straight on
// with its "Returns:" section.
#define QELPY_EXTREMA_ARGS_DOC_                                                                       \
    "Args:\n"                                                                                         \
    "    array: A Python scalar, a list or tuple, a NumPy array, anything NumPy's `asarray`\n"         \
    "        accepts, or an `Array`.\n"                                                               \
    "    dim: The dim to reduce, a tuple of dims, or None to reduce every dim. Negative dims\n"       \
    "        count from the end; an empty tuple reduces nothing.\n"                                   \
    "    keepdim: Keep each reduced dim as a dim of length 1, so that the result broadcasts\n"        \
    "        against `array`.\n\n"

// Ends without an empty line on purpose: each row appends its own RuntimeError entry, which
// differs because max and min also refuse a reduced dimension of length 0.
#define QELPY_EXTREMA_RAISES_DOC_                                                                     \
    "Raises:\n"                                                                                       \
    "    TypeError: `dim` is not an int or a tuple of ints, or `keepdim` is not a bool.\n"            \
    "    ValueError: A dim is out of bounds, `dim` names more than 8 dims, or `array` cannot\n"       \
    "        be converted.\n"

// Used by max and min only; all and any work on bools, where neither NaN nor a signed zero can
// occur.
#define QELPY_EXTREMA_NAN_DOC_                                                                        \
    "A NaN among two or more elements gives NaN (the canonical quiet NaN); a single element\n"        \
    "is returned as it is. When the result is zero and both +0.0 and -0.0 occur, its sign\n"          \
    "may depend on the memory layout and on the processor's vector instruction set. The\n"            \
    "array is evaluated lazily.\n\n"

// Each row pairs a body with a description of the same op. Nothing checks that pairing, as all
// four bodies have one type and a mixed-up row would still compile.
PyMethodDef FUNCTIONS[] = {
    {"all", as_cfunction(&module_function<&all::body, ALL_FUNCTION>), METH_FASTCALL | METH_KEYWORDS,
     "all(array, dim=None, *, keepdim=False)\n--\n\n"
     "Reduces one or more dims with logical AND: returns `True` if all elements are truthy.\n\n"
     "Any dtype is accepted: the elements are cast to bool first (zero is false, anything\n"
     "else true). The array is evaluated lazily.\n\n" QELPY_EXTREMA_ARGS_DOC_
     "Returns:\n"
     "    A lazy bool array. Over a dim of length 0 the result is `True`.\n\n" QELPY_EXTREMA_RAISES_DOC_
     "    RuntimeError: A dim is named twice, or the dtype is not supported.\n"},
    {"any", as_cfunction(&module_function<&any::body, ANY_FUNCTION>), METH_FASTCALL | METH_KEYWORDS,
     "any(array, dim=None, *, keepdim=False)\n--\n\n"
     "Reduces one or more dims with logical OR: returns `True` if any element is truthy.\n\n"
     "Any dtype is accepted: the elements are cast to bool first (zero is false, anything\n"
     "else true). The array is evaluated lazily.\n\n" QELPY_EXTREMA_ARGS_DOC_
     "Returns:\n"
     "    A lazy bool array. Over a dim of length 0 the result is `False`.\n\n" QELPY_EXTREMA_RAISES_DOC_
     "    RuntimeError: A dim is named twice, or the dtype is not supported.\n"},
    {"max", as_cfunction(&module_function<&max::body, MAX_FUNCTION>), METH_FASTCALL | METH_KEYWORDS,
     "max(array, dim=None, *, keepdim=False)\n--\n\n"
     "Reduces one or more dims by taking the maximum element.\n\n" QELPY_EXTREMA_NAN_DOC_
     QELPY_EXTREMA_ARGS_DOC_
     "Returns:\n"
     "    A lazy array of the same dtype (complex dtypes are not supported; the maximum of\n"
     "    a bool array is their logical OR).\n\n" QELPY_EXTREMA_RAISES_DOC_
     "    RuntimeError: A dim is named twice, a reduced dim has length 0, or the dtype is\n"
     "        not supported.\n"},
    {"min", as_cfunction(&module_function<&min::body, MIN_FUNCTION>), METH_FASTCALL | METH_KEYWORDS,
     "min(array, dim=None, *, keepdim=False)\n--\n\n"
     "Reduces one or more dims by taking the minimum element.\n\n" QELPY_EXTREMA_NAN_DOC_
     QELPY_EXTREMA_ARGS_DOC_
     "Returns:\n"
     "    A lazy array of the same dtype (complex dtypes are not supported; the minimum of\n"
     "    a bool array is their logical AND).\n\n" QELPY_EXTREMA_RAISES_DOC_
     "    RuntimeError: A dim is named twice, a reduced dim has length 0, or the dtype is\n"
     "        not supported.\n"},
};

// The method docs are summaries that point to the module functions, so details of behaviour need
// changing only in FUNCTIONS.
PyMethodDef METHODS[] = {
    {"all", as_cfunction(&method<&all::body, ALL_METHOD>), METH_FASTCALL | METH_KEYWORDS,
     "all($self, dim=None, *, keepdim=False)\n--\n\n"
     "Reduces one or more dims with logical AND: returns `True` if all elements are truthy. "
     "See [`qel.all()`][qel.all]."},
    {"any", as_cfunction(&method<&any::body, ANY_METHOD>), METH_FASTCALL | METH_KEYWORDS,
     "any($self, dim=None, *, keepdim=False)\n--\n\n"
     "Reduces one or more dims with logical OR: returns `True` if any element is truthy. "
     "See [`qel.any()`][qel.any]."},
    {"max", as_cfunction(&method<&max::body, MAX_METHOD>), METH_FASTCALL | METH_KEYWORDS,
     "max($self, dim=None, *, keepdim=False)\n--\n\n"
     "Reduces one or more dims by taking the maximum element. See [`qel.max()`][qel.max]."},
    {"min", as_cfunction(&method<&min::body, MIN_METHOD>), METH_FASTCALL | METH_KEYWORDS,
     "min($self, dim=None, *, keepdim=False)\n--\n\n"
     "Reduces one or more dims by taking the minimum element. See [`qel.min()`][qel.min]."},
};

}  // namespace

// The enclosing extrema namespace keeps these two apart from reduction::functions and
// reduction::methods, which have the same signatures and stand for the whole family.
std::span<PyMethodDef> functions() { return FUNCTIONS; }
std::span<PyMethodDef> methods() { return METHODS; }

}  // namespace extrema

}  // namespace qelpy::ops::reduction
