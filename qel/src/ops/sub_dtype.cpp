// Construction and reads of the struct-field view.
#include "qel/src/ops/sub_dtype.hpp"

#include <algorithm>

#include "qel/src/checks.hpp"

namespace qel::ops::sub_dtype {

using storage::buf::StridedBuf;

Result<SubDtype> SubDtype::create(Handle input, std::string_view name) {
    const dtype::Dtype& in = input.meta().dtype;
    if (!in.shape().empty()) [[unlikely]] {
        return fail(ErrorKind::UnsupportedDtype,
                    "Can only take sub-field of a struct dtype with non-custom shape, but got dtype {}", in);
    }
    const std::span<const dtype::Field> fields = in.fields();
    // The search stops at the first field of that name.
    const auto found =
        std::find_if(fields.begin(), fields.end(), [&](const dtype::Field& f) { return f.name == name; });
    if (found == fields.end()) [[unlikely]] {
        return fail(ErrorKind::UnsupportedDtype, "dtype {} does not have a field named '{}'", in, name);
    }
    QEL_TRY(error::check_dtype_size_nonzero(found->dtype));
    // Offset and dtype are copied out before `input` is moved, because `found` points into the
    // input's own dtype.
    const std::uint16_t offset = found->offset;
    dtype::Dtype field = found->dtype;
    return SubDtype(std::move(input), offset, std::move(field));
}

Result<StridedBuf> SubDtype::read_data(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                                       StridedBuf* out) const {
    const std::span<const std::uint64_t> in_shape = shape();
    QEL_TRY(error::check_range_count(ranges, in_shape.size()));
    QEL_TRY(storage::buf::check_out_buf(out, in_shape));
    // A named local, so it stays alive through the input read that follows.
    const storage::core_trait::InputBoxes boxes(*this, ctx);
    // The input always reads whole structs into its own buffer, even when `out` is given: `out` is
    // laid out for the field's elements only.
    StridedBuf source = QEL_TRY(input_.read_data(ranges, ctx, nullptr));

    QEL_ASSERT(ranges.size() <= NDIM_MAX, "assertion failed: ndim <= NDIM_MAX");
    ArrayVec<std::size_t, NDIM_MAX> extents;
    bool empty = false;
    for (const dimension::Range& r : ranges) {
        extents.push(static_cast<std::size_t>(r.end - r.start));
        empty = empty || r.end == r.start;
    }

    if (out == nullptr) {
        // Zero copy: the field's elements sit where the struct layout puts them, at the struct's strides.
        if (empty) return source;
        // With 16-byte structs and a field at offset 4, element i of a dense row lies at 16 * i +
        // 4, so moving the start is enough.
        return std::move(source).advance_start(offset_);
    }
    std::span<std::uint8_t> dest_bytes = out->data_mut();
    StridedBuf dest = StridedBuf::writable(dest_bytes.data(), dest_bytes.size(), out->strides());
    // Leaves before the start is advanced, as an empty read need not hold any bytes to step over.
    if (empty) return dest;
    const StridedBuf field = std::move(source).advance_start(offset_);
    // Gathers the field from the struct's strides into the caller's strides; `dtype_` is the
    // field's type, so the neighbouring fields are not copied.
    dest.copy_from(field.data(), field.strides().as_span(), extents, dtype_);
    return dest;
}

}  // namespace qel::ops::sub_dtype
