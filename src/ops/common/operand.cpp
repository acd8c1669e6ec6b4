// Operands from Python arguments.

// At -O2 GCC 12 takes the handle inside a moved-from operand variant for maybe uninitialised (a false positive
// of its variant analysis; -O3 inlines differently and is silent). Set before the includes: the warning points
// into them.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "src/ops/common/operand.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <type_traits>

#include "qel/src/element_type.hpp"
#include "qel/src/storage/plain.hpp"
#include "qel/src/storage/scalar.hpp"
#include "src/array.hpp"
#include "src/dtype.hpp"
#include "src/ops.hpp"
#include "src/util/convert.hpp"
#include "src/util/dims.hpp"
#include "src/util/keep_alive.hpp"
#include "src/util/numpy.hpp"

namespace qelpy::ops::common::operand {

namespace {

using qel::ScalarKind;
using util::checked;
using util::fetch_err;
using util::raise;

// NumPy's scalar base type and its conversion function, taken once from NumPy's multiarray module.
struct NumpyItems {
    PyObject* generic;
    PyObject* asarray;
};

PyResult<const NumpyItems*> numpy_items() {
    // Read and written only with the interpreter lock held. A failed first attempt leaves the cell empty,
    // so a later call tries again; two threads racing through the import keep the first result.
    static const NumpyItems* cell = nullptr;
    if (cell != nullptr) [[likely]]
        return cell;
    Object module = QELPY_TRY(checked(PyImport_ImportModule("numpy._core.multiarray")));
    Object generic = QELPY_TRY(checked(PyObject_GetAttrString(module.get(), "generic")));
    Object asarray = QELPY_TRY(checked(PyObject_GetAttrString(module.get(), "asarray")));
    if (cell == nullptr) cell = new NumpyItems{generic.release(), asarray.release()};
    return cell;
}

PyErr integer_too_large() {
    return PyErr::new_err(PyExc_OverflowError, "Integer value is too large to fit in 64 bits");
}

// A Python int as i64, else as u64.
PyResult<Scalar> scalar_from_int(PyObject* value) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (v == -1 && PyErr_Occurred()) return fetch_err();
    if (overflow == 0) return Scalar(static_cast<std::int64_t>(v));
    if (overflow > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(value);
        if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred()))
            return Scalar(static_cast<std::uint64_t>(u));
        PyErr_Clear();
    }
    return std::unexpected(integer_too_large());
}

// A Python bool, int, float or complex as a weak scalar; none for anything else.
PyResult<std::optional<Scalar>> weak_scalar(PyObject* value) {
    if (PyBool_Check(value)) return Scalar(value == Py_True);
    if (PyLong_Check(value)) return QELPY_TRY(scalar_from_int(value));
    if (PyFloat_Check(value)) {
        double v = PyFloat_AsDouble(value);
        if (v == -1.0 && PyErr_Occurred()) return fetch_err();
        return Scalar(v);
    }
    if (PyComplex_Check(value)) {
        Py_complex c = PyComplex_AsCComplex(value);
        if (c.real == -1.0 && PyErr_Occurred()) return fetch_err();
        return Scalar(qel::Complex<double>{c.real, c.imag});
    }
    return std::optional<Scalar>();
}

PyResult<double> attribute_f64(PyObject* obj, const char* name) {
    Object attribute = QELPY_TRY(checked(PyObject_GetAttrString(obj, name)));
    return util::extract_f64(attribute.get());
}

// The bytes of the float or complex element of a zero-dimensional array, copied as they are (each part's bytes
// reversed in a foreign byte order); none for other kinds, which the widened value holds exactly.
std::optional<ElementBytes> element_bytes(PyArrayObject* array, ScalarKind kind) {
    const std::uint8_t rank = kind_rank_precision(kind).first;
    if (rank != dtype_promote::RANK_FLOAT && rank != dtype_promote::RANK_COMPLEX) return std::nullopt;
    ElementBytes element{.kind = kind};
    const std::size_t size = qel::Dtype::scalar(kind).itemsize();
    QEL_ASSERT(size <= element.bytes.size() && static_cast<std::size_t>(PyArray_ITEMSIZE(array)) == size,
               "assertion failed: a scalar element fits its bytes");
    std::memcpy(element.bytes.data(), PyArray_DATA(array), size);
    if (!util::descr_is_native(PyArray_DESCR(array))) {
        const std::size_t part = rank == dtype_promote::RANK_COMPLEX ? size / 2 : size;
        for (std::size_t at = 0; at < size; at += part) {
            std::reverse(element.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         element.bytes.begin() + static_cast<std::ptrdiff_t>(at + part));
        }
    }
    return element;
}

