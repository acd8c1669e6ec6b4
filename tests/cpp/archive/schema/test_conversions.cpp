// Dtype conversions between the core library and the archive schema: round trips, and every check of a dtype
// read from an archive with its message, in order.
#include <gtest/gtest.h>

#include <vector>

#include "qel/src/archive/schema/conversions.hpp"
#include "qel/src/archive/schema/messages.hpp"

namespace {

namespace v1 = qel::v1;
using qel::Alignment;
using qel::Dtype;
using qel::ErrorKind;
using qel::ScalarKind;
using qel::archive::schema::conversions::from_proto;
using qel::archive::schema::conversions::to_proto;

// Works on its own copy, so the caller's dtype keeps its shape. A refused shape only marks the
// test as failed, and the dtype still comes back.
Dtype with_shape(Dtype d, std::vector<std::uint16_t> shape) {
    EXPECT_TRUE(d.set_shape(shape).has_value());
    return d;
}

// Both the alignment and the new struct are unwrapped without a check, so the arguments must
// describe a layout the core accepts. The itemsize is that of the whole item, every element of the
// shape included.
Dtype make_struct(std::vector<qel::dtype::Field> fields, std::vector<std::uint16_t> shape, std::uint16_t itemsize,
                  std::uint16_t alignment) {
    return Dtype::new_struct(std::move(fields), shape, itemsize, *Alignment::from_u64(alignment)).value();
}

// Builds the message field by field with no check, which lets the cases below hold values that
// contradict each other. The itemsize covers the whole shape: Bool with shape [3] needs 3, not 1.
v1::Dtype scalar(std::int32_t kind, std::uint32_t itemsize, std::uint32_t alignment, std::int32_t endianness = 1,
                 std::vector<std::uint32_t> shape = {}) {
    v1::Dtype d;
    d.kind = v1::DtypeScalar{kind, endianness};
    d.itemsize = itemsize;
    d.alignment = alignment;
    d.shape = std::move(shape);
    return d;
}

// The fields are taken by value and moved because each one owns its dtype through a unique_ptr.
// For the same reason callers fill their vectors with push_back instead of an initializer list,
// which would copy.
v1::Dtype fields_of(std::vector<v1::dtype_struct::Field> fields, std::uint32_t itemsize, std::uint32_t alignment) {
    v1::Dtype d;
    v1::DtypeStruct s;
    s.fields = std::move(fields);
    d.kind = std::move(s);
    d.itemsize = itemsize;
    d.alignment = alignment;
    return d;
}

// An empty optional becomes a null pointer, which stands for a field whose dtype was not given.
v1::dtype_struct::Field field(std::string name, std::uint32_t offset, std::optional<v1::Dtype> dtype) {
    return {std::move(name), offset, dtype ? std::make_unique<v1::Dtype>(std::move(*dtype)) : nullptr};
}

TEST(DtypeConversions, RoundTripScalarsSubArraysAndNestedStructs) {
    std::vector<Dtype> dtypes;
    // The cast from an index works only while the scalar kinds are numbered from 0 without gaps.
    for (std::size_t k = 0; k < qel::dtype::SCALAR_KIND_COUNT; ++k) {
        const Dtype d = Dtype::scalar(static_cast<ScalarKind>(k));
        dtypes.push_back(d);
        dtypes.push_back(with_shape(d, {3}));
        dtypes.push_back(with_shape(d, {1, 2, 3, 4}));
    }
    const Dtype i32 = Dtype::scalar(ScalarKind::I32);
    const Dtype f64 = Dtype::scalar(ScalarKind::F64);
    const Dtype u8 = Dtype::scalar(ScalarKind::U8);
    // Packed: 4 + 8 + 1 bytes give offsets 0, 4 and 12 and an itemsize of 13, with alignment 1.
    const Dtype packed = make_struct({{"a", 0, i32}, {"b", 4, f64}, {"c", 12, u8}}, {}, 13, 1);
    // Aligned: the F64 moves from 4 to 8, and the end at 17 is rounded up to 24, a multiple of 8.
    const Dtype aligned = make_struct({{"a", 0, i32}, {"b", 8, f64}, {"c", 16, u8}}, {}, 24, 8);
    // Three aligned structs take 3 * 24 = 72 bytes, where the [2, 2] of I32 starts; its 16 bytes
    // bring the itemsize to 88.
    const Dtype nested =
        make_struct({{"inner", 0, with_shape(aligned, {3})}, {"n", 72, with_shape(i32, {2, 2})}}, {}, 88, 8);
    dtypes.insert(dtypes.end(), {packed, aligned, nested, make_struct({{"x", 0, packed}}, {2}, 26, 1)});
    for (const Dtype& d : dtypes) {
        auto back = from_proto(to_proto(d));
        ASSERT_TRUE(back.has_value()) << d.debug() << ": " << back.error().message();
        EXPECT_EQ(*back, d) << d.debug();
        EXPECT_EQ(back->layout(), d.layout());
    }
    // The numbers on the wire are pinned here, since a round trip would also pass if both
    // directions agreed on wrong ones.
    const v1::Dtype p = to_proto(with_shape(Dtype::scalar(ScalarKind::Bool), {3}));
    EXPECT_EQ(std::get<v1::DtypeScalar>(p.kind).kind, 14);
    EXPECT_EQ(std::get<v1::DtypeScalar>(p.kind).endianness, 1);
    EXPECT_EQ(p.itemsize, 3u);
    EXPECT_EQ(p.alignment, 1u);
}

TEST(DtypeConversions, ChecksInOrderWithTheirMessages) {
    struct Case {
        const char* name;
        v1::Dtype message;
        ErrorKind kind;
        std::string text;
    };
    v1::Dtype no_kind;
    no_kind.itemsize = 4;
    no_kind.alignment = 4;
    // Wrong in two ways, alignment 3 and no kind, so that the message tells which check runs
    // first.
    v1::Dtype bad_alignment_first;
    bad_alignment_first.itemsize = 4;
    bad_alignment_first.alignment = 3;
    std::vector<Case> cases;
    auto add = [&](const char* name, v1::Dtype m, std::string text, ErrorKind kind = ErrorKind::InvalidArchive) {
        cases.push_back({name, std::move(m), kind, std::move(text)});
    };
    add("alignment 0", scalar(5, 1, 0), "invalid dtype alignment: 0");
    add("alignment 3", scalar(5, 1, 3), "invalid dtype alignment: 3");
    add("alignment 65536", scalar(5, 1, 65536), "invalid dtype alignment: 65536");
    add("alignment before kind", std::move(bad_alignment_first), "invalid dtype alignment: 3");
    add("itemsize 65536", scalar(5, 65536, 1), "dtype itemsize exceeds maximum supported itemsize: 65536");
    // Extents of 1 keep the product at 1, so the count alone is wrong. This is the one case whose
    // error kind is not InvalidArchive.
    add("nine extents", scalar(5, 1, 1, 1, std::vector<std::uint32_t>(9, 1)), "Too many dimensions: 9 (max=8)",
        ErrorKind::TooManyDimensions);
    // Each extent fits in 16 bits but 256 * 256 = 65536 does not. The next case reaches the same
    // message with a single extent.
    add("product overflow", scalar(5, 1, 1, 1, {256, 256}), "dtype shape has too many elements (size overflow)");
    add("extent overflow", scalar(5, 1, 1, 1, {65536}), "dtype shape has too many elements (size overflow)");
    add("no kind", std::move(no_kind), "dtype kind is missing (not a scalar or struct)");
    add("kind 0", scalar(0, 1, 1), "unknown dtype scalar kind (unspecified)");
    add("kind 15", scalar(15, 1, 1), "unknown dtype scalar kind (unspecified)");
    add("kind -1", scalar(-1, 1, 1), "unknown dtype scalar kind (unspecified)");
    add("endianness 0", scalar(5, 1, 1, 0), "unknown dtype endianness (not little or big)");
    // Endianness 1 is accepted, 2 is recognised and refused with its own message, and the values
    // on either side are unknown.
    add("endianness 2", scalar(5, 1, 1, 2), "big-endian dtypes are not supported");
    add("endianness 3", scalar(5, 1, 1, 3), "unknown dtype endianness (not little or big)");
    add("f32 alignment 8", scalar(10, 4, 8),
        "dtype alignment 8 does not match expected alignment 4 for scalar kind F32");
    add("bool [3] itemsize 1", scalar(14, 1, 1, 1, {3}),
        "dtype itemsize 1 does not match expected itemsize 3 for scalar kind Bool with shape size 3");
    // Five extents pass the archive's limit of 8 and are stopped by the core's limit of 4. Their
    // product of 1 matches the itemsize, so no earlier check fails.
    add("five extents", scalar(5, 1, 1, 1, {1, 1, 1, 1, 1}),
        "invalid dtype shape: Dtype shape length exceeds the maximum supported dim number 4");
    // Itemsize 0 agrees with 1 * 0, which lets the message get as far as the core's own shape
    // check.
    add("zero extent", scalar(5, 0, 1, 1, {0}), "invalid dtype shape: Dtype shape has zero elements");

    // Both fields are bad, each in another way. The error of the first one comes back, here and in
    // the swapped pair below, so fields are checked one after another.
    std::vector<v1::dtype_struct::Field> offset_then_missing;
    offset_then_missing.push_back(field("a", 65536, scalar(5, 1, 1)));
    offset_then_missing.push_back(field("b", 0, std::nullopt));
    add("field offset", fields_of(std::move(offset_then_missing), 2, 1),
        "dtype struct field offset exceeds maximum supported offset");
    std::vector<v1::dtype_struct::Field> missing_then_offset;
    missing_then_offset.push_back(field("a", 0, std::nullopt));
    missing_then_offset.push_back(field("b", 65536, scalar(5, 1, 1)));
    add("field dtype", fields_of(std::move(missing_then_offset), 2, 1), "dtype struct field is missing dtype");
    std::vector<v1::dtype_struct::Field> inner_fault;
    inner_fault.push_back(field("a", 0, scalar(5, 1, 1, 2)));
    add("inner failure unchanged", fields_of(std::move(inner_fault), 1, 1), "big-endian dtypes are not supported");
    // Field a covers bytes 0 to 3 and b starts at 2. Itemsize 8 and alignment 4 would suit two
    // such fields, which leaves the offset as the only thing wrong.
    std::vector<v1::dtype_struct::Field> overlapping;
    overlapping.push_back(field("a", 0, scalar(3, 4, 4)));
    overlapping.push_back(field("b", 2, scalar(3, 4, 4)));
    add("bad layout", fields_of(std::move(overlapping), 8, 4),
        "invalid dtype: field offsets are not in a valid packed or aligned layout");

    for (const Case& c : cases) {
        auto r = from_proto(c.message);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind(), c.kind) << c.name;
        EXPECT_EQ(r.error().message(), c.text) << c.name;
    }
}

TEST(DtypeConversions, TheDeepestStructNestingSurvivesAHeader) {
    // Whatever the core can hold, a block-table header carries and gives back.
    Dtype d = Dtype::scalar(ScalarKind::I16);
    // Each round wraps the dtype in a struct with one field at offset 0, so itemsize and alignment
    // stay 2 and only the depth grows.
    for (std::size_t i = 0; i < qel::dtype::STRUCT_DEPTH_MAX; ++i) d = make_struct({{"s", 0, d}}, {}, 2, 2);
    v1::BlockTableHeader header;
    // The header adds one more message around the dtype, so the decoder's nesting limit is tested
    // with that level counted in.
    header.dtype = to_proto(d);
    std::string wire;
    qel::archive::schema::encode(header, wire);
    auto decoded = qel::archive::schema::decode<v1::BlockTableHeader>(std::as_bytes(std::span(wire)));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_EQ(from_proto(*decoded->dtype).value(), d);
}

}  // namespace
