// `where`: operands, broadcasting, the bool view of the condition and the selection node.
#include "src/ops/where.hpp"

#include <string_view>
#include <utility>
#include <vector>

#include "qel/src/ops/where_op.hpp"
#include "src/array.hpp"
#include "src/ops/common/broadcast.hpp"
#include "src/ops/common/operand.hpp"
#include "src/util/row.hpp"

namespace qelpy::ops::where {

using common::operand::Operand;
using qel::ops::where_op::Where;
using qel::storage::any::ArrayStorageAny;

// Builds the lazy selection node from three Python arguments. Each becomes an operand, the three
// are broadcast together, and they are then taken out by index: the condition as a bool view, x as
// a Python array, y as a core array. Where::create joins them, and the result is wrapped with x's
// dtype object. An error at any step ends the call, so the order of the steps decides which
// problem is reported first.
PyResult<Object> where(PyObject* condition, PyObject* x, PyObject* y) {
    const qel::storage::params::ArrayParams unset;
    std::vector<Operand> operands;
    // The push order sets the indices used after broadcasting: 0 is the condition, 1 is x and 2 is
    // y.
    operands.push_back(QELPY_TRY(Operand::from_any_with_params(condition, unset, false)));
    operands.push_back(QELPY_TRY(Operand::from_any_with_params(x, unset, false)));
    operands.push_back(QELPY_TRY(Operand::from_any_with_params(y, unset, false)));
    // For example, shapes (3, 1), (4,) and () all become (3, 4). The vector is moved through the
    // call and replaced by the broadcast operands.
    operands = QELPY_TRY(common::broadcast::broadcast_operands_dyn(std::move(operands)));

    // A condition of another element type is refused, never converted to bool.
    ArrayStorageAny condition_array = QELPY_TRY(std::move(operands[0]).into_array());
    // This runs before x and y are unpacked, so a condition that is not bool is reported ahead of
    // a dtype mismatch between x and y.
    Where::Condition condition_bool =
        QELPY_TRY(util::into_py_result(Where::Condition::create(std::move(condition_array))));
    // The result carries x's NumPy dtype object, made (and cached on x) here if x has none yet.
    Object x_object = QELPY_TRY(std::move(operands[1]).into_py_array());
    // x_array is a bare pointer into the object that x_object owns, so it may be used only while
    // x_object holds its reference.
    auto* x_array = reinterpret_cast<array::Array*>(x_object.get());
    Object dtype_object = QELPY_TRY(x_array->numpy_dtype());
    ArrayStorageAny y_array = QELPY_TRY(std::move(operands[2]).into_array());

    // The handle is read through x_array, so x_object must still be set here. The dtypes of x and
    // y have to agree for the node to be made.
    Where node = QELPY_TRY(
        util::into_py_result(Where::create(std::move(condition_bool), x_array->handle(), std::move(y_array))));
    ArrayStorageAny handle = ArrayStorageAny::create(std::move(node));
    // Gives up this function's reference to x once its handle has been read; x_array must not be
    // used from here on. dtype_object is a separate Object and stays usable for the return.
    x_object = Object();
    return array::new_array(std::move(handle), dtype_object.get());
}

namespace {

constexpr util::Parameter WHERE_PARAMETERS[] = {{"condition"}, {"x"}, {"y"}};

constexpr const char WHERE_DOC[] =
    "Selects elements element-wise from `x` or `y` based on `condition`.\n\n"
    "The result holds `x`'s element where `condition` is true and `y`'s element where it is false.\n"
    "The three arguments are broadcast together by NumPy's rules. Nothing is promoted or cast:\n"
    "`condition` must have dtype bool (cast it first otherwise), and `x` and `y` must arrive with one\n"
    "dtype, any dtype, struct dtypes included. A Python scalar is not adapted to the other argument\n"
    "(an `int` is i64, a `float` f64: see \"Python scalars\" in the module guide), so\n"
    "`qel.where(a > 3, a, 0)` on an f32 array `a` is refused and `qel.where(a > 3, a, np.float32(0))`\n"
    "is accepted.\n\n"
    "Args:\n"
    "    condition: A bool `Array`, NumPy array, or Python or NumPy bool scalar.\n"
    "    x: The values where `condition` is true: an `Array`, a NumPy array, or a Python or NumPy\n"
    "        scalar.\n"
    "    y: The values where `condition` is false, of the same dtype as `x`.\n\n"
    "Returns:\n"
    "    A lazy `Array` of the broadcast shape with the dtype of `x` and `y`.\n\n"
    "Raises:\n"
    "    RuntimeError: The shapes do not broadcast, `condition` is not bool, or `x` and `y` have\n"
    "        different dtypes.\n";

// The lambda passes the raw slots on without typed extraction, so a failure here gets no "while
// processing" note from extract_argument.
constexpr util::Row ROWS[] = {
    {"where", WHERE_PARAMETERS, WHERE_DOC, [](util::Slots slots) { return where(slots[0], slots[1], slots[2]); }},
};

}  // namespace

std::span<PyMethodDef> functions() { return util::function_defs<ROWS>(); }

}  // namespace qelpy::ops::where
