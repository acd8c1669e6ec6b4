// Inline checks whose failure functions build the common errors of the core library.
#pragma once

#include <cstdint>
#include <span>

#include "qel/src/dimension.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/error.hpp"

namespace qel::error {

Error check_dim_fail(std::size_t ndim);
Error get_range_fail_ndim(std::size_t nranges, std::size_t ndim);
Error check_range_fail(dimension::Range range, std::size_t dim, std::uint64_t extent);
Error fail_check_dtype(const dtype::Dtype& expected, const dtype::Dtype& actual);
Error shape_overflow_fail(std::uint16_t itemsize, std::span<const std::uint64_t> shape);
Error fail_check_dtype_size_nonzero(const dtype::Dtype& dtype);

// A number of dimensions from outside data (Python, archive headers).
inline Result<void> check_ndim(std::size_t ndim) {
    if (ndim > dimension::NDIM_MAX) [[unlikely]] { return std::unexpected(check_dim_fail(ndim)); }
    return {};
}

// A read request's number of ranges: as many as the node has dimensions.
inline Result<void> check_range_count(std::span<const dimension::Range> ranges, std::size_t ndim) {
    if (ranges.size() != ndim) [[unlikely]]
        return std::unexpected(get_range_fail_ndim(ranges.size(), ndim));
    return {};
}

// A read request: as many ranges as dimensions, each start <= end <= extent.
inline Result<void> check_get_range(std::span<const dimension::Range> ranges, std::span<const std::uint64_t> shape) {
    QEL_TRY(check_range_count(ranges, shape.size()));
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].start > ranges[i].end || ranges[i].end > shape[i]) [[unlikely]] {
            return std::unexpected(check_range_fail(ranges[i], i, shape[i]));
        }
    }
    return {};
}

inline Result<void> check_dtype(const dtype::Dtype& expected, const dtype::Dtype& actual) {
    if (!(expected == actual)) [[unlikely]]
        return std::unexpected(fail_check_dtype(expected, actual));
    return {};
}

// The element count times the itemsize must fit in u64.
inline Result<std::uint64_t> check_shape_overflow(std::span<const std::uint64_t> shape, std::uint16_t itemsize) {
    std::uint64_t n = 1;
    for (std::uint64_t e : shape) {
        if (__builtin_mul_overflow(n, e, &n)) [[unlikely]]
            return std::unexpected(shape_overflow_fail(itemsize, shape));
    }
    if (__builtin_mul_overflow(n, std::uint64_t(itemsize), &n)) [[unlikely]] {
        return std::unexpected(shape_overflow_fail(itemsize, shape));
    }
    return n;
}

inline Result<void> check_dtype_size_nonzero(const dtype::Dtype& dtype) {
    if (dtype.itemsize() == 0) [[unlikely]]
        return std::unexpected(fail_check_dtype_size_nonzero(dtype));
    return {};
}

}  // namespace qel::error