// The element of a zero-dimensional array of a plain scalar type, read through NumPy's own `item()` as the
// element type and held widened, with the type's precision and the element's own bytes.
PyResult<ScalarOperand> typed_scalar(PyArrayObject* array, ScalarKind kind, const ArrayParams& params) {
    Object item = QELPY_TRY(checked(PyObject_CallMethod(reinterpret_cast<PyObject*>(array), "item", nullptr)));
    const std::uint8_t precision = kind_rank_precision(kind).second;
    auto make = [&](Scalar value, std::uint8_t p) {
        return ScalarOperand{params, value, qel::DimDyn(), p, element_bytes(array, kind)};
    };
    switch (kind) {
        case ScalarKind::I8:
        case ScalarKind::I16:
        case ScalarKind::I32:
        case ScalarKind::I64:
            return make(Scalar(QELPY_TRY(util::extract_i64(item.get()))), precision);
        case ScalarKind::U8:
        case ScalarKind::U16:
        case ScalarKind::U32:
        case ScalarKind::U64:
            return make(Scalar(QELPY_TRY(util::extract_u64(item.get()))), precision);
        case ScalarKind::F16:
        case ScalarKind::F32: {
            const auto v = static_cast<float>(QELPY_TRY(util::extract_f64(item.get())));
            return make(Scalar(static_cast<double>(v)), precision);
        }
        case ScalarKind::F64:
            return make(Scalar(QELPY_TRY(util::extract_f64(item.get()))), precision);
        case ScalarKind::ComplexF32: {
            const auto re = static_cast<float>(QELPY_TRY(attribute_f64(item.get(), "real")));
            const auto im = static_cast<float>(QELPY_TRY(attribute_f64(item.get(), "imag")));
            return make(Scalar(qel::Complex<double>{re, im}), precision);
        }
        case ScalarKind::ComplexF64: {
            const double re = QELPY_TRY(attribute_f64(item.get(), "real"));
            const double im = QELPY_TRY(attribute_f64(item.get(), "imag"));
            return make(Scalar(qel::Complex<double>{re, im}), precision);
        }
        case ScalarKind::Bool: {
            int truth = PyObject_IsTrue(item.get());
            if (truth < 0) return fetch_err();
            // NumPy's bool keeps no width to remember.
            return make(Scalar(truth == 1), PRECISION_WEAK);
        }
    }
    qel::panic("assertion failed: a scalar kind is read from NumPy");
}

// A NumPy array of 1 to 8 dimensions (or 0 with a dtype that is no plain scalar) as a plain node over its
// buffer; the node keeps the array alive.
PyResult<ArrayStorageAny> plain_array(Object array_object, qel::Dtype dtype, const ArrayParams& params) {
    auto* array = reinterpret_cast<PyArrayObject*>(array_object.get());
    const int ndim = PyArray_NDIM(array);
    if (static_cast<std::size_t>(ndim) > qel::NDIM_MAX) {
        return std::unexpected(util::too_many_dimensions(static_cast<std::size_t>(ndim)));
    }
    // Foreign-order elements would be taken as native values.
    if (!util::descr_is_native(PyArray_DESCR(array)))
        return raise(PyExc_ValueError, "Non-native byte order is not supported");
    std::array<std::uint64_t, qel::NDIM_MAX> extents{};
    std::array<std::size_t, qel::NDIM_MAX> strides{};
    for (int d = 0; d < ndim; ++d) {
        extents[d] = static_cast<std::uint64_t>(PyArray_DIM(array, d));
        if (PyArray_STRIDE(array, d) < 0) return raise(PyExc_ValueError, "Negative strides are not supported");
        strides[d] = static_cast<std::size_t>(PyArray_STRIDE(array, d));
    }
    void* data = PyArray_DATA(array);
    auto node = qel::storage::plain::Plain::create(
        util::py_keep_alive(std::move(array_object)), data,
        std::span<const std::uint64_t>(extents.data(), static_cast<std::size_t>(ndim)),
        std::span<const std::size_t>(strides.data(), static_cast<std::size_t>(ndim)), std::move(dtype), params);
    if (!node) return std::unexpected(util::from_core_error(node.error()));
    return ArrayStorageAny::create(std::move(node).value());
}

