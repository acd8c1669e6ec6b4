// `cast_impl` over the matrix of admitted casts, the body of `cast` and `Array.cast`, and their definitions.
#include "src/ops.hpp"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

#include "qel/src/array.hpp"
#include "qel/src/element_type.hpp"
#include "qel/src/ops/cast.hpp"
#include "src/array.hpp"
#include "src/dtype.hpp"
#include "src/ops/common/operand.hpp"
#include "src/util/numpy.hpp"
#include "src/util/row.hpp"

namespace qelpy::ops {

namespace {

using qel::ScalarKind;
using qel::storage::any::ArrayStorageAny;

// Builds the cast node of one admitted pair over a handle of the source type and wraps it; the node and its
// record are compiled once per pair in the core library.
using CastBuilder = qel::Result<ArrayStorageAny> (*)(ArrayStorageAny);

template <class From, class To>
qel::Result<ArrayStorageAny> build_cast(ArrayStorageAny array) {
    using Input = qel::ops::cast::CastInput<From>;
    Input typed = QEL_TRY(Input::create(std::move(array)));
    return ArrayStorageAny::create(qel::array::Array<Input>(std::move(typed)).template cast<To>().into_storage());
}

constexpr std::size_t kind_index(ScalarKind kind) { return static_cast<std::size_t>(kind); }

// The cast matrix, rows by source kind and columns by target kind: a builder for every admitted pair, null
// for a refused one. The diagonal is never consulted (equal dtypes return the handle itself).
using CastMatrix = std::array<std::array<CastBuilder, qel::dtype::SCALAR_KIND_COUNT>, qel::dtype::SCALAR_KIND_COUNT>;

constexpr CastMatrix CAST_MATRIX = [] {
    CastMatrix matrix{};
#define QELPY_CAST_CELL_(From, To)                                                                     \
    matrix[kind_index(qel::element_type::kind_of<From>)][kind_index(qel::element_type::kind_of<To>)] = \
        &build_cast<From, To>;
    QEL_FOR_EACH_CAST_PAIR(QELPY_CAST_CELL_)
#undef QELPY_CAST_CELL_
    return matrix;
}();

// A plain scalar dtype's kind; none for struct dtypes and for scalar dtypes with a sub-array shape or an
// unusual item size or alignment.
std::optional<ScalarKind> plain_kind(const qel::Dtype& dtype) {
    if (!dtype.is_plain_scalar()) return std::nullopt;
    return dtype.scalar_kind();
}

}  // namespace

PyResult<ArrayStorageAny> cast_impl(ArrayStorageAny array, const qel::Dtype& dtype) {
    const qel::Dtype& source = array.meta().dtype;
    if (source == dtype) return array;
    const std::optional<ScalarKind> from = plain_kind(source);
    const std::optional<ScalarKind> to = plain_kind(dtype);
    const CastBuilder build = from && to ? CAST_MATRIX[kind_index(*from)][kind_index(*to)] : nullptr;
    if (build == nullptr) {
        return util::raise(PyExc_TypeError, "Unsupported cast from {} to {}", source.to_string(), dtype.to_string());
    }
    return util::into_py_result(build(std::move(array)));
}

PyResult<Object> cast_to_dtype_like(const ArrayStorageAny& array, PyObject* dtype_like) {
    util::Descr descr = QELPY_TRY(dtype::numpy_descr_from_any(dtype_like));
    qel::Dtype target = QELPY_TRY(dtype::dtype_from_numpy(descr.get()));
    // The descriptor becomes the result's dtype object, the dtype of everything read out: a foreign byte order
    // there would present native values as swapped ones.
    if (!util::descr_is_native(descr.get())) {
        return util::raise(PyExc_ValueError, "Non-native byte order is not supported");
    }
    ArrayStorageAny cast = QELPY_TRY(cast_impl(array, target));
    return array::new_array(std::move(cast), descr.object());
}

PyResult<Object> cast(PyObject* array, PyObject* dtype) {
    using common::operand::Operand;
    const qel::storage::params::ArrayParams params = QELPY_TRY(array::resolve_array_params(nullptr));
    Operand operand = QELPY_TRY(Operand::from_any_with_params(array, params, false));
    const ArrayStorageAny source = QELPY_TRY(std::move(operand).into_array());
    if (dtype == Py_None) return util::raise(PyExc_TypeError, "dtype must be a dtype-like object, not None");
    return cast_to_dtype_like(source, dtype);
}

namespace {

constexpr util::Parameter CAST_PARAMETERS[] = {{"array"}, {"dtype"}};

constexpr util::Row ROWS[] = {
    {"cast", CAST_PARAMETERS,
     "Casts each element of `array` to a new dtype.\n\n"
     "Supported casts: between any two of the integer (u8 to u64, i8 to i64), floating (f16, f32,\n"
     "f64) and bool dtypes; from any of these to Complex<f32> and Complex<f64>; between the two\n"
     "complex dtypes; and from a complex dtype to bool. Casting to the array's own dtype returns\n"
     "its node unchanged.\n\n"
     "- Integers to integers keep the low bits of the two's complement value (wrapping).\n"
     "- Floats to integers truncate toward zero and saturate at the target's limits; NaN gives 0.\n"
     "- Conversions to floats round to nearest, ties to even; f64 to f16 rounds through f32.\n"
     "- `bool` conversions follow C semantics: zero becomes `False`, any other value (NaN\n"
     "  included) `True`; `True` and `False` become 1 and 0.\n"
     "- A non-complex value becomes the real part of a complex one, with a zero imaginary part.\n\n"
     "Complex to a real numeric type (take [`qel.real()`][qel.real] or [`qel.imag()`][qel.imag]\n"
     "instead) and casts involving struct dtypes are not supported.\n\n"
     "Args:\n"
     "    array: An `Array`, a NumPy array, or anything NumPy's `asarray` accepts.\n"
     "    dtype: The target dtype: a NumPy dtype object, a dtype string such as `'float32'`, or a\n"
     "        Python type such as `np.float32`.\n\n"
     "Returns:\n"
     "    A lazy view of `array` with the target dtype and the input's shape: elements are\n"
     "    converted when it is read.\n\n"
     "Raises:\n"
     "    TypeError: `dtype` is None, or the cast is not supported.\n"
     "    ValueError: `dtype` maps to no supported dtype.\n\n"
     "Example:\n"
     "    >>> qel.cast(np.array([1.7, -2.9, 300.0]), \"uint8\").numpy()\n"
     "    array([  1,   0, 255], dtype=uint8)\n",
     [](util::Slots slots) { return cast(slots[0], slots[1]); }, "cast",
     "Casts each element of the array to a new dtype."},
};

}  // namespace

std::span<PyMethodDef> cast_functions() { return util::function_defs<ROWS>(); }
std::span<PyMethodDef> cast_methods() { return util::method_defs<ROWS>(); }

}  // namespace qelpy::ops
