// The dimension functions: reshape, flatten, squeeze, insert_dim (unsqueeze), remove_dim, permute_dims,
// swapdims and broadcast.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "qel/src/ops/shape_ops/broadcast.hpp"
#include "qel/src/ops/shape_ops/insert_dim.hpp"
#include "qel/src/ops/shape_ops/permute_dims.hpp"
#include "qel/src/ops/shape_ops/remove_dim.hpp"
#include "qel/src/ops/shape_ops/reshape.hpp"
#include "src/ops/shape_ops.hpp"
#include "src/ops/shape_ops/frame.hpp"

namespace qelpy::ops::shape_ops {

namespace {

using frame::Source;
using util::raise;

// Steps common to reshape and flatten once the target shape stands: the identity, then the core view.
PyResult<Object> reshape_to(const Source& source, const qel::DimDyn& target) {
    // Compares lengths and dimension count alike, so (6) and (6, 1) differ. Equal element counts
    // are not checked here: a target that does not fit goes on to `Reshape::create`.
    if (std::ranges::equal(target.extents(), source.shape())) return source.object;
    return frame::finish(source, qel::ops::shape_ops::reshape::Reshape::create(source.handle, target.extents()));
}

// Shared by remove_dim and squeeze. An out-of-range dim fails in the normalisation; that each dim
// has length 1 is not tested here but left to `RemoveDim::create`.
PyResult<Object> remove_dims_of(const Source& source, std::span<const std::int32_t> dims) {
    const util::DimList<std::size_t> normalized = QELPY_TRY(util::normalize_dims(dims, source.ndim()));
    // Reached for an empty tuple and for a squeeze that finds no length-1 dim.
    if (normalized.empty()) return source.object;
    return frame::finish(source, qel::ops::shape_ops::remove_dim::RemoveDim::create(source.handle, normalized));
}

PyResult<Object> permute_to(const Source& source, std::span<const std::size_t> permutation) {
    // The size comes first, so that (0) on a two-dimensional array is not taken for the identity
    // merely because its one entry matches. Such a list goes on to `PermuteDims::create`.
    bool identity = permutation.size() == source.ndim();
    for (std::size_t i = 0; identity && i < permutation.size(); ++i) identity = permutation[i] == i;
    if (identity) return source.object;
    return frame::finish(source, qel::ops::shape_ops::permute_dims::PermuteDims::create(source.handle, permutation));
}

}  // namespace

// Turns positions in the result into positions in the source: k new dims precede the k-th one, so
// k is subtracted. (0, 2) gives gaps (0, 1), and (1, 2) gives (1, 1). Strictly increasing input
// ensures p_k >= k; otherwise the unsigned subtraction would wrap.
util::DimList<std::size_t> positions_to_gaps(std::span<const std::size_t> positions) {
    util::DimList<std::size_t> gaps;
    for (std::size_t k = 0; k < positions.size(); ++k) gaps.push(positions[k] - k);
    return gaps;
}

PyResult<Object> reshape(PyObject* array, const ShapeArg& shape) {
    const Source source = QELPY_TRY(frame::source(array));
    const util::DimList<std::int64_t> entries = QELPY_TRY(shape.into_dim_array());

    // One entry may be -1, inferred from the element count and the product of the others.
    std::uint64_t known = 1;
    // The index of the -1 entry, empty while none has been seen.
    std::optional<std::size_t> inferred;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::int64_t e = entries[i];
        if (e >= 0) {
            known *= static_cast<std::uint64_t>(e);
        } else if (e == -1) {
            // With two unknowns the element count would fix only their product.
            if (inferred) return raise(PyExc_ValueError, "Only one dimension can be inferred (-1)");
            inferred = i;
        } else {
            return raise(PyExc_ValueError, "shape must be non negative or -1");
        }
    }
    qel::DimDyn target;
    // A -1 becomes a huge unsigned value here, a placeholder that the block below overwrites or
    // rejects. The loop above has already refused other negative entries.
    for (std::int64_t e : entries) target.push(static_cast<std::uint64_t>(e));
    if (inferred) {
        const std::uint64_t total = qel::dimension::size_of(source.shape());
        // The test for `known == 0` must precede the modulo, which would otherwise divide by zero.
        // With no elements the length is refused as well. Six elements into (4, -1) fail because 6
        // % 4 is 2.
        if (total == 0 || known == 0 || total % known != 0) {
            return raise(PyExc_ValueError, "Cannot infer dimension size");
        }
        // For six elements and (2, -1), `known` is 2 and the entry becomes 3.
        target[*inferred] = total / known;
    }
    return reshape_to(source, target);
}

PyResult<Object> flatten(PyObject* array) {
    const Source source = QELPY_TRY(frame::source(array));
    // The target has a single extent, the element count: (2, 3) gives (6). A zero-dimensional
    // array has the empty product 1 and gives (1).
    return reshape_to(source, qel::DimDyn{qel::dimension::size_of(source.shape())});
}

PyResult<Object> squeeze(PyObject* array, const std::optional<DimArg>& dim) {
    const Source source = QELPY_TRY(frame::source(array));
    // Passes on the object already obtained from `array`, so an unchanged result is that same
    // object.
    if (dim) return remove_dim(source.object.get(), *dim);
    // Shape (1, 3, 1) yields dims 0 and 2, in range and distinct by construction.
    std::vector<std::int32_t> ones;
    for (std::size_t d = 0; d < source.ndim(); ++d) {
        if (source.shape()[d] == 1) ones.push_back(static_cast<std::int32_t>(d));
    }
    return remove_dims_of(source, ones);
}

