// The scalar leaf node: construction, zero-stride views and fills of destinations; one instance per element type.
#include "qel/src/storage/scalar.hpp"

#include <algorithm>
#include <cstddef>

#include <fmt/format.h>

#include "qel/src/checks.hpp"
#include "qel/src/util/nd_copy.hpp"

namespace qel::storage::scalar {

namespace {

[[noreturn]] void fill_slice_fail(std::size_t bytes, std::size_t len) {
    panic(fmt::format("range end index {} out of range for slice of length {}", bytes, len));
}

[[noreturn]] void fill_size_overflow_fail(std::size_t len) {
    panic(fmt::format("the region's byte size overflows; destination of length {}", len));
}

}  // namespace

template <element_type::Element T>
Result<Scalar<T>> Scalar<T>::create(T value, std::span<const std::uint64_t> shape, params::ArrayParams p) {
    QEL_TRY(error::check_ndim(shape.size()));
    const DimDyn dims(shape);
    const bool blocks_given = p.block_shape().has_value();
    p.leaf_defaults(shape.size());
    params::ArraySpecOwned spec = QEL_TRY(p.into_spec(shape, element_type::dtype_of<T>(), params::SPEC_TAG_LEAF));
    // The value has no blocks: its hints keep blocks of 1s, so that an operation combining it with an array keeps
    // that array's blocks (the tuned ones, scaled to the cache, would merge with a column block into blocks across
    // every column, and the read regions of the result would cut every column's block at once).
    if (!blocks_given) {
        for (std::uint32_t& extent : spec.dynamic_mut().block_shape) extent = 1;
    }
    return Scalar(value, dims, std::move(spec));
}

template <element_type::Element T>
Result<buf::StridedBuf> Scalar<T>::read_data(std::span<const dimension::Range> ranges, storage::ReadContext&,
                                             buf::StridedBuf* out) const {
    QEL_TRY(error::check_get_range(ranges, shape_.extents()));
    QEL_TRY(buf::check_out_buf(out, shape_.extents()));
    const std::size_t ndim = ranges.size();
    const auto* value_bytes = reinterpret_cast<const std::uint8_t*>(&value_);

    if (out == nullptr) {
        buf::Strides zeros;
        for (std::size_t d = 0; d < ndim; ++d) zeros.push(0);
        return buf::StridedBuf::read_only(value_bytes, sizeof(T), zeros);
    }

    // Region extents, and whether the destination has the row-major byte strides of a contiguous region (word
    // arithmetic; a region too large for memory fits no destination, and the fill refuses one that overflows).
    ArrayVec<std::size_t, NDIM_MAX> extents;
    for (const dimension::Range& r : ranges) extents.push(static_cast<std::size_t>(r.end - r.start));
    const bool contiguous = out->ndim() == ndim && buf::is_row_major(out->strides(), extents, sizeof(T));

    const std::span<std::uint8_t> dst = out->data_mut();
    const std::uintptr_t alignment = element_type::dtype_of<T>().alignment().get();
    const bool aligned = reinterpret_cast<std::uintptr_t>(dst.data()) % alignment == 0;
    if (contiguous && aligned) {
        // A zero extent is tested first: a product of the others that overflows must not hide an empty region.
        std::size_t bytes = 0;
        if (std::ranges::find(extents, std::size_t{0}) == extents.end()) {
            bytes = sizeof(T);
            for (std::size_t e : extents) {
                if (__builtin_mul_overflow(bytes, e, &bytes)) [[unlikely]]
                    fill_size_overflow_fail(dst.size());
            }
        }
        if (bytes > dst.size()) [[unlikely]]
            fill_slice_fail(bytes, dst.size());
        util::nd_copy::fill_contiguous(reinterpret_cast<const std::byte*>(value_bytes),
                                       reinterpret_cast<std::byte*>(dst.data()), bytes / sizeof(T), sizeof(T));
    } else {
        const std::ptrdiff_t zero_strides[NDIM_MAX] = {};
        out->copy_from({value_bytes, sizeof(T)}, std::span<const std::ptrdiff_t>(zero_strides, ndim), extents,
                       element_type::dtype_of<T>());
    }
    return buf::StridedBuf::writable(dst.data(), dst.size(), out->strides());
}

#define QEL_SCALAR_INSTANCE_(type, kind) template class Scalar<type>;
QEL_FOR_EACH_ELEMENT_TYPE(QEL_SCALAR_INSTANCE_)
#undef QEL_SCALAR_INSTANCE_

}  // namespace qel::storage::scalar