PyResult<Operand> from_numpy_path(PyObject* value, const NumpyItems& items, const ArrayParams& params) {
    Object array_object;
    if (PyArray_Check(value)) {
        array_object = Object::borrow(value);
    } else {
        array_object = QELPY_TRY(checked(PyObject_CallOneArg(items.asarray, value)));
        if (!PyArray_Check(array_object.get())) {
            return std::unexpected(util::not_an_instance(array_object.get(), "ndarray"));
        }
    }
    auto* array = reinterpret_cast<PyArrayObject*>(array_object.get());
    qel::Dtype dtype = QELPY_TRY(dtype::dtype_from_numpy(PyArray_DESCR(array)));
    if (PyArray_NDIM(array) == 0 && dtype.is_plain_scalar()) {
        return Operand(QELPY_TRY(typed_scalar(array, *dtype.scalar_kind(), params)));
    }
    return Operand(QELPY_TRY(plain_array(std::move(array_object), std::move(dtype), params)));
}

// ---------------------------------------------------------------------------------------------------------
// Scalar nodes

// The scalar node of T over the operand's shape; the node completes the parameters for a scalar (no block
// dimension pinned and, without a block shape, blocks of 1).
template <class T>
PyResult<ArrayStorageAny> create_scalar_array(const qel::DimDyn& shape, ArrayParams params, T value) {
    auto node = qel::storage::scalar::Scalar<T>::create(value, shape.extents(), std::move(params));
    if (!node) return std::unexpected(util::from_core_error(node.error()));
    return ArrayStorageAny::create(std::move(node).value());
}

// The element kind a scalar operand materialises as: its precision names the width, a weak scalar takes
// the widest type of its kind.
ScalarKind scalar_element_kind(Scalar::Kind kind, std::uint8_t precision) {
    auto pick = [&](std::initializer_list<ScalarKind> by_precision, ScalarKind widest) {
        if (precision == PRECISION_WEAK) return widest;
        QEL_ASSERT(precision < by_precision.size(), "assertion failed: a scalar's precision names a type");
        return by_precision.begin()[precision];
    };
    switch (kind) {
        case Scalar::Kind::Bool:
            return ScalarKind::Bool;
        case Scalar::Kind::U64:
            return pick({ScalarKind::U8, ScalarKind::U16, ScalarKind::U32, ScalarKind::U64}, ScalarKind::U64);
        case Scalar::Kind::I64:
            return pick({ScalarKind::I8, ScalarKind::I16, ScalarKind::I32, ScalarKind::I64}, ScalarKind::I64);
        case Scalar::Kind::F64:
            QEL_ASSERT(precision != 0, "assertion failed: a float scalar is at least 16 bits wide");
            return pick({ScalarKind::F16, ScalarKind::F16, ScalarKind::F32, ScalarKind::F64}, ScalarKind::F64);
        case Scalar::Kind::Complex:
            QEL_ASSERT(precision == 2 || precision == 3 || precision == PRECISION_WEAK,
                       "assertion failed: a complex scalar is 32 or 64 bits per part");
            return precision == 2 ? ScalarKind::ComplexF32 : ScalarKind::ComplexF64;
    }
    qel::panic("assertion failed: a scalar has a kind");
}

}  // namespace

std::pair<std::uint8_t, std::uint8_t> kind_rank_precision(ScalarKind kind) {
    const dtype_promote::RankPrecision rp = dtype_promote::rank_precision_of(kind);
    return {rp.rank, rp.precision};
}

PyResult<Operand> Operand::from_any_with_params(PyObject* value, const ArrayParams& params, bool scalar_only) {
    if (!scalar_only && array::is_array(value)) return Operand(ArrayObjectOperand{Object::borrow(value)});
    const NumpyItems* items = QELPY_TRY(numpy_items());
    QELPY_TRY(util::numpy_api());
    // A NumPy array is no scalar: it skips the instance check.
    if (!scalar_only && PyArray_Check(value)) return from_numpy_path(value, *items, params);
    int is_numpy_scalar = PyObject_IsInstance(value, items->generic);
    if (is_numpy_scalar < 0) return fetch_err();
    // NumPy scalars (a float64 is also a float) are read like arrays, keeping their element type.
    if (is_numpy_scalar == 0) {
        if (std::optional<Scalar> weak = QELPY_TRY(weak_scalar(value))) {
            return Operand(ScalarOperand{params, *weak, qel::DimDyn(), PRECISION_WEAK});
        }
        if (scalar_only) return raise(PyExc_TypeError, "expected a scalar value");
    }
    return from_numpy_path(value, *items, params);
}

