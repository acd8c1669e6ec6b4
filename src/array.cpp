// The Python class `Array` and the `params` dictionary.
#include "src/array.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qel/src/storage/info.hpp"
#include "qel/src/util/per_thread.hpp"
#include "src/archive.hpp"
#include "src/array_doc.hpp"
#include "src/dtype.hpp"
#include "src/ops.hpp"
#include "src/ops/bitwise.hpp"
#include "src/ops/cmp.hpp"
#include "src/ops/complex.hpp"
#include "src/ops/logical1.hpp"
#include "src/ops/op1.hpp"
#include "src/ops/op2.hpp"
#include "src/ops/reduction.hpp"
#include "src/ops/shape_ops.hpp"
#include "src/util/convert.hpp"
#include "src/util/dims.hpp"

namespace qelpy::array {

namespace {

// One empty read context per thread, kept from a freed array for the next array the thread reads: most
// arrays are read once, and making a context for each costs an allocation and its release.
struct SpareContext {
    std::unique_ptr<qel::storage::ReadContext> ctx;
};

using qel::storage::params::ArrayParams;
using util::checked;
using util::fetch_err;
using util::Object;
using util::raise;

// ---------------------------------------------------------------------------------------------------------
// The `params` dictionary

// A list value of the dictionary: a `collections.abc.Sequence` (a list, a tuple, a range), never a `str`.
PyResult<std::vector<Object>> params_sequence(PyObject* obj) {
    if (PyUnicode_Check(obj)) return raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (!PyList_Check(obj) && !PyTuple_Check(obj)) {
        Object abc = QELPY_TRY(checked(PyImport_ImportModule("collections.abc")));
        Object sequence = QELPY_TRY(checked(PyObject_GetAttrString(abc.get(), "Sequence")));
        int is = PyObject_IsInstance(obj, sequence.get());
        if (is < 0) return fetch_err();
        if (is == 0) return std::unexpected(util::not_an_instance(obj, "Sequence"));
    }
    Object iterator = QELPY_TRY(checked(PyObject_GetIter(obj)));
    std::vector<Object> items;
    while (PyObject* item = PyIter_Next(iterator.get())) items.push_back(Object::steal(item));
    if (PyErr_Occurred()) return fetch_err();
    return items;
}

PyResult<std::uint32_t> extract_u32(PyObject* obj) {
    std::uint64_t value = QELPY_TRY(util::extract_u64(obj));
    if (value > std::numeric_limits<std::uint32_t>::max()) {
        return raise(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
    }
    return static_cast<std::uint32_t>(value);
}

template <class T, class F>
PyResult<std::vector<T>> params_list(PyObject* obj, F&& convert_item) {
    std::vector<Object> items = QELPY_TRY(params_sequence(obj));
    std::vector<T> out;
    out.reserve(items.size());
    for (const Object& item : items) out.push_back(QELPY_TRY(convert_item(item.get())));
    return out;
}

// The values of the dictionary after the type checks, before any value check.
struct RawParams {
    std::optional<std::vector<std::uint32_t>> block_shape;
    std::optional<std::vector<bool>> block_shape_fixed_dims;
    std::optional<std::uint64_t> block_size;
    std::optional<util::ItemOrTuple<std::uint64_t>> read_size;
    std::optional<std::string> codec;
    std::optional<std::int32_t> compression_level;
    std::optional<std::vector<std::string>> filters;
};

// Takes `key` out of the map; a present value that is not None is converted, and a conversion failure
// becomes "{key} must be of type {type_name}: {the failure's type name and message}".
template <class T, class F>
PyResult<void> take_key(std::map<std::string, Object>& entries, std::string_view key, std::string_view type_name,
                        std::optional<T>& slot, F&& convert) {
    auto it = entries.find(std::string(key));
    if (it == entries.end()) return {};
    Object value = std::move(it->second);
    entries.erase(it);
    if (value.get() == Py_None) return {};
    PyResult<T> converted = convert(value.get());
    if (!converted) {
        return raise(PyExc_TypeError, "{} must be of type {}: {}", key, type_name, converted.error().failure_text());
    }
    slot = std::move(converted).value();
    return {};
}

// The keys take_params takes, in its order.
constexpr std::string_view PARAMS_KEYS[] = {"block_shape", "block_shape_fixed_dims", "block_size", "read_size",
                                            "codec",       "compression_level",      "filters"};

// The length of the longest common subsequence of two names.
std::size_t common_subsequence(std::string_view a, std::string_view b) {
    std::vector<std::size_t> previous(b.size() + 1, 0);
    std::vector<std::size_t> current(b.size() + 1, 0);
    for (char x : a) {
        for (std::size_t j = 0; j < b.size(); ++j) {
            current[j + 1] = x == b[j] ? previous[j] + 1 : std::max(previous[j + 1], current[j]);
        }
        std::swap(previous, current);
    }
    return previous[b.size()];
}

// The key a misspelt one was meant to be, if one is near: the closest by the share of their characters the two have
// in common in order (much as difflib's ratio), among those that share at least 60%, or that the name abbreviates
// ("clevel": the key's first character, then the rest in order).
std::optional<std::string_view> near_key(std::string_view name) {
    std::optional<std::string_view> best;
    double best_ratio = 0;
    for (std::string_view key : PARAMS_KEYS) {
        const std::size_t common = common_subsequence(name, key);
        const double ratio = 2.0 * static_cast<double>(common) / static_cast<double>(name.size() + key.size());
        const bool abbreviates = name.size() >= 3 && common == name.size() && name[0] == key[0];
        if ((ratio >= 0.6 || abbreviates) && ratio > best_ratio) {
            best = key;
            best_ratio = ratio;
        }
    }
    return best;
}

// The note of unknown keys: the valid ones, and what each unknown one was likely meant to be.
std::string unknown_keys_note(std::span<const std::string_view> names) {
    std::string note = fmt::format("valid keys: {}", fmt::join(PARAMS_KEYS, ", "));
    std::vector<std::string> guesses;
    for (std::string_view name : names) {
        if (auto key = near_key(name)) {
            guesses.push_back(names.size() == 1 ? fmt::format("'{}'", *key) : fmt::format("'{}' for '{}'", *key, name));
        }
    }
    if (!guesses.empty()) note += fmt::format("; did you mean {}?", fmt::join(guesses, ", "));
    return note;
}

PyResult<RawParams> take_params(PyObject* dict) {
    // Ordered by the keys' bytes, so that leftover keys are reported sorted.
    std::map<std::string, Object> entries;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        std::string name = QELPY_TRY(util::FromPy<std::string>::extract(key));
        entries.emplace(std::move(name), Object::borrow(value));
    }

    RawParams raw;
    QELPY_TRY(take_key(entries, "block_shape", "Vec<u32>", raw.block_shape,
                       [](PyObject* obj) { return params_list<std::uint32_t>(obj, extract_u32); }));
    QELPY_TRY(take_key(entries, "block_shape_fixed_dims", "Vec<bool>", raw.block_shape_fixed_dims,
                       [](PyObject* obj) { return params_list<bool>(obj, util::FromPy<bool>::extract); }));
    QELPY_TRY(take_key(entries, "block_size", "u64", raw.block_size, util::extract_u64));
    QELPY_TRY(
        take_key(entries, "read_size", "ItemOrTuple<u64>", raw.read_size, util::ItemOrTuple<std::uint64_t>::extract));
    QELPY_TRY(take_key(entries, "codec", "String", raw.codec, util::FromPy<std::string>::extract));
    QELPY_TRY(take_key(entries, "compression_level", "i32", raw.compression_level, util::extract_i32));
    QELPY_TRY(take_key(entries, "filters", "Vec<String>", raw.filters, [](PyObject* obj) {
        return params_list<std::string>(obj, util::FromPy<std::string>::extract);
    }));

    if (!entries.empty()) {
        std::vector<std::string_view> names;
        for (const auto& entry : entries) names.push_back(entry.first);
        PyErr error = PyErr::format(PyExc_TypeError, "Unexpected array params kwargs: {}", fmt::join(names, ", "));
        error.add_note(unknown_keys_note(names));
        return std::unexpected(std::move(error));
    }
    return raw;
}

PyResult<qel::codec::filter::Filter> filter_from_name(std::string_view name) {
    using qel::codec::filter::Filter;
    constexpr std::string_view NAMES[] = {"byte-shuffle", "bit-shuffle"};
    constexpr Filter FILTERS[] = {Filter::ByteShuffle, Filter::BitShuffle};
    for (std::size_t k = 0; k < std::size(NAMES); ++k) {
        if (name == NAMES[k]) return FILTERS[k];
    }
    // The names taken go in a note, as for an unknown key: the message itself stays the bare refusal.
    PyErr error = PyErr::format(PyExc_ValueError, "Unsupported filter: {}", name);
    error.add_note(fmt::format("valid filters: {}", fmt::join(NAMES, ", ")));
    return std::unexpected(std::move(error));
}

// ---------------------------------------------------------------------------------------------------------
// The class

Array* as_array(PyObject* self) { return reinterpret_cast<Array*>(self); }

// The storage tree of the text form: adapters of one child are transparent, and at most 8 node names are
// written in all.
class StorageFormatter {
public:
    explicit StorageFormatter(std::string& out) : out_(out) {}

