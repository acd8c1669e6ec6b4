// The slice function: a basic index as a lazy slice view, with the dimensions selected by integers removed.
#include "qel/src/ops/shape_ops/slice.hpp"
#include "qel/src/ops/shape_ops/remove_dim.hpp"
#include "src/ops/shape_ops.hpp"
#include "src/ops/shape_ops/frame.hpp"
#include "src/ops/shape_ops/parse_basic_index.hpp"

namespace qelpy::ops::shape_ops {

namespace {

namespace core = qel::ops::shape_ops::slice;

// A resolved range as a slice item: every extent fits the signed range, as no shape holds 2^63 elements.
core::SliceItem item_of(qel::Range r) {
    return core::SliceItem{static_cast<std::int64_t>(r.start), static_cast<std::int64_t>(r.end), 1};
}

}  // namespace

PyResult<Object> slice(PyObject* array, PyObject* index) {
    const frame::Source source = QELPY_TRY(frame::source(array));
    const RawIdxItems items = QELPY_TRY(collect_index_items(index, source.ndim()));
    const BasicIndex parsed = QELPY_TRY(parse_basic_index(items, source.shape()));

    // The parse resolves every bound; the view gets them with step 1.
    qel::ArrayVec<core::SliceItem, qel::NDIM_MAX> slice_items;
    util::DimList<std::size_t> removed;
    for (std::size_t d = 0; d < parsed.ranges.size(); ++d) {
        slice_items.push(item_of(parsed.ranges[d]));
        if (parsed.removed[d]) removed.push(d);
    }
    core::Slice view =
        QELPY_TRY(util::into_py_result(core::Slice::create(source.handle, core::SliceSpec::create(slice_items))));
    frame::Handle handle = frame::Handle::create(std::move(view));
    if (!removed.empty()) {
        using qel::ops::shape_ops::remove_dim::RemoveDim;
        RemoveDim without = QELPY_TRY(util::into_py_result(RemoveDim::create(std::move(handle), removed)));
        handle = frame::Handle::create(std::move(without));
    }
    return frame::result(source.array(), std::move(handle));
}

}  // namespace qelpy::ops::shape_ops
