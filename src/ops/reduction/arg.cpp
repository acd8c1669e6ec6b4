// The index reductions `argmax` and `argmin`: dispatch tables, bodies, module functions and `Array` methods.
#include "src/ops/reduction/arg.hpp"

#include <string_view>
#include <utility>

#include "qel/src/ops/reduction_arg.hpp"
#include "qel/src/ops/shape_ops/insert_dim.hpp"
#include "src/array.hpp"
#include "src/ops/as_array.hpp"
#include "src/ops/common/operand.hpp"
#include "src/util/args.hpp"
#include "src/util/dims.hpp"

namespace qelpy::ops::reduction {

using qel::storage::any::ArrayStorageAny;
using common::dispatch::CoreArray;
using common::dispatch::OpDescriptor;

// Binds the two single-dimension index reductions to Python. A call enters through module_function
// or method, which bind the raw arguments; call_body converts them and runs the op's body, which
// hands its dispatch table to reduce_dim. There the input becomes a core array, `dim` is
// normalised and the table's entry builds a lazy node, which call_body wraps for Python. With
// `keepdim`, the function below puts a length-1 dimension back at `dim`, a position counted in the
// unreduced shape: (2, 3, 4) reduced over 1 is (2, 4), and inserting at 1 gives (2, 1, 4).
PyResult<ArrayStorageAny> keepdim_after_reduction(ArrayStorageAny result, std::size_t dim) {
    using qel::ops::shape_ops::insert_dim::InsertDim;
    InsertDim view = QELPY_TRY(util::into_py_result(InsertDim::create(std::move(result), dim)));
    return ArrayStorageAny::create(std::move(view));
}

namespace {

// The body of the index family: `array` as a core array, `dim` normalised against its number of dimensions,
// the table's entry building the node, then `keepdim`.
template <class Args>
PyResult<CoreArray> reduce_dim(const OpDescriptor<1, Args>& table, PyObject* array, std::optional<std::int32_t> dim,
                               bool keepdim) {
    using common::operand::Operand;
    // The array is converted before `dim` is looked at, because None and negative dims can only be
    // resolved against a known number of dimensions.
    ArrayStorageAny handle = QELPY_TRY(as_array::any_to_core_array(array));
    const auto ndim = static_cast<std::int64_t>(handle.meta().shape.ndim());
    // With three dimensions -1 becomes 2 and None is an error; with one dimension None becomes 0.
    // The result serves twice, for the node and for `keepdim`.
    const std::size_t d = QELPY_TRY(util::normalize_dim_optional(dim, ndim));
    // The handle is moved into the operand, so its shape must be read before this line. `Args{d}`
    // is aggregate initialisation: the op's record has to keep the dimension as its first member.
    CoreArray reduced = QELPY_TRY(table.dispatch_args({Operand(Operand::Variant(std::move(handle)))}, Args{d}));
    if (!keepdim) return reduced;
    // The node has dropped position `d`, so inserting at the same `d` needs no adjustment of the
    // index.
    return CoreArray(QELPY_TRY(keepdim_after_reduction(std::move(reduced).into_storage(), d)));
}

}  // namespace

}  // namespace qelpy::ops::reduction

namespace qelpy::ops::reduction::argmax {

using namespace common::dispatch;

// One row for each type the list macro names, matched exactly, so the input is not cast to another
// dtype to find a row.
OpDescriptor<1, DispatchArgs> build_dispatch_table() {
    // The lambda captures nothing and is generic over the element type, so this one `build` serves
    // all rows; `new1_args<T>` settles which instantiation a row uses.
    constexpr auto build = []<class T>(Typed<T> input, DispatchArgs&& args) {
        return qel::ops::reduction::ArgMax<Typed<T>>::create(std::move(input), args.dim);
    };
// The comma belongs to the macro, so that the list macro expands straight into the elements of the
// braced initialiser, where a trailing comma is allowed.
#define QELPY_ARGMAX_ENTRY_(T) OpFnDescriptor<1, DispatchArgs>::new1_args<T>(CastKind::Kind::Exact, build),
    return OpDescriptor<1, DispatchArgs>("argmax", {QEL_FOR_EACH_ARG_REDUCTION_TYPE(QELPY_ARGMAX_ENTRY_)});
#undef QELPY_ARGMAX_ENTRY_
}

// The table's type fixes `Args` in reduce_dim to the DispatchArgs of this namespace.
PyResult<CoreArray> body(PyObject* array, std::optional<std::int32_t> dim, bool keepdim) {
    return reduce_dim(DISPATCH_TABLE.get(), array, dim, keepdim);
}

}  // namespace qelpy::ops::reduction::argmax

