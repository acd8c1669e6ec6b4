// The dtype mapping between the core library and NumPy.
#include "src/dtype.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/util/convert.hpp"

namespace qelpy::dtype {

namespace {

using qel::ScalarKind;
using util::checked;
using util::Descr;
using util::raise;

constexpr std::uint64_t U16_MAX = 65535;
constexpr std::size_t SUBARRAY_NDIM_MAX = 4;

// A descriptor's repr as a message shows it.
std::string repr_of(PyObject* obj) {
    util::Object text = util::Object::steal(PyObject_Repr(obj));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return qel::dtype::message_text(utf8);
}

PyObject* as_object(PyArray_Descr* descr) { return reinterpret_cast<PyObject*>(descr); }

// The sub-array extents of a descriptor (empty when it is not a sub-array), checked to fit the core.
PyResult<std::vector<std::uint16_t>> subarray_shape(PyArray_Descr* descr) {
    std::vector<std::uint16_t> shape;
    PyArray_ArrayDescr* subarray = PyDataType_SUBARRAY(descr);
    if (subarray == nullptr) return shape;
    util::Object extents = QELPY_TRY(checked(PySequence_Tuple(subarray->shape)));
    const Py_ssize_t ndim = PyTuple_GET_SIZE(extents.get());
    if (static_cast<std::size_t>(ndim) > SUBARRAY_NDIM_MAX) {
        return raise(PyExc_ValueError, "Unsupported dtype: too many dimensions: {}", ndim);
    }
    for (Py_ssize_t i = 0; i < ndim; ++i) {
        std::uint64_t extent = QELPY_TRY(util::extract_u64(PyTuple_GET_ITEM(extents.get(), i)));
        if (extent > U16_MAX) {
            return raise(PyExc_ValueError, "Unsupported dtype: sub-array dimension {} exceeds the maximum supported {}",
                         extent, U16_MAX);
        }
        shape.push_back(static_cast<std::uint16_t>(extent));
    }
    return shape;
}

// `fields_met` counts the struct fields a conversion has met so far, at every level: NumPy may share one
// descriptor between fields, and each use counts, as the core holds each one.
PyResult<qel::Dtype> from_numpy_at(PyArray_Descr* descr, std::size_t depth, std::size_t& fields_met);

// A struct at `depth` levels of nesting (its own included); refused before its fields are looked at when that
// is deeper than the core holds or its fields take the count past the core's bound, so the descent never goes
// deeper than the limit and never converts more fields than the bound, however much the descriptor shares.
PyResult<qel::Dtype> struct_from_numpy(PyArray_Descr* base, const std::vector<std::uint16_t>& shape,
                                       std::uint16_t itemsize, qel::Alignment alignment, std::size_t depth,
                                       std::size_t& fields_met) {
    if (depth > qel::dtype::STRUCT_DEPTH_MAX) {
        return raise(PyExc_ValueError, "Unsupported struct dtype: {}", qel::dtype::struct_too_deep().message());
    }
    PyObject* names = PyDataType_NAMES(base);
    PyObject* fields = PyDataType_FIELDS(base);
    if (names == nullptr || fields == nullptr || !PyTuple_Check(names)) {
        return raise(PyExc_ValueError, "Unsupported struct dtype: {}", repr_of(as_object(base)));
    }
    const Py_ssize_t count = PyTuple_GET_SIZE(names);
    fields_met += static_cast<std::size_t>(count);
    if (fields_met > qel::dtype::STRUCT_FIELDS_MAX) {
        return raise(PyExc_ValueError, "Unsupported struct dtype: {}", qel::dtype::struct_too_many_fields().message());
    }
    std::vector<qel::dtype::Field> out;
    out.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
        util::Object entry = QELPY_TRY(checked(PyObject_GetItem(fields, name)));
        // A field entry is (descriptor, offset) or (descriptor, offset, title).
        PyObject* field_descr = nullptr;
        PyObject* offset_object = nullptr;
        PyObject* title = nullptr;
        if (!PyArg_ParseTuple(entry.get(), "O!O|O", &PyArrayDescr_Type, &field_descr, &offset_object, &title)) {
            return util::fetch_err();
        }
        std::string field_name = QELPY_TRY(util::FromPy<std::string>::extract(name));
        std::uint64_t offset = QELPY_TRY(util::extract_u64(offset_object));
        if (offset > U16_MAX) {
            return raise(PyExc_ValueError,
                         "Unsupported struct dtype: field '{}' offset {} exceeds the maximum supported {}", field_name,
                         offset, U16_MAX);
        }
        qel::Dtype field_dtype =
            QELPY_TRY(from_numpy_at(reinterpret_cast<PyArray_Descr*>(field_descr), depth, fields_met));
        out.push_back(
            qel::dtype::Field{std::move(field_name), static_cast<std::uint16_t>(offset), std::move(field_dtype)});
    }
    // NumPy refuses a name given twice.
    auto made =
        qel::Dtype::new_struct(std::move(out), shape, itemsize, alignment, qel::dtype::FieldNames::KnownDistinct);
    if (!made) return raise(PyExc_ValueError, "Unsupported struct dtype: {}", made.error().message());
    return std::move(made).value();
}

// NumPy's description of the scalar kinds: by kind character (named as a refused item size names it), each
// scalar kind's item size and type number.
struct NumpyScalar {
    ScalarKind kind;
    npy_intp size;
    int type_number;
};
struct NumpyKind {
    char kind;
    std::string_view name;
    std::span<const NumpyScalar> scalars;
};
constexpr NumpyScalar BOOL_SCALARS[] = {{ScalarKind::Bool, 1, NPY_BOOL}};
constexpr NumpyScalar SIGNED_SCALARS[] = {{ScalarKind::I8, 1, NPY_INT8},
                                          {ScalarKind::I16, 2, NPY_INT16},
                                          {ScalarKind::I32, 4, NPY_INT32},
                                          {ScalarKind::I64, 8, NPY_INT64}};
constexpr NumpyScalar UNSIGNED_SCALARS[] = {{ScalarKind::U8, 1, NPY_UINT8},
                                            {ScalarKind::U16, 2, NPY_UINT16},
                                            {ScalarKind::U32, 4, NPY_UINT32},
                                            {ScalarKind::U64, 8, NPY_UINT64}};
constexpr NumpyScalar FLOAT_SCALARS[] = {
    {ScalarKind::F16, 2, NPY_HALF}, {ScalarKind::F32, 4, NPY_FLOAT}, {ScalarKind::F64, 8, NPY_DOUBLE}};
constexpr NumpyScalar COMPLEX_SCALARS[] = {{ScalarKind::ComplexF32, 8, NPY_CFLOAT},
                                           {ScalarKind::ComplexF64, 16, NPY_CDOUBLE}};
constexpr NumpyKind NUMPY_KINDS[] = {
    {'b', "bool", BOOL_SCALARS},   {'i', "signed integer", SIGNED_SCALARS}, {'u', "unsigned integer", UNSIGNED_SCALARS},
    {'f', "float", FLOAT_SCALARS}, {'c', "complex", COMPLEX_SCALARS},
};

// The position in NUMPY_KINDS of each kind character, -1 for the others: one look-up, since every NumPy
// operand's element type is found here.
constexpr auto KIND_POSITIONS = [] {
    std::array<int, 256> positions{};
    positions.fill(-1);
    for (std::size_t i = 0; i < std::size(NUMPY_KINDS); ++i) {
        positions[static_cast<unsigned char>(NUMPY_KINDS[i].kind)] = static_cast<int>(i);
    }
    return positions;
}();

PyResult<ScalarKind> scalar_kind_from_numpy(PyArray_Descr* base) {
    const npy_intp size = PyDataType_ELSIZE(base);
    const int position = KIND_POSITIONS[static_cast<unsigned char>(base->kind)];
    if (position < 0) return raise(PyExc_ValueError, "Unsupported dtype: {}", repr_of(as_object(base)));
    const NumpyKind& kind = NUMPY_KINDS[position];
    for (const NumpyScalar& scalar : kind.scalars) {
        if (scalar.size == size) return scalar.kind;
    }
    return raise(PyExc_ValueError, "Unsupported {} itemsize: {}", kind.name, size);
}

// Each scalar kind's type number, indexed by the kind; every kind has one.
constexpr auto TYPE_NUMBERS = [] {
    std::array<int, qel::dtype::SCALAR_KIND_COUNT> numbers{};
    numbers.fill(-1);
    for (const NumpyKind& kind : NUMPY_KINDS) {
        for (const NumpyScalar& scalar : kind.scalars)
            numbers[static_cast<std::size_t>(scalar.kind)] = scalar.type_number;
    }
    return numbers;
}();
static_assert(std::ranges::find(TYPE_NUMBERS, -1) == TYPE_NUMBERS.end(), "a scalar kind has no NumPy type number");

int type_number(ScalarKind kind) { return TYPE_NUMBERS[static_cast<std::size_t>(kind)]; }

PyResult<Descr> descr_converter(PyObject* value) {
    PyArray_Descr* out = nullptr;
    if (!PyArray_DescrConverter(value, &out)) return util::fetch_err();
    return Descr::steal(out);
}

PyResult<util::Object> list_append(PyObject* list, PyObject* new_item) {
    util::Object item = QELPY_TRY(checked(new_item));
    if (PyList_Append(list, item.get()) < 0) return util::fetch_err();
    return item;
}

// One struct element (without the sub-array shape) as a NumPy descriptor.
PyResult<Descr> struct_to_numpy(const qel::Dtype& dtype) {
    util::Object names = QELPY_TRY(checked(PyList_New(0)));
    util::Object offsets = QELPY_TRY(checked(PyList_New(0)));
    util::Object formats = QELPY_TRY(checked(PyList_New(0)));
    for (const qel::dtype::Field& field : dtype.fields()) {
        QELPY_TRY(list_append(
            names.get(), PyUnicode_FromStringAndSize(field.name.data(), static_cast<Py_ssize_t>(field.name.size()))));
        QELPY_TRY(list_append(offsets.get(), PyLong_FromUnsignedLong(field.offset)));
        Descr format = QELPY_TRY(dtype_to_numpy(field.dtype));
        if (PyList_Append(formats.get(), format.object()) < 0) return util::fetch_err();
    }
    util::Object spec = QELPY_TRY(checked(PyDict_New()));
    util::Object element_size = QELPY_TRY(checked(PyLong_FromUnsignedLong(dtype.itemsize() / dtype.shape_product())));
    if (PyDict_SetItemString(spec.get(), "names", names.get()) < 0 ||
        PyDict_SetItemString(spec.get(), "offsets", offsets.get()) < 0 ||
        PyDict_SetItemString(spec.get(), "formats", formats.get()) < 0 ||
        PyDict_SetItemString(spec.get(), "itemsize", element_size.get()) < 0) {
        return util::fetch_err();
    }
    if (dtype.layout() == qel::dtype::StructLayout::Packed) return descr_converter(spec.get());

    // NumPy's aligned layout is reached only through the Python-level constructor.
    util::Object numpy = QELPY_TRY(checked(PyImport_ImportModule("numpy")));
    util::Object constructor = QELPY_TRY(checked(PyObject_GetAttrString(numpy.get(), "dtype")));
    util::Object args = QELPY_TRY(checked(PyTuple_Pack(1, spec.get())));
    util::Object kwargs = QELPY_TRY(checked(PyDict_New()));
    if (PyDict_SetItemString(kwargs.get(), "align", Py_True) < 0) return util::fetch_err();
    util::Object made = QELPY_TRY(checked(PyObject_Call(constructor.get(), args.get(), kwargs.get())));
    if (!PyArray_DescrCheck(made.get())) {
        return raise(PyExc_TypeError, "numpy.dtype returned a '{}' object", util::type_qualname(made.get()));
    }
    return Descr::steal(reinterpret_cast<PyArray_Descr*>(made.release()));
}

// `descr` inside `depth` levels of struct nesting.
PyResult<qel::Dtype> from_numpy_at(PyArray_Descr* descr, std::size_t depth, std::size_t& fields_met) {
    std::vector<std::uint16_t> shape = QELPY_TRY(subarray_shape(descr));

    const npy_intp itemsize = PyDataType_ELSIZE(descr);
    if (itemsize < 0 || static_cast<std::uint64_t>(itemsize) > U16_MAX) {
        return raise(PyExc_ValueError, "Unsupported dtype: itemsize {} exceeds the maximum supported {}", itemsize,
                     U16_MAX);
    }
    const npy_intp alignment_value = PyDataType_ALIGNMENT(descr);
    auto alignment =
        alignment_value < 0 ? std::nullopt : qel::Alignment::from_u64(static_cast<std::uint64_t>(alignment_value));
    if (!alignment) return raise(PyExc_ValueError, "Unsupported dtype: invalid alignment {}", alignment_value);

    PyArray_ArrayDescr* subarray = PyDataType_SUBARRAY(descr);
    PyArray_Descr* base = subarray != nullptr ? subarray->base : descr;
    if (PyDataType_HASFIELDS(base)) {
        return struct_from_numpy(base, shape, static_cast<std::uint16_t>(itemsize), *alignment, depth + 1, fields_met);
    }
    ScalarKind kind = QELPY_TRY(scalar_kind_from_numpy(base));
    qel::Dtype out = qel::Dtype::scalar(kind);
    if (shape.empty()) return out;
    if (auto shaped = out.set_shape(shape); !shaped) {
        return raise(PyExc_ValueError, "Unsupported dtype shape: {}", shaped.error().message());
    }
    return out;
}

}  // namespace

