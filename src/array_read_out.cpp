// Read-out of `Array` objects into NumPy arrays: `numpy`, `__getitem__`, `item` and `plain`.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "qel/src/array.hpp"
#include "qel/src/checks.hpp"
#include "qel/src/storage/buf.hpp"
#include "qel/src/storage/info.hpp"
#include "src/array.hpp"
#include "src/dtype.hpp"
#include "src/ops/common/operand.hpp"
#include "src/ops/shape_ops/parse_basic_index.hpp"
#include "src/util/convert.hpp"
#include "src/util/interrupt.hpp"
#include "src/util/numpy.hpp"
#include "src/util/row.hpp"
#include "src/util/shares_memory.hpp"

namespace qelpy::array {

namespace {

using qel::storage::buf::StridedBuf;
using qel::storage::buf::Strides;
using util::checked;
using util::fetch_err;
using util::raise;

// Reads of at most this many bytes keep the interpreter lock when they are little work (ReadReach::light_nodes):
// releasing it costs more.
constexpr std::uint64_t SMALL_READ_BYTES = 4096;

Array* as_array(PyObject* self) { return reinterpret_cast<Array*>(self); }
PyArrayObject* as_ndarray(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

std::string str_of(PyObject* obj) {
    Object text = Object::steal(PyObject_Str(obj));
    const char* utf8 = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (utf8 == nullptr) {
        PyErr_Clear();
        return "?";
    }
    return utf8;
}

// Reads the box through the node into the destination: in one read when the node is a leaf over memory
// (one pass over it is cheapest) or the box is no larger than the node's smallest read; otherwise region by
// region, so that a compact or lazy node never stages more than one region of the box.
qel::Result<void> to_ndarray_impl(const Handle& source, std::span<const qel::Range> ranges,
                                  qel::storage::ReadContext& ctx, StridedBuf& out) {
    const qel::storage::any::AnyMeta& meta = source.meta();
    // Only picks the way: the box is checked before anything is read, on either way.
    std::uint64_t elements = 1;
    for (const qel::Range& r : ranges) elements *= r.len();
    const std::uint64_t itemsize = std::max<std::uint16_t>(meta.dtype.itemsize(), 1);
    const std::uint64_t single_read_elements = std::max<std::uint64_t>(meta.spec.read_size().min / itemsize, 1);
    // Whatever the read returns (a view of `out`) is dropped here.
    if ((meta.spec.tag() & qel::storage::params::SPEC_TAG_LEAF) != 0 || elements <= single_read_elements) {
        QEL_TRY(qel::error::check_get_range(ranges, meta.shape.extents()));
        QEL_TRY(qel::storage::buf::check_out_buf(&out, meta.shape.extents()));
        // One read of the whole box: a block it takes a piece of is not kept for another. A read whose every path
        // ends at memory has no blocks to keep.
        if (meta.reach.memory_only) {
            QEL_TRY(source.read_data(ranges, ctx, &out));
            return {};
        }
        const qel::storage::ReadContext::ReadScope read(ctx);
        const qel::storage::ReadContext::BoxScope box(ctx, source.read_target(), ranges);
        QEL_TRY(source.read_data(ranges, ctx, &out));
    } else {
        // Makes the same checks first.
        QEL_TRY(qel::array::to_ndarray_buf_slow_dyn(source, ranges, ctx, &out));
    }
    return {};
}

// The outcome of a read that may run without the interpreter lock: Python errors are made afterwards.
using ReadOutcome = qel::Result<std::variant<std::monostate, CachePoisoned>>;

ReadOutcome read_with_context(Array* self, std::span<const qel::Range> ranges, StridedBuf& out) {
    auto guard = read_ctx(self);
    if (!guard) return CachePoisoned{};
    qel::Result<void> done = to_ndarray_impl(self->handle(), ranges, guard->get(), out);
    if (!done) return std::unexpected(std::move(done).error());
    return std::monostate{};
}

// The destination's byte strides, one per source dimension, from the innermost outwards: a kept dimension
// takes the NumPy stride of its output dimension; a dropped one (and a kept one of extent 1 whose NumPy
// stride is negative) takes the next inner dimension's stride times its length.
Strides destination_strides(PyArrayObject* dest, const ops::shape_ops::BasicIndex& index, std::uint16_t itemsize) {
    const std::size_t ndim = index.ranges.size();
    std::array<std::ptrdiff_t, qel::NDIM_MAX> strides{};
    // The output dimensions lead; a sub-array dtype's own dimensions may follow them.
    int k = -1;
    for (bool removed : index.removed) k += removed ? 0 : 1;
    for (std::size_t i = ndim; i-- > 0;) {
        const std::ptrdiff_t fallback =
            i + 1 == ndim ? itemsize : strides[i + 1] * static_cast<std::ptrdiff_t>(index.ranges[i + 1].len());
        if (index.removed[i]) {
            strides[i] = fallback;
        } else {
            const auto s = static_cast<std::ptrdiff_t>(PyArray_STRIDE(dest, k--));
            strides[i] = s < 0 ? fallback : s;
        }
    }
    return Strides(std::span<const std::ptrdiff_t>(strides.data(), ndim));
}

// The checks of a caller's `out` against the output shape and the array's dtype, before anything is read.
PyResult<void> check_out(PyArrayObject* out, PyObject* dtype_object, std::span<const std::uint64_t> out_shape,
                         qel::Alignment alignment) {
    auto* expected = reinterpret_cast<PyArray_Descr*>(dtype_object);
    if (!PyArray_EquivTypes(PyArray_DESCR(out), expected)) {
        // NumPy's text of a dtype that shares sub-dtypes grows with every use of them: one past the field bound
        // is refused as on every entry, before it is described.
        QELPY_TRY(dtype::check_numpy_bounds(PyArray_DESCR(out)));
        return raise(PyExc_ValueError, "out has dtype {}, expected {}",
                     qel::dtype::message_text(str_of(reinterpret_cast<PyObject*>(PyArray_DESCR(out)))),
                     qel::dtype::message_text(str_of(dtype_object)));
    }
    const int ndim = PyArray_NDIM(out);
    bool same_shape = static_cast<std::size_t>(ndim) == out_shape.size();
    for (int d = 0; same_shape && d < ndim; ++d) {
        same_shape = static_cast<std::uint64_t>(PyArray_DIM(out, d)) == out_shape[static_cast<std::size_t>(d)];
    }
    if (!same_shape) {
        std::vector<npy_intp> extents(PyArray_DIMS(out), PyArray_DIMS(out) + ndim);
        return raise(PyExc_ValueError, "out has shape [{}], expected [{}]", fmt::join(extents, ", "),
                     fmt::join(out_shape, ", "));
    }
    if (!PyArray_ISWRITEABLE(out)) return raise(PyExc_ValueError, "out is not writeable");
    for (std::uint64_t extent : out_shape) {
        if (extent == 0) return {};
    }
    const std::uint16_t align = alignment.get();
    if (reinterpret_cast<std::uintptr_t>(PyArray_DATA(out)) % align != 0) {
        return raise(PyExc_ValueError, "out array is not aligned to {} bytes", align);
    }
    for (int d = 0; d < ndim; ++d) {
        if (PyArray_DIM(out, d) < 2) continue;
        const npy_intp stride = PyArray_STRIDE(out, d);
        if (stride < 0) {
            return raise(PyExc_ValueError, "out array has a negative stride {} on dim {}, unsupported", stride, d);
        }
        if (stride == 0) {
            return raise(PyExc_ValueError, "out has a zero stride on dim {}, broadcast views cannot be written into",
                         d);
        }
        if (stride % align != 0) {
            return raise(PyExc_ValueError,
                         "out has stride {} on dim {}, which is not a multiple of the dtype alignment {}", stride, d,
                         align);
        }
    }
    return {};
}

// The memory order of a new destination: the node's layout order without the dropped dimensions, each
// remaining one renumbered to its output position.
qel::ArrayVec<std::uint8_t, qel::NDIM_MAX> output_order(const Handle& source, const ops::shape_ops::BasicIndex& index) {
    std::array<std::uint8_t, qel::NDIM_MAX> position{};
    std::uint8_t kept = 0;
    for (std::size_t d = 0; d < index.ranges.size(); ++d) {
        position[d] = kept;
        kept += index.removed[d] ? 0 : 1;
    }
    qel::ArrayVec<std::uint8_t, qel::NDIM_MAX> order;
    for (std::uint8_t d : source.meta().spec.dynamic().layout_order) {
        if (d < index.ranges.size() && !index.removed[d]) order.push(position[d]);
    }
    return order;
}

// Reads the selected box into `dest` (a NumPy array of the output shape and the array's dtype).
PyResult<void> read_into(Array* self, PyArrayObject* dest, const ops::shape_ops::BasicIndex& index) {
    const qel::storage::any::AnyMeta& meta = self->handle().meta();
    const std::uint16_t itemsize = meta.dtype.itemsize();
    Strides strides = destination_strides(dest, index, itemsize);
    std::uint64_t elements = 1;
    std::size_t len = itemsize;
    for (std::size_t d = 0; d < index.ranges.size(); ++d) {
        const std::uint64_t n = index.ranges[d].len();
        elements *= n;
        len += static_cast<std::size_t>(n - 1) * static_cast<std::size_t>(strides[d]);
    }
    if (elements == 0) return {};
    StridedBuf out = StridedBuf::writable(PyArray_DATA(dest), len, strides);

    // Little work: the work grows with the box alone, within a few nodes every path ending at memory (a plain or
    // scalar leaf, or a view adding or dropping dimensions of one) and no node on the way decoding blocks, keeping
    // costly results or reshaping (a reshaped box may span far more of its input than it holds).
    const bool small = elements * itemsize <= SMALL_READ_BYTES && meta.reach.light_nodes != 0;
    auto reading = [&] { return read_with_context(self, index.ranges, out); };
    bool poisoned;
    if (small) {
        ReadOutcome outcome = reading();
        if (!outcome) return std::unexpected(util::from_core_error(outcome.error()));
        poisoned = std::holds_alternative<CachePoisoned>(*outcome);
    } else {
        poisoned = std::holds_alternative<CachePoisoned>(QELPY_TRY(util::run_released(reading)));
    }
    if (poisoned) return std::unexpected(cache_lock_error());
    return {};
}

}  // namespace

// The one body of `numpy`, `__getitem__`, `item` and `plain`. `index` null means no index; `out` null means
// a new destination.
PyResult<Object> read_numpy(Array* self, PyObject* index, PyObject* out) {
    QELPY_TRY(util::numpy_api());
    const qel::storage::any::AnyMeta& meta = self->handle().meta();
    const std::span<const std::uint64_t> shape = meta.shape.extents();
    ops::shape_ops::BasicIndex selection;
    if (index == nullptr) {
        // No index selects every element.
        for (std::uint64_t extent : shape) {
            selection.ranges.push(qel::Range{0, extent});
            selection.removed.push(false);
        }
    } else {
        ops::shape_ops::RawIdxItems items = QELPY_TRY(ops::shape_ops::collect_index_items(index, shape.size()));
        selection = QELPY_TRY(ops::shape_ops::parse_basic_index(items, shape));
    }
    qel::ArrayVec<std::uint64_t, qel::NDIM_MAX> out_shape;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        if (!selection.removed[d]) out_shape.push(selection.ranges[d].len());
    }

