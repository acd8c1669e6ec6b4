// The basic index grammar.
#include "src/ops/shape_ops/parse_basic_index.hpp"

#include <string>

#include <fmt/format.h>

namespace qelpy::ops::shape_ops {

namespace {

using util::checked;
using util::fetch_err;
using util::raise;

// Wide enough for any extent (at most 2^63 - 1) plus or minus any i64 index.
using Wide = __int128;

PyErr too_many_indices(std::size_t ndim, std::size_t given) {
    return PyErr::format(PyExc_IndexError, "too many indices for array: array is {}-dimensional, but {} were indexed",
                         ndim, given);
}

PyErr not_an_index() {
    return PyErr::format(PyExc_TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices");
}

PyErr two_ellipses() { return PyErr::format(PyExc_IndexError, "an index can only have a single ellipsis ('...')"); }

PyResult<RawIdxItem> classify(PyObject* item) {
    if (item == Py_Ellipsis) return RawIdxItem{};
    if (Py_IS_TYPE(item, &PySlice_Type)) return RawIdxItem::of_slice(item);
    // NumPy reads a boolean as a mask, not as 0 or 1; masks are not indices here.
    if (PyBool_Check(item)) return std::unexpected(not_an_index());
    // Any object the integer protocol accepts; every failure (a float, a list, None) is reported as the same
    // index error. An integer beyond 64 bits is an index, out of bounds of every extent.
    PyObject* index = PyNumber_Index(item);
    long long value = -1;
    int overflow = 0;
    if (index != nullptr) {
        value = PyLong_AsLongLongAndOverflow(index, &overflow);
        Py_DECREF(index);
    }
    if (index == nullptr || (value == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::unexpected(not_an_index());
    }
    if (overflow != 0) return RawIdxItem::of_wide_int(item);
    return RawIdxItem::of_int(static_cast<std::int64_t>(value));
}

// The decimal text of an integer object (anything with `__index__`), for a message that names it. Past the
// interpreter's limit on decimal digits it is given in hexadecimal.
PyResult<std::string> int_text(PyObject* object) {
    Object index = QELPY_TRY(checked(PyNumber_Index(object)));
    PyObject* text = PyObject_Str(index.get());
    if (text == nullptr) {
        PyErr_Clear();
        text = PyNumber_ToBase(index.get(), 16);
    }
    Object owned = QELPY_TRY(checked(text));
    const char* utf8 = PyUnicode_AsUTF8(owned.get());
    if (utf8 == nullptr) return fetch_err();
    return std::string(utf8);
}

// A slice's start or stop: absent (None), or its integer. One beyond 64 bits is held as +-2^64, past every
// extent, and named in messages by its object.
struct Bound {
    bool given = false;
    bool fits = true;
    Wide value = 0;
    PyObject* object = nullptr;

    PyResult<std::string> text() const {
        if (fits) return fmt::format("{}", static_cast<std::int64_t>(value));
        return int_text(object);
    }
};

PyResult<Bound> slice_bound(PyObject* object) {
    if (object == Py_None) return Bound{};
    int overflow = 0;
    long long value;
    if (PyLong_CheckExact(object)) {
        // The common case, without a new reference.
        value = PyLong_AsLongLongAndOverflow(object, &overflow);
    } else {
        if (!PyIndex_Check(object)) {
            return raise(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
        }
        Object index = QELPY_TRY(checked(PyNumber_Index(object)));
        value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    }
    if (value == -1 && PyErr_Occurred()) return fetch_err();
    if (overflow == 0) return Bound{true, true, Wide(value), object};
    constexpr Wide beyond = Wide(1) << 64;
    return Bound{true, false, overflow > 0 ? beyond : -beyond, object};
}

// A slice's items, read as the interpreter reads them (the step first), without clamping them to its index
// range: bounds are checked against the extent exactly.
struct SliceBounds {
    Bound start;
    Bound stop;
};

PyResult<SliceBounds> unpack_slice(PyObject* slice) {
    auto* s = reinterpret_cast<PySliceObject*>(slice);
    const Bound step = QELPY_TRY(slice_bound(s->step));
    if (step.given && step.value == 0) return raise(PyExc_ValueError, "slice step cannot be zero");
    SliceBounds bounds{QELPY_TRY(slice_bound(s->start)), QELPY_TRY(slice_bound(s->stop))};
    if (step.given && step.value != 1) return raise(PyExc_ValueError, "slice step must be 1");
    return bounds;
}

}  // namespace

PyResult<RawIdxItems> collect_index_items(PyObject* index, std::size_t ndim) {
    RawIdxItems items;
    if (index == nullptr) return items;
    if (PyTuple_Check(index)) {
        const auto count = static_cast<std::size_t>(PyTuple_GET_SIZE(index));
        if (count > qel::NDIM_MAX) {
            // An ellipsis indexes no dimension of its own: past the most dimensions an array has, the items are
            // refused as the parse refuses a shorter index's, before any is looked at.
            std::size_t ellipses = 0;
            for (std::size_t i = 0; i < count; ++i)
                ellipses += PyTuple_GET_ITEM(index, static_cast<Py_ssize_t>(i)) == Py_Ellipsis ? 1 : 0;
            if (ellipses > 1) return std::unexpected(two_ellipses());
            if (count - ellipses > qel::NDIM_MAX) return std::unexpected(too_many_indices(ndim, count - ellipses));
        }
        for (std::size_t i = 0; i < count; ++i) {
            items.push(QELPY_TRY(classify(PyTuple_GET_ITEM(index, static_cast<Py_ssize_t>(i)))));
        }
        return items;
    }
    items.push(QELPY_TRY(classify(index)));
    return items;
}

PyResult<BasicIndex> parse_basic_index(std::span<const RawIdxItem> items, std::span<const std::uint64_t> shape) {
    const std::size_t ndim = shape.size();
    std::size_t ellipses = 0;
    for (const RawIdxItem& item : items) ellipses += item.kind == RawIdxItem::Kind::Ellipsis ? 1 : 0;
    if (ellipses > 1) return std::unexpected(two_ellipses());
    const std::size_t n = items.size() - ellipses;
    if (n > ndim) return std::unexpected(too_many_indices(ndim, n));

    BasicIndex out;
    std::size_t d = 0;
    auto select = [&](std::uint64_t start, std::uint64_t end, bool removed) {
        out.ranges.push(qel::Range{start, end});
        out.removed.push(removed);
        ++d;
    };
    for (const RawIdxItem& item : items) {
        switch (item.kind) {
            case RawIdxItem::Kind::Int: {
                const Wide extent = shape[d];
                const Wide position = item.value < 0 ? item.value + extent : Wide(item.value);
                if (position < 0 || position >= extent) {
                    return raise(PyExc_IndexError, "index {} is out of bounds for dim {} with size {}", item.value, d,
                                 shape[d]);
                }
                const auto p = static_cast<std::uint64_t>(position);
                select(p, p + 1, true);
                break;
            }
            case RawIdxItem::Kind::WideInt:
                // No extent reaches 2^63.
                return raise(PyExc_IndexError, "index {} is out of bounds for dim {} with size {}",
                             QELPY_TRY(int_text(item.object)), d, shape[d]);
            case RawIdxItem::Kind::Slice: {
                const auto [start, stop] = QELPY_TRY(unpack_slice(item.object));
                const Wide extent = shape[d];
                // An omitted start stands for 0, an omitted stop for the extent.
                const Wide s = !start.given ? 0 : start.value < 0 ? start.value + extent : start.value;
                const Wide stop_value = stop.given ? stop.value : extent;
                const Wide t = stop_value < 0 ? stop_value + extent : stop_value;
                // A start equal to the extent is an empty selection, as in Python and NumPy.
                if (s < 0 || s > extent) {
                    return raise(PyExc_IndexError, "slice start {} is out of bounds for dim {} with size {}",
                                 QELPY_TRY(start.text()), d, shape[d]);
                }
                if (t < 0 || t > extent) {
                    return raise(PyExc_IndexError, "slice stop {} is out of bounds for dim {} with size {}",
                                 QELPY_TRY(stop.text()), d, shape[d]);
                }
                // Both given here (an omitted one cannot cross the other), and inside the dim.
                if (t < s) {
                    return raise(PyExc_IndexError, "slice start {} must be <= stop {} for dim {}",
                                 QELPY_TRY(start.text()), QELPY_TRY(stop.text()), d);
                }
                select(static_cast<std::uint64_t>(s), static_cast<std::uint64_t>(t), false);
                break;
            }
            case RawIdxItem::Kind::Ellipsis:
                for (std::size_t k = n; k < ndim; ++k) select(0, shape[d], false);
                break;
        }
    }
    while (d < ndim) select(0, shape[d], false);
    return out;
}

}  // namespace qelpy::ops::shape_ops