PyResult<qel::Dtype> dtype_from_numpy(PyArray_Descr* descr) {
    QELPY_TRY(util::numpy_api());
    std::size_t fields_met = 0;
    return from_numpy_at(descr, 0, fields_met);
}

PyResult<void> check_numpy_bounds(PyArray_Descr* descr) {
    switch (util::walk_elements(descr, [](PyArray_Descr*) { return true; })) {
        case util::ElementWalk::TooDeep:
            return raise(PyExc_ValueError, "Unsupported struct dtype: {}", qel::dtype::struct_too_deep().message());
        case util::ElementWalk::TooManyFields:
            return raise(PyExc_ValueError, "Unsupported struct dtype: {}",
                         qel::dtype::struct_too_many_fields().message());
        case util::ElementWalk::Whole:
        case util::ElementWalk::Stopped:
            return {};
    }
    return {};
}

PyResult<Descr> dtype_to_numpy(const qel::Dtype& dtype) {
    QELPY_TRY(util::numpy_api());
    // The descriptor of a plain scalar kind is made once per kind. Read and written with the interpreter lock
    // held; each cell keeps a strong reference for the life of the process.
    static std::array<PyArray_Descr*, qel::dtype::SCALAR_KIND_COUNT> plain_cells{};
    // The cell of the dtype's kind; none (the count) for any other dtype.
    std::size_t cell = plain_cells.size();
    if (dtype.is_plain_scalar()) {
        cell = static_cast<std::size_t>(*dtype.scalar_kind());
        if (PyArray_Descr* cached = plain_cells[cell]) [[likely]]
            return Descr::borrow(cached);
    }
    Descr element;
    if (auto kind = dtype.scalar_kind()) {
        element = Descr::steal(PyArray_DescrFromType(type_number(*kind)));
        if (!element) return util::fetch_err();
    } else {
        element = QELPY_TRY(struct_to_numpy(dtype));
    }

    util::Object shape = QELPY_TRY(checked(PyTuple_New(static_cast<Py_ssize_t>(dtype.shape().size()))));
    for (std::size_t i = 0; i < dtype.shape().size(); ++i) {
        PyObject* extent = PyLong_FromUnsignedLong(dtype.shape()[i]);
        if (extent == nullptr) return util::fetch_err();
        PyTuple_SET_ITEM(shape.get(), static_cast<Py_ssize_t>(i), extent);
    }
    util::Object pair = QELPY_TRY(checked(PyTuple_Pack(2, element.object(), shape.get())));
    Descr out = QELPY_TRY(descr_converter(pair.get()));

    const npy_intp itemsize = PyDataType_ELSIZE(out.get());
    const npy_intp alignment = PyDataType_ALIGNMENT(out.get());
    if (itemsize != dtype.itemsize() || alignment != dtype.alignment().get()) {
        return raise(PyExc_ValueError, "numpy dtype itemsize or alignment mismatch: ({}, {}) != ({}, {})", itemsize,
                     alignment, dtype.itemsize(), dtype.alignment().get());
    }
    if (cell < plain_cells.size() && plain_cells[cell] == nullptr)
        plain_cells[cell] = Descr::borrow(out.get()).release();
    return out;
}

PyResult<Descr> numpy_descr_from_any(PyObject* value) {
    if (value == Py_None) return raise(PyExc_TypeError, "dtype must be a dtype-like object, not None");
    QELPY_TRY(util::numpy_api());
    return descr_converter(value);
}

}  // namespace qelpy::dtype
