// The comparison family of the Python layer: the bodies of `equal`, `not_equal`, `less`, `less_equal`,
// `greater`, `greater_equal`, `maximum`, `minimum`, `isclose` and `clamp`, their dispatch tables, the
// conversions of the tolerances and limits, the module functions and the `Array.clamp` method. The
// comparison operators of `Array` reach the six comparison bodies.
#pragma once

#include <optional>
#include <span>

#include "src/ops/common/dispatch.hpp"
#include "src/ops/common/operand.hpp"
#include "src/util/error.hpp"

namespace qelpy::ops::cmp {

using common::dispatch::CastKind;
using common::dispatch::CoreArray;
using common::dispatch::TableCell;
using common::dispatch::Typed;
using common::operand::Scalar;

// `isclose`'s tolerances as given, unconverted; the winning entry converts them to its types.
struct ApproxEqualArgs {
    Scalar rtol;
    Scalar atol;
};

// `clamp`'s limits as given (absent for None or left out); the entry converts them to the array's type.
struct ClampArgs {
    std::optional<Scalar> min;
    std::optional<Scalar> max;
};

using CompareTable = common::dispatch::OpDescriptor<2>;
using IsCloseTable = common::dispatch::OpDescriptor<2, ApproxEqualArgs>;
using ClampTable = common::dispatch::OpDescriptor<1, ClampArgs>;

// The bodies of the two-operand functions and of the comparison operators: both arguments become operands
// (`a` first), are broadcast to one shape and go through the op's table. The result is lazy.
PyResult<CoreArray> equal(PyObject* a, PyObject* b);
PyResult<CoreArray> not_equal(PyObject* a, PyObject* b);
PyResult<CoreArray> less(PyObject* a, PyObject* b);
PyResult<CoreArray> less_equal(PyObject* a, PyObject* b);
PyResult<CoreArray> greater(PyObject* a, PyObject* b);
PyResult<CoreArray> greater_equal(PyObject* a, PyObject* b);
PyResult<CoreArray> maximum(PyObject* a, PyObject* b);
PyResult<CoreArray> minimum(PyObject* a, PyObject* b);

// The tolerances are read as scalars first (before `a` and `b` are looked at), then the operands are
// converted, broadcast and dispatched; the entry converts the tolerances.
PyResult<CoreArray> isclose(PyObject* a, PyObject* b, PyObject* rtol, PyObject* atol);

// `min` and `max` may be null (absent). Without limits the argument itself comes back (an `Array` as the
// very object); otherwise the array's own entry (no promotion) builds the clamp node.
PyResult<Object> clamp(PyObject* array, PyObject* min, PyObject* max);

// The tables of `isclose` and `clamp`, each built once on first use, entries in search order (the others are
// made by their rows, in cmp.cpp).
const IsCloseTable& isclose_table();
const ClampTable& clamp_table();

// The module functions of this family: the comparisons and extrema, and `clamp` (listed among the reductions).
std::span<PyMethodDef> functions();
std::span<PyMethodDef> clamp_functions();

// The `Array` methods of this family: `clamp`.
std::span<PyMethodDef> methods();

// The bodies of the rows of `isclose` (a, b, rtol, atol) and `clamp` (array, min, max), defined beside their
// tables (cmp_isclose.cpp, cmp_clamp.cpp).
PyResult<Object> isclose_function(std::span<PyObject* const> slots);
PyResult<Object> clamp_function(std::span<PyObject* const> slots);

}  // namespace qelpy::ops::cmp
