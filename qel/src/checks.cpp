// Failure functions of the inline checks: they format texts and allocate, away from the hot code.
#include "qel/src/checks.hpp"

#include <limits>

#include "qel/src/shape_limit.hpp"

namespace qel::error {

// Builds the values and texts for failed checks on shapes, ranges and dtypes. The builders hand
// back an Error by value, which the inline checks in the header wrap in std::unexpected, while the
// two assert functions panic instead. check_shape_limit is the exception: it does its own checking
// and gives back a byte count.
Error check_dim_fail(std::size_t ndim) {
    return Error(ErrorKind::TooManyDimensions,
                 fmt::format("Too many dimensions: {} (max={})", ndim, dimension::NDIM_MAX));
}

Error get_range_fail_ndim(std::size_t nranges, std::size_t ndim) {
    return Error(ErrorKind::InvalidIndex,
                 fmt::format("Index has different number of dimensions {} than shape {}", nranges, ndim));
}

Error check_range_fail(dimension::Range range, std::size_t dim, std::uint64_t extent) {
    return Error(ErrorKind::InvalidIndex,
                 fmt::format("Index range {} out of bounds for shape dimension {} with size {}", range, dim, extent));
}

Error fail_check_dtype(const dtype::Dtype& expected, const dtype::Dtype& actual) {
    return Error(ErrorKind::UnsupportedDtype, fmt::format("expected dtype {} but got {}", expected, actual));
}

Error shape_overflow_fail(std::uint16_t itemsize, std::span<const std::uint64_t> shape) {
    return Error(
        ErrorKind::InvalidShapeOperation,
        fmt::format("shape has overflowed u64 product with itemsize {}: [{}]", itemsize, fmt::join(shape, ", ")));
}

// The element count is held to the i64 maximum, a tighter bound than the u64 one of
// check_shape_overflow; the byte count need only fit in u64.
Result<std::uint64_t> check_shape_limit(std::span<const std::uint64_t> shape, std::uint16_t itemsize) {
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t n = 1;
    bool empty = false;
    for (std::uint64_t e : shape) {
        // A zero extent is left out of the product, so it cannot hide oversized neighbours: [0,
        // 2^40, 2^40] is refused although it has no elements.
        if (e == 0) {
            empty = true;
        } else if (__builtin_mul_overflow(n, e, &n) || n > limit) [[unlikely]] {
            return std::unexpected(shape_overflow_fail(itemsize, shape));
        }
    }
    // A count within the limit can still overflow here: 2^62 elements of 8 bytes make 2^65.
    if (__builtin_mul_overflow(n, std::uint64_t(itemsize), &n)) [[unlikely]] {
        return std::unexpected(shape_overflow_fail(itemsize, shape));
    }
    return empty ? 0 : n;
}

Error fail_check_dtype_size_nonzero(const dtype::Dtype& dtype) {
    return Error(ErrorKind::UnsupportedDtype, fmt::format("arrays of a zero-sized dtype are not supported: {}", dtype));
}

// Same text as check_dim_fail, but through panic, so no Error reaches the caller.
void assert_dim_fail_dyn(std::size_t ndim) {
    panic(fmt::format("Too many dimensions: {} (max={})", ndim, dimension::NDIM_MAX));
}

void assert_dim_fail_fixed(std::size_t ndim, std::size_t expected) {
    panic(fmt::format("ndim {} does not match expected {} for this dimension type", ndim, expected));
}

}  // namespace qel::error
