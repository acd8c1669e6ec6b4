// The Python class `Array` and the `params` dictionary.
#include "src/array.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "src/util/convert.hpp"
#include "src/util/dims.hpp"

namespace qelpy::array {

namespace {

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
        return raise(PyExc_TypeError, "{} must be of type {}: {}", key, type_name,
                     converted.error().failure_text());
    }
    slot = std::move(converted).value();
    return {};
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
    QELPY_TRY(take_key(entries, "block_shape", "Vec<u32>", raw.block_shape, [](PyObject* obj) {
        return params_list<std::uint32_t>(obj, extract_u32);
    }));
    QELPY_TRY(take_key(entries, "block_shape_fixed_dims", "Vec<bool>", raw.block_shape_fixed_dims, [](PyObject* obj) {
        return params_list<bool>(obj, util::FromPy<bool>::extract);
    }));
    QELPY_TRY(take_key(entries, "block_size", "u64", raw.block_size, util::extract_u64));
    QELPY_TRY(take_key(entries, "read_size", "ItemOrTuple<u64>", raw.read_size,
                       util::ItemOrTuple<std::uint64_t>::extract));
    QELPY_TRY(take_key(entries, "codec", "String", raw.codec, util::FromPy<std::string>::extract));
    QELPY_TRY(take_key(entries, "compression_level", "i32", raw.compression_level, util::extract_i32));
    QELPY_TRY(take_key(entries, "filters", "Vec<String>", raw.filters, [](PyObject* obj) {
        return params_list<std::string>(obj, util::FromPy<std::string>::extract);
    }));

    if (!entries.empty()) {
        std::vector<std::string_view> names;
        for (const auto& entry : entries) names.push_back(entry.first);
        return raise(PyExc_TypeError, "Unexpected array params kwargs: {}", fmt::join(names, ", "));
    }
    return raw;
}

PyResult<qel::codec::filter::Filter> filter_from_name(std::string_view name) {
    if (name == "byte-shuffle") return qel::codec::filter::Filter::ByteShuffle;
    if (name == "bit-shuffle") return qel::codec::filter::Filter::BitShuffle;
    return raise(PyExc_ValueError, "Unsupported filter: {}", name);
}

}  // namespace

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
