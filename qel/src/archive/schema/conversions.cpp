// Dtype conversions for the archive headers.
#include "qel/src/archive/schema/conversions.hpp"

#include <limits>
#include <vector>

#include "qel/src/checks.hpp"

namespace qel::archive::schema::conversions {

// Walks a struct dtype depth first, converting each field's dtype by a recursive call. Shape,
// itemsize and alignment are set at every level, and from_proto checks them again at every level.
v1::Dtype to_proto(const dtype::Dtype& dtype) {
    v1::Dtype out;
    if (auto kind = dtype.scalar_kind()) {
        // The stored kind is one above the enum value, which keeps 0 free for a kind that was not
        // set; from_proto refuses 0 and subtracts the one again. The two sides must change
        // together.
        out.kind =
            v1::DtypeScalar{static_cast<std::int32_t>(*kind) + 1, static_cast<std::int32_t>(v1::Endianness::Little)};
    } else {
        v1::DtypeStruct fields;
        for (const dtype::Field& f : dtype.fields()) {
            fields.fields.push_back(
                v1::dtype_struct::Field{f.name, f.offset, std::make_unique<v1::Dtype>(to_proto(f.dtype))});
        }
        out.kind = std::move(fields);
    }
    out.shape.assign(dtype.shape().begin(), dtype.shape().end());
    out.itemsize = dtype.itemsize();
    out.alignment = dtype.alignment().get();
    return out;
}

// Checks what scalars and structs share first, then the kind, and sets the shape last. Nested
// fields come back through here, so a field's dtype meets the same checks as the outermost one,
// and its error is returned unchanged.
Result<dtype::Dtype> from_proto(const v1::Dtype& m) {
    const std::optional<Alignment> alignment = Alignment::from_u64(m.alignment);
    if (!alignment) return fail(ErrorKind::InvalidArchive, "invalid dtype alignment: {}", m.alignment);
    // Must come before the narrowing below: 65537 would otherwise become 1.
    if (m.itemsize > std::numeric_limits<std::uint16_t>::max()) {
        return fail(ErrorKind::InvalidArchive, "dtype itemsize exceeds maximum supported itemsize: {}", m.itemsize);
    }
    const auto itemsize = static_cast<std::uint16_t>(m.itemsize);
    QEL_TRY(error::check_ndim(m.shape.size()));
    std::vector<std::uint16_t> shape;
    std::uint32_t product = 1;
    for (std::uint32_t e : m.shape) {
        // The product cannot wrap unnoticed: it is at most 65535 on entry, and 65535 x 65535 still
        // fits in 32 bits. A larger extent may wrap it, but is refused by its own test. A shape of
        // [300, 300] gives 90000 and fails. An empty shape leaves 1, a zero extent gives 0.
        product *= e;
        if (e > std::numeric_limits<std::uint16_t>::max() || product > std::numeric_limits<std::uint16_t>::max()) {
            return fail(ErrorKind::InvalidArchive, "dtype shape has too many elements (size overflow)");
        }
        shape.push_back(static_cast<std::uint16_t>(e));
    }

    Dtype out;
    // Ruled out first, since std::get further down would throw on an empty kind.
    if (std::holds_alternative<std::monostate>(m.kind)) {
        return fail(ErrorKind::InvalidArchive, "dtype kind is missing (not a scalar or struct)");
    }
    if (const auto* fields = std::get_if<v1::DtypeStruct>(&m.kind)) {
        std::vector<dtype::Field> converted;
        for (const v1::dtype_struct::Field& f : fields->fields) {
            if (f.offset > std::numeric_limits<std::uint16_t>::max()) {
                return fail(ErrorKind::InvalidArchive, "dtype struct field offset exceeds maximum supported offset");
            }
            if (!f.dtype) return fail(ErrorKind::InvalidArchive, "dtype struct field is missing dtype");
            Dtype field_dtype = QEL_TRY(from_proto(*f.dtype));
            converted.push_back(dtype::Field{f.name, static_cast<std::uint16_t>(f.offset), std::move(field_dtype)});
        }
        auto built = Dtype::new_struct(std::move(converted), shape, itemsize, *alignment);
        if (!built) return fail(ErrorKind::InvalidArchive, "invalid dtype: {}", built.error().message());
        out = std::move(built).value();
    } else {
        const v1::DtypeScalar& scalar = std::get<v1::DtypeScalar>(m.kind);
        // The range has to be checked before the cast, so that only values from 0 to
        // SCALAR_KIND_COUNT - 1 become a ScalarKind.
        if (scalar.kind < 1 || scalar.kind > static_cast<std::int32_t>(dtype::SCALAR_KIND_COUNT)) {
            return fail(ErrorKind::InvalidArchive, "unknown dtype scalar kind (unspecified)");
        }
        const auto kind = static_cast<ScalarKind>(scalar.kind - 1);
        if (scalar.endianness == static_cast<std::int32_t>(v1::Endianness::Big)) {
            return fail(ErrorKind::InvalidArchive, "big-endian dtypes are not supported");
        }
        if (scalar.endianness != static_cast<std::int32_t>(v1::Endianness::Little)) {
            return fail(ErrorKind::InvalidArchive, "unknown dtype endianness (not little or big)");
        }
        const std::uint16_t natural_alignment = dtype::scalar_kind_alignment(kind);
        if (alignment->get() != natural_alignment) {
            return fail(ErrorKind::InvalidArchive,
                        "dtype alignment {} does not match expected alignment {} for scalar kind {}", alignment->get(),
                        natural_alignment, dtype::scalar_kind_debug_name(kind));
        }
        // The itemsize covers the whole shape: a 4-byte scalar with shape [2, 3] needs 24.
        // Comparing in 32 bits matters, as 8 bytes x 10000 is 80000, which cut to 16 bits would
        // pass for 14464.
        const std::uint32_t expected = std::uint32_t{dtype::scalar_kind_itemsize(kind)} * product;
        if (itemsize != expected) {
            return fail(ErrorKind::InvalidArchive,
                        "dtype itemsize {} does not match expected itemsize {} for scalar kind {} with shape size {}",
                        itemsize, expected, dtype::scalar_kind_debug_name(kind), product);
        }
        // Only the kind is passed on; the message's alignment and itemsize were compared with the
        // expected values above, and the shape follows below.
        out = Dtype::scalar(kind);
    }
    if (auto set = out.set_shape(shape); !set) {
        return fail(ErrorKind::InvalidArchive, "invalid dtype shape: {}", set.error().message());
    }
    return out;
}

}  // namespace qel::archive::schema::conversions
