// The basic index grammar shared by the read-out (`a[...]`, `numpy(index)`, `plain(index)`) and `slice`:
// integers, step-1 slices, one ellipsis, and tuples of these.
#pragma once

#include <cstdint>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/util/arrayvec.hpp"
#include "src/util/error.hpp"

namespace qelpy::ops::shape_ops {

// One classified index item: the integer of an Int, the slice of a Slice and the integer object of a WideInt (one
// beyond 64 bits), both borrowed from the index object.
struct RawIdxItem {
    enum class Kind : std::uint8_t { Int, WideInt, Slice, Ellipsis };

    static RawIdxItem of_int(std::int64_t value) {
        RawIdxItem item;
        item.kind = Kind::Int;
        item.value = value;
        return item;
    }
    static RawIdxItem of_wide_int(PyObject* integer) {
        RawIdxItem item;
        item.kind = Kind::WideInt;
        item.object = integer;
        return item;
    }
    static RawIdxItem of_slice(PyObject* slice) {
        RawIdxItem item;
        item.kind = Kind::Slice;
        item.object = slice;
        return item;
    }

    Kind kind = Kind::Ellipsis;
    // One of the two, by the kind: an index's items are copied whole, a few times per read.
    union {
        std::int64_t value = 0;
        PyObject* object;
    };
};

// One item per dimension, and an ellipsis that stands for none.
using RawIdxItems = qel::ArrayVec<RawIdxItem, qel::NDIM_MAX + 1>;

// The items of an index: none for null, the elements of a tuple (at most 8 and one ellipsis), or the object
// alone. Each is classified in order; the first that is neither an ellipsis, an exact slice nor an integer (a
// Python boolean is none of them) stops the call. The index object must outlive the items.
PyResult<RawIdxItems> collect_index_items(PyObject* index, std::size_t ndim);

// The index resolved against a shape: one range per dimension, and which dimensions an integer selected
// (those are dropped from the result).
struct BasicIndex {
    qel::Ranges ranges;
    qel::ArrayVec<bool, qel::NDIM_MAX> removed;
};

PyResult<BasicIndex> parse_basic_index(std::span<const RawIdxItem> items, std::span<const std::uint64_t> shape);

}  // namespace qelpy::ops::shape_ops
