// The basic index grammar.
#include "src/ops/shape_ops/parse_basic_index.hpp"

namespace qelpy::ops::shape_ops {

namespace {

using util::raise;

// Extents beyond the signed range cannot come from NumPy; broadcast views could in principle make them,
// so the arithmetic below is done wide enough for any u64 extent and any i64 index.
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
    // Any object the integer protocol accepts; every failure (a float, a list, None, an integer beyond 64
    // bits) is reported as the same index error.
    PyObject* index = PyNumber_Index(item);
    long long value = -1;
    if (index != nullptr) {
        value = PyLong_AsLongLong(index);
        Py_DECREF(index);
    }
    if (index == nullptr || (value == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::unexpected(not_an_index());
    }
    return RawIdxItem::of_int(static_cast<std::int64_t>(value));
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
            case RawIdxItem::Kind::Slice: {
                Py_ssize_t start = 0;
                Py_ssize_t stop = 0;
                Py_ssize_t step = 0;
                if (PySlice_Unpack(item.slice, &start, &stop, &step) < 0) return util::fetch_err();
                if (step != 1) return raise(PyExc_ValueError, "slice step must be 1");
                const Wide extent = shape[d];
                // An omitted (or clamped) stop stands for the extent.
                const Wide stop_value = stop == PY_SSIZE_T_MAX ? extent : Wide(stop);
                const Wide s = start < 0 ? start + extent : Wide(start);
                const Wide t = stop_value < 0 ? stop_value + extent : stop_value;
                // A start equal to the extent is an empty selection, as in Python and NumPy.
                if (s < 0 || s > extent) {
                    return raise(PyExc_IndexError, "slice start {} is out of bounds for dim {} with size {}", start, d,
                                 shape[d]);
                }
                if (t < 0 || t > extent) {
                    return raise(PyExc_IndexError, "slice stop {} is out of bounds for dim {} with size {}",
                                 static_cast<std::int64_t>(stop_value), d, shape[d]);
                }
                if (t < s) {
                    return raise(PyExc_IndexError, "slice start {} must be <= stop {} for dim {}", start,
                                 static_cast<std::int64_t>(stop_value), d);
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
