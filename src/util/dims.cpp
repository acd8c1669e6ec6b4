// Dimension index checks.
#include "src/util/dims.hpp"

namespace qelpy::util {

namespace {

// Checks dimension indices against an array's number of dimensions and turns negative ones into
// positions from the start. The public functions test the range before wrapping, because wrap_dim
// does no check of its own. With ndim 0 the range is empty, so every index is refused.
bool dim_in_range(std::int64_t dim, std::int64_t ndim) { return dim >= -ndim && dim < ndim; }

std::size_t wrap_dim(std::int64_t dim, std::int64_t ndim) {
    // With ndim 3, -1 becomes 2 and -3 becomes 0. An unchecked -4 would give -1 and turn into a
    // huge unsigned value.
    return static_cast<std::size_t>(dim < 0 ? dim + ndim : dim);
}

PyErr dim_out_of_bounds(std::int64_t dim, std::int64_t ndim) {
    return PyErr::format(PyExc_ValueError, "dim {} is out of bounds for array of dimension {}", dim, ndim);
}

}  // namespace

PyErr too_many_dimensions(std::size_t ndim) {
    return PyErr::format(PyExc_ValueError, "Number of dimensions {} exceeds the maximum supported {}", ndim,
                         qel::NDIM_MAX);
}

PyResult<std::size_t> normalize_dim(std::int64_t dim, std::int64_t ndim) {
    if (!dim_in_range(dim, ndim)) return std::unexpected(dim_out_of_bounds(dim, ndim));
    return wrap_dim(dim, ndim);
}

PyResult<DimList<std::size_t>> normalize_dims(std::span<const std::int32_t> dims, std::size_t ndim) {
    if (ndim > qel::NDIM_MAX) return std::unexpected(too_many_dimensions(ndim));
    auto n = static_cast<std::int64_t>(ndim);
    DimList<std::size_t> out;
    for (std::int32_t dim : dims) {
        if (!dim_in_range(dim, n)) return std::unexpected(dim_out_of_bounds(dim, n));
        // More dims than the list holds are possible only with repeats; they are refused once every
        // entry is known to be valid.
        if (out.size() < out.capacity()) out.push(wrap_dim(dim, n));
    }
    // Checked after the loop, so an index out of range is reported ahead of an excess of dims.
    if (dims.size() > qel::NDIM_MAX) return std::unexpected(too_many_dimensions(dims.size()));
    return out;
}

PyResult<std::size_t> normalize_dim_optional(std::optional<std::int32_t> dim, std::int64_t ndim) {
    if (dim) return normalize_dim(*dim, ndim);
    // Only a one-dimensional array has a single possible choice.
    if (ndim == 1) return 0;
    return raise(PyExc_ValueError, "dim must be specified for arrays with ndim != 1");
}

}  // namespace qelpy::util
