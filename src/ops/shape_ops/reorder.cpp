// The reordering and repetition functions: flip, roll, tile and repeat.
#include "qel/src/ops/shape_ops/flip.hpp"
#include "qel/src/ops/shape_ops/repeat.hpp"
#include "qel/src/ops/shape_ops/roll.hpp"
#include "qel/src/ops/shape_ops/tile.hpp"
#include "src/ops/shape_ops.hpp"
#include "src/ops/shape_ops/frame.hpp"

namespace qelpy::ops::shape_ops {

namespace {

using frame::Source;

// The one dimension of roll, tile and repeat: an absent one is dim 0 of a one-dimensional array.
PyResult<std::size_t> one_dim(const Source& source, std::optional<std::int32_t> dim) {
    return util::normalize_dim_optional(dim, static_cast<std::int64_t>(source.ndim()));
}

}  // namespace

PyResult<Object> flip(PyObject* array, const std::optional<DimArg>& dim) {
    const Source source = QELPY_TRY(frame::source(array));
    util::DimList<std::size_t> dims;
    if (dim) {
        const util::DimList<std::int32_t> written = QELPY_TRY(dim->into_dim_array());
        dims = QELPY_TRY(util::normalize_dims(written, source.ndim()));
    } else {
        // With no `dim` each dimension is flipped: a three-dimensional source gives the list 0, 1,
        // 2.
        for (std::size_t d = 0; d < source.ndim(); ++d) dims.push(d);
    }
    // Reached by a zero-dimensional source without `dim`, or by an empty list of dims. The
    // source's object is returned with no view built, so a caller who passed an `Array` gets that
    // same object back.
    if (dims.empty()) return source.object;
    return frame::finish(source, qel::ops::shape_ops::flip::Flip::create(source.handle, dims));
}

PyResult<Object> roll(PyObject* array, std::int64_t shift, std::optional<std::int32_t> dim) {
    const Source source = QELPY_TRY(frame::source(array));
    // Resolved ahead of the zero-shift shortcut, so a `dim` that fails to normalize is an error
    // even when nothing would move.
    const std::size_t d = QELPY_TRY(one_dim(source, dim));
    // Just a literal 0 takes the shortcut; a shift equal to the extent still builds a view.
    if (shift == 0) return source.object;
    return frame::finish(source, qel::ops::shape_ops::roll::Roll::create(source.handle, shift, d));
}

PyResult<Object> tile(PyObject* array, std::uint64_t repeats, std::optional<std::int32_t> dim) {
    const Source source = QELPY_TRY(frame::source(array));
    const std::size_t d = QELPY_TRY(one_dim(source, dim));
    // A count of 0 does not stop here: it goes on to `Tile::create`, and an error from there
    // surfaces through `finish`.
    if (repeats == 1) return source.object;
    return frame::finish(source, qel::ops::shape_ops::tile::Tile::create(source.handle, repeats, d));
}

PyResult<Object> repeat(PyObject* array, std::uint64_t repeats, std::optional<std::int32_t> dim) {
    const Source source = QELPY_TRY(frame::source(array));
    const std::size_t d = QELPY_TRY(one_dim(source, dim));
    // As in tile, `dim` has been checked by now, and a count of 0 is left to the core.
    if (repeats == 1) return source.object;
    return frame::finish(source, qel::ops::shape_ops::repeat::Repeat::create(source.handle, repeats, d));
}

}  // namespace qelpy::ops::shape_ops