namespace qelpy::ops::reduction::argmin {

using namespace common::dispatch;

// Uses the same type list as argmax, so both ops accept the same dtypes. The DispatchArgs here is
// argmin's own record, a distinct type despite its equal layout.
OpDescriptor<1, DispatchArgs> build_dispatch_table() {
    constexpr auto build = []<class T>(Typed<T> input, DispatchArgs&& args) {
        return qel::ops::reduction::ArgMin<Typed<T>>::create(std::move(input), args.dim);
    };
#define QELPY_ARGMIN_ENTRY_(T) OpFnDescriptor<1, DispatchArgs>::new1_args<T>(CastKind::Kind::Exact, build),
    return OpDescriptor<1, DispatchArgs>("argmin", {QEL_FOR_EACH_ARG_REDUCTION_TYPE(QELPY_ARGMIN_ENTRY_)});
#undef QELPY_ARGMIN_ENTRY_
}

PyResult<CoreArray> body(PyObject* array, std::optional<std::int32_t> dim, bool keepdim) {
    return reduce_dim(DISPATCH_TABLE.get(), array, dim, keepdim);
}

}  // namespace qelpy::ops::reduction::argmin

namespace qelpy::ops::reduction {

namespace {

using util::Object;
using Body = PyResult<CoreArray> (*)(PyObject*, std::optional<std::int32_t>, bool);

// The order of the names is the order in which bind returns the values. The method list has no
// `array`, since `self` takes that place.
constexpr std::string_view FUNCTION_PARAMETERS[] = {"array", "dim"};
constexpr std::string_view METHOD_PARAMETERS[] = {"dim"};
constexpr util::KeywordOnlyParameter KEYWORDS[] = {{"keepdim", false}};

// `dim` (None or left out: absent; one integer, a tuple is refused) and `keepdim` (left out: false), converted
// in this order, then the body.
PyResult<Object> call_body(Body body, PyObject* array, PyObject* dim_object, PyObject* keepdim_object) {
    // Both arguments are converted before the body touches `array`, so a wrong `dim` is reported
    // without first converting a long list. If both are wrong, the error is about `dim`.
    const std::optional<std::int32_t> dim =
        QELPY_TRY(util::extract_optional_argument<std::int32_t>(dim_object, "dim"));
    const bool keepdim = QELPY_TRY(util::extract_argument_or<bool>(keepdim_object, "keepdim", false));
    CoreArray result = QELPY_TRY(body(array, dim, keepdim));
    return array::new_array(std::move(result));
}

// PyMethodDef has no field for user data, so the body and the description are template arguments:
// each row gets a plain function of its own.
template <Body BODY, const util::FunctionDescription& DESCRIPTION>
PyObject* module_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return util::py_entry([&]() -> PyResult<Object> {
        // Three values: two positional parameters and one keyword-only. The number must agree with
        // the description, as must the 2 in method.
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

// The descriptions are passed as reference template arguments, which requires objects with static
// storage duration; that is why they stand at namespace scope.
constexpr util::FunctionDescription ARGMAX_FUNCTION{"", "argmax", FUNCTION_PARAMETERS, 0, 1, KEYWORDS};
constexpr util::FunctionDescription ARGMIN_FUNCTION{"", "argmin", FUNCTION_PARAMETERS, 0, 1, KEYWORDS};
constexpr util::FunctionDescription ARGMAX_METHOD{"Array", "argmax", METHOD_PARAMETERS, 0, 0, KEYWORDS};
constexpr util::FunctionDescription ARGMIN_METHOD{"Array", "argmin", METHOD_PARAMETERS, 0, 0, KEYWORDS};

// PyMethodDef stores a two-argument PyCFunction, while these functions take four. CPython picks
// the real signature from the flags, so a row using this cast must keep METH_FASTCALL |
// METH_KEYWORDS. The step through `void (*)()` avoids the compiler's warning about mismatched
// function types.
template <class F>
PyCFunction as_cfunction(F* f) {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// WHICH must be a string literal, because it is joined to its neighbours by literal concatenation.
#define QELPY_ARG_REDUCTION_DOC_(WHICH)                                                               \
    "The result holds, for each position of the other dims, the position of the " WHICH "\n"         \
    "element along `dim`; of equal elements the first one counts (-0.0 and +0.0 are equal).\n"      \
    "A NaN counts as the " WHICH " element: the position of the first NaN is returned\n"             \
    "wherever there is one. The array is evaluated lazily.\n\n"                                        \
    "Args:\n"                                                                                         \
    "    array: A Python scalar, a list or tuple, a NumPy array, anything NumPy's `asarray`\n"         \
    "        accepts, or an `Array`.\n"                                                               \
    "    dim: The dim to reduce; negative dims count from the end. None is allowed only\n"            \
    "        for one-dimensional arrays.\n"                                                           \
    "    keepdim: Keep the reduced dim as a dim of length 1, so that the result broadcasts\n"         \
    "        against `array`.\n\n"                                                                    \
    "Returns:\n"                                                                                      \
    "    A lazy u64 array of positions, of the shape of `array` without `dim`.\n\n"                    \
    "Raises:\n"                                                                                       \
    "    TypeError: `dim` is not an int, or `keepdim` is not a bool.\n"                               \
    "    ValueError: `dim` is out of bounds, or None for an array that is not\n"                     \
    "        one-dimensional, or `array` cannot be converted.\n"                                      \
    "    RuntimeError: `dim` has length 0, or the dtype is not supported (complex dtypes\n"          \
    "        are not).\n"

// CPython takes the text before `--` as the signature shown by `inspect`, so it has to be kept in
// step with the parameter lists above. The array has no null entry at its end; its length travels
// in the span.
PyMethodDef FUNCTIONS[] = {
    {"argmax", as_cfunction(&module_function<&argmax::body, ARGMAX_FUNCTION>), METH_FASTCALL | METH_KEYWORDS,
     "argmax(array, dim=None, *, keepdim=False)\n--\n\n"
     "Returns the index of the maximum element along a single dim.\n\n" QELPY_ARG_REDUCTION_DOC_("maximum")},
    {"argmin", as_cfunction(&module_function<&argmin::body, ARGMIN_FUNCTION>), METH_FASTCALL | METH_KEYWORDS,
     "argmin(array, dim=None, *, keepdim=False)\n--\n\n"
     "Returns the index of the minimum element along a single dim.\n\n" QELPY_ARG_REDUCTION_DOC_("minimum")},
};

PyMethodDef METHODS[] = {
    {"argmax", as_cfunction(&method<&argmax::body, ARGMAX_METHOD>), METH_FASTCALL | METH_KEYWORDS,
     "argmax($self, dim=None, *, keepdim=False)\n--\n\n"
     "Returns the index of the maximum element along a single dim. See [`qel.argmax()`][qel.argmax]."},
    {"argmin", as_cfunction(&method<&argmin::body, ARGMIN_METHOD>), METH_FASTCALL | METH_KEYWORDS,
     "argmin($self, dim=None, *, keepdim=False)\n--\n\n"
     "Returns the index of the minimum element along a single dim. See [`qel.argmin()`][qel.argmin]."},
};

}  // namespace

// CPython keeps pointers to method definitions, so the spans must refer to arrays of static
// lifetime, as they do here.
std::span<PyMethodDef> arg_functions() { return FUNCTIONS; }
std::span<PyMethodDef> arg_methods() { return METHODS; }

}  // namespace qelpy::ops::reduction
