// The floating-point class predicates: bodies, dispatch tables, module functions and `Array` methods.
#include "src/ops/logical1.hpp"

#include <utility>

#include "qel/src/ops/logical1.hpp"
#include "src/ops/op1.hpp"

namespace qelpy::ops::logical1 {

namespace {

using common::dispatch::CastKind;
using common::dispatch::TableCell;
using common::dispatch::Typed;
using Table = common::dispatch::OpDescriptor<1>;

template <class K>
struct BuildPredicate {
    template <class T>
    auto operator()(Typed<T> a) const {
        return qel::ops::op1::Op1Node<K, Typed<T>>::create(std::move(a));
    }
};

// Only floating-point operands, never promoted: an integer has no NaN or infinity to test.
#define QELPY_PREDICATE_ENTRY_(K, T) Table::Entry::new1<T>(CastKind::Kind::Exact, BuildPredicate<K>{}),
Table build_is_nan() {
    return Table("is_nan", {QEL_LOGICAL1_FLOAT_TYPES_(QELPY_PREDICATE_ENTRY_, ::qel::ops::logical1::IsNanKernel)});
}
Table build_is_finite() {
    return Table("is_finite",
                 {QEL_LOGICAL1_FLOAT_TYPES_(QELPY_PREDICATE_ENTRY_, ::qel::ops::logical1::IsFiniteKernel)});
}
Table build_is_infinite() {
    return Table("is_infinite",
                 {QEL_LOGICAL1_FLOAT_TYPES_(QELPY_PREDICATE_ENTRY_, ::qel::ops::logical1::IsInfiniteKernel)});
}
#undef QELPY_PREDICATE_ENTRY_

constexpr TableCell<build_is_nan> IS_NAN_TABLE{};
constexpr TableCell<build_is_finite> IS_FINITE_TABLE{};
constexpr TableCell<build_is_infinite> IS_INFINITE_TABLE{};

}  // namespace

PyResult<CoreArray> is_nan(PyObject* array) { return common::dispatch::dispatch_unary(IS_NAN_TABLE.get(), array); }
PyResult<CoreArray> is_finite(PyObject* array) {
    return common::dispatch::dispatch_unary(IS_FINITE_TABLE.get(), array);
}
PyResult<CoreArray> is_infinite(PyObject* array) {
    return common::dispatch::dispatch_unary(IS_INFINITE_TABLE.get(), array);
}

namespace {

constexpr util::FunctionDescription IS_NAN_DESCRIPTION = op1::unary_description("is_nan");
constexpr util::FunctionDescription IS_FINITE_DESCRIPTION = op1::unary_description("is_finite");
constexpr util::FunctionDescription IS_INFINITE_DESCRIPTION = op1::unary_description("is_infinite");

#define QELPY_PREDICATE_DOC_                                                                            \
    "The test reads the element's bits alone (its sign ignored; `f16` is never converted), so every\n"  \
    "NaN, quiet or signalling, is classified alike. Exactly one of `is_nan`, `is_finite` and\n"         \
    "`is_infinite` is true for each element.\n\n"                                                       \
    "Supported dtypes: f16, f32 and f64; integer, bool and complex operands are refused. A Python\n"   \
    "float alone is tested as f64.\n\n"                                                                 \
    "Args:\n"                                                                                           \
    "    array: An `Array`, a NumPy array, or a Python or NumPy scalar.\n\n"                            \
    "Returns:\n"                                                                                        \
    "    A lazy `Array` of bool of the operand's shape: nothing is computed until it is read.\n\n"      \
    "Raises:\n"                                                                                         \
    "    RuntimeError: The operand is not a floating-point array or scalar.\n"

PyMethodDef FUNCTIONS[] = {
    {"is_finite", op1::as_table_function(&op1::unary_function<is_finite, IS_FINITE_DESCRIPTION>),
     METH_FASTCALL | METH_KEYWORDS,
     "is_finite(array)\n--\n\nTests whether each element is finite (not `+/-inf` and not `NaN`).\n\n"
     QELPY_PREDICATE_DOC_},
    {"is_infinite", op1::as_table_function(&op1::unary_function<is_infinite, IS_INFINITE_DESCRIPTION>),
     METH_FASTCALL | METH_KEYWORDS,
     "is_infinite(array)\n--\n\nTests whether each element is infinite (`+inf` or `-inf`).\n\n"
     QELPY_PREDICATE_DOC_},
    {"is_nan", op1::as_table_function(&op1::unary_function<is_nan, IS_NAN_DESCRIPTION>),
     METH_FASTCALL | METH_KEYWORDS,
     "is_nan(array)\n--\n\nTests whether each element is `NaN` (not a number).\n\n" QELPY_PREDICATE_DOC_},
};

#undef QELPY_PREDICATE_DOC_

PyMethodDef ARRAY_METHODS[] = {
    {"is_finite", op1::unary_method<is_finite>, METH_NOARGS,
     "is_finite($self)\n--\n\nTests whether each element is finite. See [`qel.is_finite()`][qel.is_finite]."},
    {"is_infinite", op1::unary_method<is_infinite>, METH_NOARGS,
     "is_infinite($self)\n--\n\nTests whether each element is infinite. "
     "See [`qel.is_infinite()`][qel.is_infinite]."},
    {"is_nan", op1::unary_method<is_nan>, METH_NOARGS,
     "is_nan($self)\n--\n\nTests whether each element is `NaN`. See [`qel.is_nan()`][qel.is_nan]."},
};

}  // namespace

std::span<PyMethodDef> functions() { return FUNCTIONS; }
std::span<PyMethodDef> array_methods() { return ARRAY_METHODS; }

}  // namespace qelpy::ops::logical1