PyResult<Scalar> Scalar::from_any(PyObject* value) {
    Operand operand = QELPY_TRY(Operand::from_any_with_params(value, ArrayParams(), true));
    if (auto* scalar = std::get_if<ScalarOperand>(&operand.variant())) return scalar->value;
    return raise(PyExc_TypeError, "expected a scalar value");
}

std::pair<std::uint8_t, std::uint8_t> Operand::rank_precision() const {
    if (const auto* scalar = std::get_if<ScalarOperand>(&value_)) return {scalar->value.rank(), scalar->precision};
    const qel::Dtype* dtype = &array_handle()->meta().dtype;
    if (!dtype->is_plain_scalar()) return {RANK_NONE, PRECISION_WEAK};
    return kind_rank_precision(*dtype->scalar_kind());
}

const ArrayStorageAny* Operand::array_handle() const {
    if (const auto* object = std::get_if<ArrayObjectOperand>(&value_)) {
        return &reinterpret_cast<const array::Array*>(object->object.get())->handle();
    }
    return std::get_if<ArrayStorageAny>(&value_);
}

PyResult<Operand> Operand::cast(ScalarKind target) && {
    if (auto* scalar = std::get_if<ScalarOperand>(&value_)) {
        // A typed scalar cast to its own kind is the same value, and keeps its element's bytes.
        if (scalar->element && scalar->element->kind == target) return std::move(*this);
        std::optional<Scalar::Value> converted = scalar_cast::cast_value(scalar->value.value(), target);
        if (!converted) {
            // Only a complex value is refused, and it is held as a Complex<f64>.
            return raise(PyExc_TypeError, "Unsupported cast from {} to {}",
                         qel::Dtype::scalar(ScalarKind::ComplexF64).to_string(),
                         qel::Dtype::scalar(target).to_string());
        }
        return Operand(ScalarOperand{std::move(scalar->params), Scalar(*converted), scalar->shape,
                                     kind_rank_precision(target).second});
    }
    // An `Array` object or core array already of the type passes on as itself (the array cast would hand the
    // same core array back).
    const qel::Dtype& dtype = array_handle()->meta().dtype;
    if (dtype.scalar_kind() == target && dtype.is_plain_scalar()) return std::move(*this);
    const qel::Dtype target_dtype = qel::Dtype::scalar(target);
    ArrayStorageAny array = QELPY_TRY(std::move(*this).into_array());
    return Operand(QELPY_TRY(ops::cast_impl(std::move(array), target_dtype)));
}

PyResult<ArrayStorageAny> Operand::into_array() && {
    if (auto* object = std::get_if<ArrayObjectOperand>(&value_)) {
        return reinterpret_cast<const array::Array*>(object->object.get())->handle();
    }
    if (auto* handle = std::get_if<ArrayStorageAny>(&value_)) return std::move(*handle);
    ScalarOperand& scalar = std::get<ScalarOperand>(value_);
    const ScalarKind kind = scalar_element_kind(scalar.value.kind(), scalar.precision);
    return qel::element_type::visit_kind(kind, [&]<class T>(std::type_identity<T>) {
        if (scalar.element && scalar.element->kind == kind) {
            T value;
            std::memcpy(&value, scalar.element->bytes.data(), sizeof(T));
            return create_scalar_array<T>(scalar.shape, std::move(scalar.params), value);
        }
        // The kind and precision name T, so the conversion only narrows the held value.
        const std::optional<T> value = scalar_cast::to_element<T>(scalar.value.value());
        QEL_ASSERT(value.has_value(), "assertion failed: a scalar's kind matches its element type");
        return create_scalar_array<T>(scalar.shape, std::move(scalar.params), *value);
    });
}

PyResult<Object> Operand::into_py_array() && {
    if (auto* object = std::get_if<ArrayObjectOperand>(&value_)) return std::move(object->object);
    ArrayStorageAny handle = QELPY_TRY(std::move(*this).into_array());
    return array::new_array(std::move(handle));
}

}  // namespace qelpy::ops::common::operand
