// Conversions of Python arguments to typed values.
#include "src/util/convert.hpp"

#include <cstring>
#include <limits>

namespace qelpy::util {

namespace {

// Converts Python arguments to C++ values through the interpreter's C interface, turning its
// failures into PyErr results. Integers pass through index_of and are then narrowed to the wanted
// width, while the FromPy bodies test the object's type first and refuse others by way of
// not_an_instance. Conversions whose error value is also a valid result ask the interpreter
// whether an exception is pending.
PyResult<Object> index_of(PyObject* obj) { return checked(PyNumber_Index(obj)); }

// Takes over the reference it is given, which may be null if the name lookup failed. Any pending
// exception is cleared and "?" returned, so that building one error message does not raise
// another.
std::string name_or_unknown(PyObject* name_object) {
    Object name = Object::steal(name_object);
    const char* text = name ? PyUnicode_AsUTF8(name.get()) : nullptr;
    if (text == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return text;
}

// NumPy's bool scalar, recognised by its type name so that the check needs neither NumPy's C interface
// nor an import.
bool is_numpy_bool(PyObject* obj) {
    const char* name = Py_TYPE(obj)->tp_name;
    return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

PyResult<bool> is_abc_sequence(PyObject* obj) {
    Object abc = QELPY_TRY(checked(PyImport_ImportModule("collections.abc")));
    Object sequence = QELPY_TRY(checked(PyObject_GetAttrString(abc.get(), "Sequence")));
    // The instance check returns -1 when it raises, so that case is separated before the result is
    // read as a yes or no.
    int is = PyObject_IsInstance(obj, sequence.get());
    if (is < 0) return fetch_err();
    return is == 1;
}

}  // namespace

PyResult<std::int32_t> extract_i32(PyObject* obj) {
    Object index = QELPY_TRY(index_of(obj));
    long value = PyLong_AsLong(index.get());
    // -1 is also a legitimate value, so only a pending exception marks it as a failure.
    if (value == -1 && PyErr_Occurred()) return fetch_err();
    // Needed where long is 64 bits wide: 2147483648 fits there but not in 32 bits. Where long is
    // 32 bits, the call above has already raised.
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        return raise(PyExc_OverflowError, "Python int too large to convert to C int");
    }
    return static_cast<std::int32_t>(value);
}

PyResult<std::int64_t> extract_i64(PyObject* obj) {
    Object index = QELPY_TRY(index_of(obj));
    long long value = PyLong_AsLongLong(index.get());
    if (value == -1 && PyErr_Occurred()) return fetch_err();
    return static_cast<std::int64_t>(value);
}

PyResult<std::uint64_t> extract_u64(PyObject* obj) {
    Object index = QELPY_TRY(index_of(obj));
    unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
    // The error value equals 18446744073709551615, the largest valid result, so the exception
    // state decides. A negative int raises OverflowError in the call above.
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fetch_err();
    return static_cast<std::uint64_t>(value);
}

PyResult<double> extract_f64(PyObject* obj) {
    double value = PyFloat_AsDouble(obj);
    if (value == -1.0 && PyErr_Occurred()) return fetch_err();
    return value;
}

std::string type_name(PyObject* obj) { return name_or_unknown(PyType_GetName(Py_TYPE(obj))); }

std::string type_qualname(PyObject* obj) { return name_or_unknown(PyType_GetQualName(Py_TYPE(obj))); }

PyErr not_an_instance(PyObject* obj, std::string_view expected) {
    return PyErr::format(PyExc_TypeError, "'{}' object is not an instance of '{}'", type_qualname(obj), expected);
}

PyResult<bool> FromPy<bool>::extract(PyObject* obj) {
    // True and False are singletons, so comparing pointers is enough.
    if (PyBool_Check(obj)) return obj == Py_True;
    if (is_numpy_bool(obj)) {
        int truth = PyObject_IsTrue(obj);
        if (truth < 0) return fetch_err();
        return truth == 1;
    }
    return std::unexpected(not_an_instance(obj, "bool"));
}

PyResult<DictRef> FromPy<DictRef>::extract(PyObject* obj) {
    if (PyDict_Check(obj)) return DictRef{obj};
    return std::unexpected(not_an_instance(obj, "dict"));
}

PyResult<std::string> FromPy<std::string>::extract(PyObject* obj) {
    if (!PyUnicode_Check(obj)) return std::unexpected(not_an_instance(obj, "str"));
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(obj, &size);
    // Text with no UTF-8 form, such as a lone surrogate, fails here with the interpreter's own
    // error.
    if (text == nullptr) return fetch_err();
    // Using the explicit size keeps any NUL characters inside the text.
    return std::string(text, static_cast<std::size_t>(size));
}

PyResult<SequenceItems> FromPy<SequenceItems>::extract(PyObject* obj) {
    // A str passes the sequence protocol check below and would be split into characters, so it is
    // refused first.
    if (PyUnicode_Check(obj)) return raise(PyExc_TypeError, "a 'str' is not accepted as a sequence");
    // The protocol check is cheap; collections.abc is imported only when it says no.
    if (!PySequence_Check(obj) && !QELPY_TRY(is_abc_sequence(obj))) {
        return std::unexpected(not_an_instance(obj, "Sequence"));
    }
    Object iterator = QELPY_TRY(checked(PyObject_GetIter(obj)));
    SequenceItems out;
    while (PyObject* item = PyIter_Next(iterator.get())) out.items.push_back(Object::steal(item));
    // PyIter_Next returns null both at the end and on an error, so this check keeps a partly read
    // sequence from being returned as complete.
    if (PyErr_Occurred()) return fetch_err();
    return out;
}

}  // namespace qelpy::util