PyResult<Object> remove_dim(PyObject* array, const DimArg& dim) {
    const Source source = QELPY_TRY(frame::source(array));
    // Signed dims as the caller wrote them; `remove_dims_of` resolves the negative ones.
    const util::DimList<std::int32_t> dims = QELPY_TRY(dim.into_dim_array());
    return remove_dims_of(source, dims);
}

PyResult<Object> insert_dim(PyObject* array, const DimArg& dim) {
    const Source source = QELPY_TRY(frame::source(array));
    const std::span<const std::int32_t> written = dim.values();
    if (written.empty()) return source.object;
    // Positions refer to the result, so its dimension count is needed before they can be
    // normalised.
    const std::size_t out_ndim = source.ndim() + written.size();
    if (out_ndim > qel::NDIM_MAX) {
        return raise(PyExc_ValueError, "Cannot insert dims: output ndim {} exceeds maximum supported {}", out_ndim,
                     qel::NDIM_MAX);
    }
    util::DimList<std::size_t> positions;
    for (std::int32_t d : written) {
        // Counted against the result's dims: on a two-dimensional array a single -1 means position
        // 2, the end, not 1.
        positions.push(QELPY_TRY(util::normalize_dim(d, static_cast<std::int64_t>(out_ndim))));
    }
    // Sorting makes the order written irrelevant, brings repeats next to each other for the check
    // below, and supplies the increasing order `positions_to_gaps` requires.
    std::sort(positions.begin(), positions.end());
    for (std::size_t k = 1; k < positions.size(); ++k) {
        // Works on normalised values, so (0, -4) on a two-dimensional array is caught: the result
        // has 4 dims and both name position 0.
        if (positions[k] == positions[k - 1]) {
            return raise(PyExc_ValueError, "repeated dim {} in `dim` argument to insert_dim", positions[k]);
        }
    }
    using qel::ops::shape_ops::insert_dim::InsertDim;
    return frame::finish(source, InsertDim::create(source.handle, positions_to_gaps(positions)));
}

PyResult<Object> permute_dims(PyObject* array, const std::optional<std::vector<std::int32_t>>& dims) {
    const Source source = QELPY_TRY(frame::source(array));
    util::DimList<std::size_t> permutation;
    if (dims) {
        // Resolves negative dims and rejects those out of range. A missing or repeated dim is not
        // detected here.
        permutation = QELPY_TRY(util::normalize_dims(*dims, source.ndim()));
    } else {
        // The decrement sits in the condition because an unsigned d >= 0 would hold forever. Three
        // dims give 2, 1, 0; zero dims give an empty list, which counts as the identity.
        for (std::size_t d = source.ndim(); d-- > 0;) permutation.push(d);
    }
    return permute_to(source, permutation);
}

PyResult<Object> swapdims(PyObject* array, std::int32_t dim0, std::int32_t dim1) {
    const Source source = QELPY_TRY(frame::source(array));
    const auto ndim = static_cast<std::int64_t>(source.ndim());
    // Both dims are normalised before use, as they index the permutation below.
    const std::size_t a = QELPY_TRY(util::normalize_dim(dim0, ndim));
    const std::size_t b = QELPY_TRY(util::normalize_dim(dim1, ndim));
    std::vector<std::int32_t> permutation;
    for (std::int64_t d = 0; d < ndim; ++d) permutation.push_back(static_cast<std::int32_t>(d));
    // For three dims, swapping 0 and -1 gives (2, 1, 0). Equal dims leave the identity, for which
    // permute_dims returns the source object.
    std::swap(permutation[a], permutation[b]);
    return permute_dims(source.object.get(), permutation);
}

PyResult<Object> broadcast(PyObject* array, const ShapeArg& shape) {
    const Source source = QELPY_TRY(frame::source(array));
    const util::DimList<std::int64_t> entries = QELPY_TRY(shape.into_dim_array());
    // Entries pair with dims one to one; no leading dims are added, so (2, 3) against a
    // one-dimensional array is refused.
    if (entries.size() != source.ndim()) {
        return raise(PyExc_ValueError,
                     "Cannot broadcast array of shape [{}] to shape {}: different number of dimensions",
                     fmt::join(source.shape(), ", "), entries);
    }
    qel::DimDyn target;
    for (std::size_t d = 0; d < entries.size(); ++d) {
        const std::int64_t e = entries[d];
        if (e == -1) {
            // -1 keeps the source's length: (3, 4) with (-1, 4) gives the target (3, 4).
            target.push(source.shape()[d]);
        } else if (e < 0) {
            return raise(PyExc_ValueError, "Invalid broadcast shape dimension: expected non-negative or -1, got {}", e);
        } else {
            // Whether the dim can take this length is not tested here; a 3 asked to become 5 goes
            // on to `Broadcast::create`.
            target.push(static_cast<std::uint64_t>(e));
        }
    }
    // Compared after the -1 entries are resolved, so a shape made up of -1 counts as unchanged
    // too.
    if (std::ranges::equal(target.extents(), source.shape())) return source.object;
    using qel::ops::shape_ops::broadcast::Broadcast;
    return frame::finish(source, Broadcast<frame::Handle>::create(source.handle, target.extents()));
}

}  // namespace qelpy::ops::shape_ops