    void write(const qel::storage::ArrayStorage* node) {
        qel::storage::info::ArrayStorageInfo info = node->info();
        while (info.children.size() == 1 && is_adapter(*node, info.name)) {
            node = info.children[0];
            info = node->info();
        }
        out_ += info.name;
        ++written_;
        if (info.children.empty()) return;
        out_ += '<';
        if (written_ >= NAMES_MAX) {
            out_ += "...";
        } else {
            write(info.children[0]);
            for (std::size_t i = 1; i < info.children.size(); ++i) {
                out_ += ", ";
                if (written_ >= NAMES_MAX) {
                    out_ += "...";
                    break;
                }
                write(info.children[i]);
            }
        }
        out_ += '>';
    }

private:
    static constexpr std::size_t NAMES_MAX = 8;

    // The handle is recognised by its type: the `any` reduction's node is named "Any" too, and must show.
    static bool is_adapter(const qel::storage::ArrayStorage& node, std::string_view name) {
        if (name == "Any") return dynamic_cast<const qel::storage::any::ArrayStorageAny*>(&node) != nullptr;
        return name == "View" || name == "IntoDim" || name == "IntoType";
    }

    std::string& out_;
    std::size_t written_ = 0;
};

std::string text_form(const Array* self) {
    const qel::storage::any::AnyMeta& meta = self->handle().meta();
    std::string shape;
    for (std::size_t i = 0; i < meta.shape.size(); ++i) {
        if (i != 0) shape += ' ';
        shape += fmt::format("{},", meta.shape[i]);
    }
    std::string storage;
    StorageFormatter(storage).write(&self->handle());
    return fmt::format("Array(shape=({}), dtype={}, storage={})", shape, meta.dtype.to_string(), storage);
}

PyObject* array_repr(PyObject* self) {
    return util::py_entry([&]() -> PyResult<Object> {
        std::string text = text_form(as_array(self));
        return checked(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    });
}

int array_bool(PyObject*) {
    PyErr_SetString(
        PyExc_ValueError,
        "the truth value of a qel.Array is ambiguous; use .any() or .all(), and .item() to get a Python bool");
    return -1;
}

Py_ssize_t array_length(PyObject* self) {
    const qel::DimDyn& shape = as_array(self)->handle().meta().shape;
    if (shape.size() == 0) {
        PyErr_SetString(PyExc_ValueError, "zero-dimensional array has no length");
        return -1;
    }
    if (shape[0] > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
        PyErr_SetNone(PyExc_OverflowError);
        return -1;
    }
    return static_cast<Py_ssize_t>(shape[0]);
}

// A context that holds nothing but itself.
bool is_empty_context(const qel::storage::ReadContext& ctx) {
    return !ctx.has_dctx() && ctx.pool().shared_list().empty() && ctx.pool().aligned_lists().empty() &&
           ctx.pool().lent_count() == 0;
}

int array_traverse(PyObject*, visitproc, void*) { return 0; }
int array_clear(PyObject*) { return 0; }

void array_dealloc(PyObject* self) {
    PyObject_GC_UnTrack(self);
    Array* a = as_array(self);
    // An empty context (no pooled buffers, no decompression state) is kept for the thread's next fresh array.
    if (std::unique_ptr<qel::storage::ReadContext> ctx(a->cache.read_ctx.exchange(nullptr, std::memory_order_acquire));
        ctx) {
        std::unique_ptr<qel::storage::ReadContext>& spare = qel::util::per_thread<SpareContext>().ctx;
        if (!spare && is_empty_context(*ctx)) spare = std::move(ctx);
    }
    // The handle first: its last release frees the node graph (and with it any NumPy buffer it holds).
    std::destroy_at(&a->array);
    Py_CLEAR(a->cache.numpy_dtype);
    std::destroy_at(&a->cache);
    Py_TYPE(self)->tp_free(self);
}

PyObject* get_shape(PyObject* self, void*) {
    return util::py_entry([&]() -> PyResult<Object> {
        const qel::DimDyn& shape = as_array(self)->handle().meta().shape;
        Object tuple = QELPY_TRY(checked(PyTuple_New(static_cast<Py_ssize_t>(shape.size()))));
        for (std::size_t i = 0; i < shape.size(); ++i) {
            PyObject* extent = PyLong_FromUnsignedLongLong(shape[i]);
            if (extent == nullptr) return fetch_err();
            PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), extent);
        }
        return tuple;
    });
}

PyObject* get_ndim(PyObject* self, void*) { return PyLong_FromSize_t(as_array(self)->handle().meta().shape.size()); }

PyObject* get_size(PyObject* self, void*) {
    return util::py_entry([&]() -> PyResult<Object> {
        const qel::DimDyn& shape = as_array(self)->handle().meta().shape;
        std::uint64_t product = 1;
        bool overflow = false;
        for (std::uint64_t extent : shape) overflow = overflow || __builtin_mul_overflow(product, extent, &product);
        if (!overflow) return checked(PyLong_FromUnsignedLongLong(product));
        // Only lazy views (a broadcast to huge extents) get here: the count is given exactly.
        Object exact = QELPY_TRY(checked(PyLong_FromLong(1)));
        for (std::uint64_t extent : shape) {
            Object factor = QELPY_TRY(checked(PyLong_FromUnsignedLongLong(extent)));
            exact = QELPY_TRY(checked(PyNumber_Multiply(exact.get(), factor.get())));
        }
        return exact;
    });
}

PyObject* get_dtype(PyObject* self, void*) {
    return util::py_entry([&] { return as_array(self)->numpy_dtype(); });
}

PyGetSetDef ARRAY_PROPERTIES[] = {
    {"shape", get_shape, nullptr, "The shape of the array: a tuple of dim lengths.", nullptr},
    {"ndim", get_ndim, nullptr, "The number of dimensions (dims) of the array.", nullptr},
    {"size", get_size, nullptr, "The total number of elements in the array (the product of the dim lengths).", nullptr},
    {"dtype", get_dtype, nullptr, "The data type of the array elements, as a NumPy dtype object.", nullptr},
    {"T", ops::shape_ops::get_transpose, nullptr, ops::shape_ops::TRANSPOSE_DOC, nullptr},
    {"real", ops::complex::get_real, nullptr, ops::complex::REAL_DOC, nullptr},
    {"imag", ops::complex::get_imag, nullptr, ops::complex::IMAG_DOC, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each family of members adds its provider here.
constexpr MethodFamily METHOD_FAMILIES[] = {
    read_out_methods,        compact_methods,        archive::methods,        ops::op2::methods,
    ops::op1::methods,       ops::logical1::methods, ops::cmp::methods,       ops::bitwise::methods,
    ops::reduction::methods, ops::cast_methods,      ops::shape_ops::methods,
};

// ---------------------------------------------------------------------------------------------------------
// Operators: each reaches the body of its module function, with the operands in the expression's order.

using BinaryBody = PyResult<CoreArray> (*)(PyObject*, PyObject*);

// The interpreter calls a binary slot with the expression's left and right operands, whichever of them is the
// `Array`, so `3 - a` is subtract(3, a). A failure is raised, never turned into NotImplemented: an operand the
// body cannot convert must not send the interpreter to the other operand's slot.
template <BinaryBody BODY>
PyObject* binary_slot(PyObject* left, PyObject* right) {
    if (!is_array(left) && !is_array(right)) Py_RETURN_NOTIMPLEMENTED;
    return util::py_entry([&]() -> PyResult<Object> { return new_array(QELPY_TRY(BODY(left, right))); });
}

// `**` and the three-argument `pow`; a modulo is refused.
PyObject* power_slot(PyObject* left, PyObject* right, PyObject* modulo) {
    if (!is_array(left) && !is_array(right)) Py_RETURN_NOTIMPLEMENTED;
    return util::py_entry([&]() -> PyResult<Object> {
        if (modulo != Py_None) return raise(PyExc_NotImplementedError, "modulo argument to pow() is not supported");
        return new_array(QELPY_TRY(ops::op2::power(left, right)));
    });
}

// The bodies of the six comparisons by the interpreter's comparison code (Py_LT, Py_LE, Py_EQ, Py_NE, Py_GT,
// Py_GE).
constexpr BinaryBody COMPARISON_BODIES[6] = {ops::cmp::less,      ops::cmp::less_equal, ops::cmp::equal,
                                             ops::cmp::not_equal, ops::cmp::greater,    ops::cmp::greater_equal};
static_assert(Py_LT == 0 && Py_LE == 1 && Py_EQ == 2 && Py_NE == 3 && Py_GT == 4 && Py_GE == 5);

// The `Array` whose slot runs is always the first operand: for `3 < a` the interpreter calls a's slot with the
// exchanged code, so that is greater(a, 3). The result is an `Array` of bool, never a Python bool.
PyObject* array_richcompare(PyObject* self, PyObject* other, int op) {
    const BinaryBody body = op >= Py_LT && op <= Py_GE ? COMPARISON_BODIES[op] : nullptr;
    if (body == nullptr) Py_RETURN_NOTIMPLEMENTED;
    return util::py_entry([&]() -> PyResult<Object> { return new_array(QELPY_TRY(body(self, other))); });
}

// `-a` and `abs(a)`: the body of `negative` or `absolute` with the object.
template <PyResult<CoreArray> (*BODY)(PyObject*)>
PyObject* unary_slot(PyObject* self) {
    return util::py_entry([&]() -> PyResult<Object> { return new_array(QELPY_TRY(BODY(self))); });
}

// `+a`: the very object for a numeric element type; nothing is made. Bool, struct and other non-plain element
// types have no unary plus.
PyObject* array_positive(PyObject* self) {
    return util::py_entry([&]() -> PyResult<Object> {
        const qel::Dtype& dtype = as_array(self)->handle().meta().dtype;
        if (dtype.is_plain_scalar() && dtype.scalar_kind() != qel::ScalarKind::Bool) return Object::borrow(self);
        return raise(PyExc_RuntimeError, "Op positive does not support operands with dtypes [{}]", dtype.to_string());
    });
}

PyNumberMethods ARRAY_AS_NUMBER = [] {
    PyNumberMethods methods{};
    methods.nb_add = binary_slot<ops::op2::add>;
    methods.nb_subtract = binary_slot<ops::op2::subtract>;
    methods.nb_multiply = binary_slot<ops::op2::multiply>;
    methods.nb_power = power_slot;
    methods.nb_negative = unary_slot<ops::op1::negative>;
    methods.nb_positive = array_positive;
    methods.nb_absolute = unary_slot<ops::op1::absolute>;
    methods.nb_bool = array_bool;
    methods.nb_floor_divide = binary_slot<ops::op2::floor_divide>;
    methods.nb_true_divide = binary_slot<ops::op2::divide>;
    methods.nb_invert = unary_slot<ops::bitwise::bitwise_not>;
    methods.nb_lshift = binary_slot<ops::bitwise::bitwise_left_shift>;
    methods.nb_rshift = binary_slot<ops::bitwise::bitwise_right_shift>;
    methods.nb_and = binary_slot<ops::bitwise::bitwise_and>;
    methods.nb_or = binary_slot<ops::bitwise::bitwise_or>;
    methods.nb_xor = binary_slot<ops::bitwise::bitwise_xor>;
    return methods;
}();

PyMappingMethods ARRAY_AS_MAPPING = [] {
    PyMappingMethods methods{};
    methods.mp_length = array_length;
    methods.mp_subscript = array_subscript;
    return methods;
}();

PyTypeObject ARRAY_TYPE = [] {
    PyTypeObject type{};
    Py_SET_REFCNT(&type, 1);
    type.tp_name = "qel.Array";
    type.tp_basicsize = sizeof(Array);
    type.tp_dealloc = array_dealloc;
    type.tp_repr = array_repr;
    type.tp_str = array_repr;
    type.tp_as_number = &ARRAY_AS_NUMBER;
    type.tp_as_mapping = &ARRAY_AS_MAPPING;
    type.tp_richcompare = array_richcompare;
    // Instances are not hashable, also before the comparison slot exists.
    type.tp_hash = PyObject_HashNotImplemented;
    // Final, and made only by the module's functions.
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION;
    type.tp_doc = ARRAY_DOC;
    type.tp_traverse = array_traverse;
    type.tp_clear = array_clear;
    type.tp_getset = ARRAY_PROPERTIES;
    return type;
}();

}  // namespace

PyErr cache_lock_error() { return PyErr::new_err(PyExc_RuntimeError, "Failed to acquire cache lock"); }

PyResult<PyTypeObject*> array_type() {
    // Read and written only with the interpreter lock held, which orders every access.
    static bool ready = false;
    if (ready) [[likely]]
        return &ARRAY_TYPE;
    static std::vector<PyMethodDef> methods;
    if (methods.empty()) {
        for (MethodFamily family : METHOD_FAMILIES) {
            for (const PyMethodDef& def : family()) methods.push_back(def);
        }
        methods.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
        ARRAY_TYPE.tp_methods = methods.data();
    }
    if (ARRAY_TYPE.tp_dict == nullptr) {
        // NumPy's operators and scalars then defer to the reflected operators (`ndarray + a` is add(ndarray, a)),
        // and NumPy's ufuncs refuse an `Array` instead of making object arrays of whole arrays.
        Object dict = QELPY_TRY(checked(PyDict_New()));
        if (PyDict_SetItemString(dict.get(), "__array_ufunc__", Py_None) < 0) return fetch_err();
        ARRAY_TYPE.tp_dict = dict.release();
    }
    if (PyType_Ready(&ARRAY_TYPE) < 0) return fetch_err();
    ready = true;
    return &ARRAY_TYPE;
}

bool is_array(PyObject* obj) { return PyObject_TypeCheck(obj, &ARRAY_TYPE) != 0; }

PyResult<Object> new_array(CoreArray array, PyObject* numpy_dtype) {
    PyTypeObject* type = QELPY_TRY(array_type());
    PyObject* object = type->tp_alloc(type, 0);
    if (object == nullptr) return fetch_err();
    Array* a = as_array(object);
    std::construct_at(&a->array, std::move(array));
    std::construct_at(&a->cache);
    a->cache.numpy_dtype = Py_XNewRef(numpy_dtype);
    return Object::steal(object);
}

PyResult<Object> Array::numpy_dtype() {
    // A plain scalar type's slot is only ever set when the object is made: it is read without the mutex.
    if (handle().meta().dtype.is_plain_scalar()) {
        if (cache.poisoned.load(std::memory_order_acquire)) return std::unexpected(cache_lock_error());
        if (cache.numpy_dtype != nullptr) return Object::borrow(cache.numpy_dtype);
        util::Descr made = QELPY_TRY(dtype::dtype_to_numpy(handle().meta().dtype));
        return Object::steal(reinterpret_cast<PyObject*>(made.release()));
    }
    // Nothing that can run Python code happens while the mutex is held (a taken reference runs none).
    auto cached = [this]() -> std::expected<PyObject*, CachePoisoned> {
        std::lock_guard lock(cache.mutex);
        if (cache.poisoned) return std::unexpected(CachePoisoned{});
        return Py_XNewRef(cache.numpy_dtype);
    };
    auto first = cached();
    if (!first) return std::unexpected(cache_lock_error());
    if (*first != nullptr) return Object::steal(*first);

    // Made without the mutex: making it calls into NumPy, which may let other threads run.
    util::Descr made = QELPY_TRY(dtype::dtype_to_numpy(handle().meta().dtype));
    std::expected<PyObject*, CachePoisoned> published = [&]() -> std::expected<PyObject*, CachePoisoned> {
        std::lock_guard lock(cache.mutex);
        if (cache.poisoned) return std::unexpected(CachePoisoned{});
        // Another thread may have published its own meanwhile; the first one published stays.
        if (cache.numpy_dtype == nullptr) cache.numpy_dtype = reinterpret_cast<PyObject*>(made.release());
        return Py_NewRef(cache.numpy_dtype);
    }();
    if (!published) return std::unexpected(cache_lock_error());
    return Object::steal(*published);
}

std::expected<ContextGuard, CachePoisoned> read_ctx(Array* self) {
    ArrayCache& cache = self->cache;
    if (cache.poisoned.load(std::memory_order_acquire)) return std::unexpected(CachePoisoned{});
    std::unique_ptr<qel::storage::ReadContext> ctx(cache.read_ctx.exchange(nullptr, std::memory_order_acq_rel));
    if (!ctx) ctx = std::move(qel::util::per_thread<SpareContext>().ctx);
    if (!ctx) {
        try {
            auto created = qel::storage::ReadContext::create_owned();
            if (!created) qel::panic("failed to create read context");
            ctx = std::move(*created);
        } catch (...) {
            cache.poisoned.store(true, std::memory_order_release);
            throw;
        }
    }
    return ContextGuard(self, std::move(ctx));
}

ContextGuard::~ContextGuard() {
    if (!ctx_) return;
    ArrayCache& cache = owner_->cache;
    if (cache.poisoned.load(std::memory_order_acquire)) return;
    // The context given back last stays; one given back meanwhile by another reader is freed.
    std::unique_ptr<qel::storage::ReadContext> replaced(
        cache.read_ctx.exchange(ctx_.release(), std::memory_order_acq_rel));
}

PyResult<ArrayParams> resolve_array_params(PyObject* params) {
    ArrayParams out;
    if (params == nullptr || params == Py_None) return out;
    RawParams raw = QELPY_TRY(take_params(params));

    // The core setters stop on more than 8 entries; such a list is refused here instead.
    if (raw.block_shape) {
        if (raw.block_shape->size() > qel::NDIM_MAX) {
            return std::unexpected(util::too_many_dimensions(raw.block_shape->size()));
        }
        out.block_shape(*raw.block_shape);
    }
    if (raw.block_shape_fixed_dims) {
        const std::vector<bool>& flags = *raw.block_shape_fixed_dims;
        if (flags.size() > qel::NDIM_MAX) return std::unexpected(util::too_many_dimensions(flags.size()));
        std::array<bool, qel::NDIM_MAX> bits{};
        for (std::size_t i = 0; i < flags.size(); ++i) bits[i] = flags[i];
        out.block_shape_fixed_dims(std::span<const bool>(bits.data(), flags.size()));
    }
    if (raw.block_size) out.block_size(*raw.block_size);
    if (raw.read_size) {
        std::span<const std::uint64_t> sizes = raw.read_size->values();
        if (!raw.read_size->is_item() && (sizes.empty() || sizes.size() > 2)) {
            return raise(PyExc_ValueError, "read_size must be a scalar or a 2-element tuple, got {} elements",
                         sizes.size());
        }
        out.read_size(sizes.front(), sizes.back());
    }
    if (raw.codec) {
        if (*raw.codec != "zstd") return raise(PyExc_ValueError, "Unsupported codec: {}", *raw.codec);
        out.codec(qel::codec::Codec::Zstd);
    }
    if (raw.compression_level) QELPY_TRY(util::into_py_result(out.level(*raw.compression_level)));
    if (raw.filters) {
        std::vector<qel::codec::filter::Filter> filters;
        for (const std::string& name : *raw.filters) filters.push_back(QELPY_TRY(filter_from_name(name)));
        QELPY_TRY(util::into_py_result(out.filters(filters)));
    }
    return out;
}

}  // namespace qelpy::array