    Object dtype_object = QELPY_TRY(self->numpy_dtype());
    if (out == nullptr) {
        auto descr = util::Descr::borrow(reinterpret_cast<PyArray_Descr*>(dtype_object.get()));
        Object dest =
            QELPY_TRY(util::numpy_empty_ordered(std::move(descr), out_shape, output_order(self->handle(), selection)));
        QELPY_TRY(read_into(self, as_ndarray(dest.get()), selection));
        return dest;
    }
    QELPY_TRY(check_out(as_ndarray(out), dtype_object.get(), out_shape, meta.dtype.alignment()));
    // An `out` that shares memory with an input of the graph would be written while it is read: the values
    // go through a temporary then.
    if (util::graph_may_share_memory(self->handle(), as_ndarray(out))) {
        auto descr = util::Descr::borrow(reinterpret_cast<PyArray_Descr*>(dtype_object.get()));
        Object temporary =
            QELPY_TRY(util::numpy_empty_ordered(std::move(descr), out_shape, output_order(self->handle(), selection)));
        QELPY_TRY(read_into(self, as_ndarray(temporary.get()), selection));
        if (PyArray_CopyInto(as_ndarray(out), as_ndarray(temporary.get())) < 0) return fetch_err();
        return Object::borrow(out);
    }
    QELPY_TRY(read_into(self, as_ndarray(out), selection));
    return Object::borrow(out);
}

namespace {

// Methods alone: the first parameter of each row stands for `self`.
constexpr util::Parameter NUMPY_PARAMETERS[] = {{"self"}, {"index", "None"}, {"out", "None", true}};
constexpr util::Parameter ITEM_PARAMETERS[] = {{"self"}};
constexpr util::Parameter PLAIN_PARAMETERS[] = {{"self"}, {"index", "None"}};
constexpr util::Parameter ARRAY_PARAMETERS[] = {{"self"}, {"dtype", "None"}, {"copy", "None"}};

PyResult<PyObject*> extract_out(PyObject* out) {
    if (out == nullptr || out == Py_None) return nullptr;
    QELPY_TRY(util::numpy_api());
    if (!PyArray_Check(out))
        return std::unexpected(util::with_parameter_note(util::not_an_instance(out, "ndarray"), "out"));
    return out;
}

PyResult<Object> method_numpy(util::Slots slots) {
    PyObject* out_array = QELPY_TRY(extract_out(slots[2]));
    return read_numpy(as_array(slots[0]), util::optional_object(slots[1]), out_array);
}

PyResult<Object> method_item(util::Slots slots) {
    Array* self = as_array(slots[0]);
    const std::size_t ndim = self->handle().meta().shape.size();
    if (ndim != 0) {
        return raise(PyExc_ValueError, "item() requires a zero-dimensional array, got an array with ndim {}", ndim);
    }
    Object value = QELPY_TRY(read_numpy(self, nullptr, nullptr));
    return checked(PyObject_CallMethod(value.get(), "item", nullptr));
}

PyResult<Object> method_plain(util::Slots slots) {
    Object value = QELPY_TRY(read_numpy(as_array(slots[0]), util::optional_object(slots[1]), nullptr));
    using ops::common::operand::Operand;
    Operand operand = QELPY_TRY(Operand::from_any_with_params(value.get(), qel::storage::params::ArrayParams(), false));
    return new_array(QELPY_TRY(std::move(operand).into_array()));
}

// NumPy's conversion protocol (`np.asarray(a)`, `np.array(a)`, an `Array` inside `np.concatenate`): the values
// as `numpy()` reads them. A read always makes a new array, so a request for no copy cannot be honoured.
PyResult<Object> method_array(util::Slots slots) {
    PyObject* dtype = slots[1];
    PyObject* copy = slots[2];
    if (copy != nullptr && copy != Py_None) {
        const int wanted = PyObject_IsTrue(copy);
        if (wanted < 0) return fetch_err();
        if (wanted == 0) return raise(PyExc_ValueError, "a qel.Array is always copied when converted to a NumPy array");
    }
    Object value = QELPY_TRY(read_numpy(as_array(slots[0]), nullptr, nullptr));
    if (util::optional_object(dtype) == nullptr) return value;
    return checked(PyObject_CallMethod(value.get(), "astype", "O", dtype));
}

constexpr util::Row ROWS[] = {
    {.parameters = NUMPY_PARAMETERS,
     .doc = "Decodes the array, or the region selected by `index`, into a NumPy array.\n\n"
            "`index` takes integers, slices with step 1, one `...` and tuples of these, as `a[index]`\n"
            "does. The result is a new NumPy array in the array's natural memory order, or `out`\n"
            "itself when given: a writeable NumPy array of the result's shape and dtype.\n"
            "The GIL is released while the data is decoded.",
     .body = method_numpy,
     .method = "numpy"},
    {.parameters = ITEM_PARAMETERS,
     .doc = "Returns the element of a zero-dimensional array as a Python scalar.",
     .body = method_item,
     .method = "item"},
    {.parameters = PLAIN_PARAMETERS,
     .doc = "Decodes the array, or the region selected by `index`, into plain uncompressed memory\n"
            "and returns it as a new `Array`.",
     .body = method_plain,
     .method = "plain"},
    {.parameters = ARRAY_PARAMETERS,
     .doc = "Decodes the whole array into a new NumPy array, as `numpy()` does.\n\n"
            "NumPy calls it for `np.asarray(a)` and `np.array(a)`. With `dtype` the values are\n"
            "converted with NumPy's `astype`. `copy=False` raises `ValueError`: the result is\n"
            "always a new array.",
     .body = method_array,
     .method = "__array__"},
};

}  // namespace

std::span<PyMethodDef> read_out_methods() { return util::method_defs<ROWS>(); }

PyObject* array_subscript(PyObject* self, PyObject* key) {
    return util::py_entry([&] { return read_numpy(as_array(self), key, nullptr); });
}

}  // namespace qelpy::array
