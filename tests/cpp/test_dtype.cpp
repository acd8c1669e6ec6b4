// Element descriptions: struct layouts, sub-array shapes, equality and text forms.
#include <gtest/gtest.h>

#include "qel/src/dtype.hpp"
#include "qel/src/element_type.hpp"

namespace {

using qel::Alignment;
using qel::Dtype;
using qel::ScalarKind;
using qel::dtype::Field;
using qel::dtype::StructLayout;

// Checks how element descriptions are built, refused, compared and printed. Small helpers make
// scalars, two-field structs, deep nestings and very wide records, and the tests feed them to
// Dtype::new_struct and set_shape, which report bad input as an error value instead of stopping.
// Most tests walk a table whose rows hold the input and the expected outcome. Sizes, offsets and
// alignments are 16-bit, so several cases sit where a sum or product just leaves that range. Error
// texts are compared word for word, so rewording a message means changing it here too.
Dtype scalar(ScalarKind k) { return Dtype::scalar(k); }

// The offsets are taken as given and nothing is checked here, so callers can describe broken
// layouts and leave the refusal to new_struct.
std::vector<Field> xy(ScalarKind kx, std::uint16_t ox, ScalarKind ky, std::uint16_t oy) {
    return {Field{"x", ox, scalar(kx)}, Field{"y", oy, scalar(ky)}};
}

TEST(Dtype, ScalarConstants) {
    struct Row {
        ScalarKind kind;
        std::uint16_t itemsize, alignment;
        const char* text;
    };
    // The alignment of a complex kind is that of one component, not of the pair: Complex<f32> is 8
    // bytes but aligned to 4.
    const Row rows[] = {
        {ScalarKind::I8, 1, 1, "i8"},
        {ScalarKind::I16, 2, 2, "i16"},
        {ScalarKind::I32, 4, 4, "i32"},
        {ScalarKind::I64, 8, 8, "i64"},
        {ScalarKind::U8, 1, 1, "u8"},
        {ScalarKind::U16, 2, 2, "u16"},
        {ScalarKind::U32, 4, 4, "u32"},
        {ScalarKind::U64, 8, 8, "u64"},
        {ScalarKind::F16, 2, 2, "f16"},
        {ScalarKind::F32, 4, 4, "f32"},
        {ScalarKind::F64, 8, 8, "f64"},
        {ScalarKind::ComplexF32, 8, 4, "Complex<f32>"},
        {ScalarKind::ComplexF64, 16, 8, "Complex<f64>"},
        {ScalarKind::Bool, 1, 1, "bool"},
    };
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& r = rows[i];
        // The row index must equal the enum value, so the rows have to stay in the order of
        // ScalarKind, counted from 0. A kind inserted in the middle of the enum needs its row at
        // the same position.
        EXPECT_EQ(static_cast<std::size_t>(r.kind), i);
        Dtype d = scalar(r.kind);
        EXPECT_EQ(d.itemsize(), r.itemsize);
        EXPECT_EQ(d.alignment().get(), r.alignment);
        EXPECT_EQ(d.to_string(), r.text);
        EXPECT_TRUE(d.is_plain_scalar());
    }
    // The mapping from C++ types must land on the same descriptions as the kinds in the table.
    EXPECT_EQ(qel::element_type::dtype_of<qel::c32>(), scalar(ScalarKind::ComplexF32));
    EXPECT_EQ(qel::element_type::dtype_of<qel::Bool>().to_string(), "bool");
}

TEST(Dtype, StructLayouts) {
    struct Row {
        std::vector<Field> fields;
        std::uint16_t itemsize, alignment;
        int expected;  // 0 aligned, 1 packed, -1 refused
    };
    const auto I32 = ScalarKind::I32;
    const auto U8 = ScalarKind::U8;
    std::vector<Row> rows;
    // The i32 ends at 4 and the u8 at 5; rounded up to the alignment 4 that gives 8, so this is
    // the aligned layout.
    rows.push_back({xy(I32, 0, U8, 4), 8, 4, 0});
    // Same offsets without tail padding: the fields end at 5 and the alignment is 1, which is the
    // packed layout.
    rows.push_back({xy(I32, 0, U8, 4), 5, 1, 1});
    // A mix of the two rules is refused: alignment 4 calls for itemsize 8, while a packed size of
    // 5 calls for alignment 1.
    rows.push_back({xy(I32, 0, U8, 4), 5, 4, -1});
    // The opposite mix: alignment 1 leaves no room for the three bytes of tail padding.
    rows.push_back({xy(I32, 0, U8, 4), 8, 1, -1});
    // The padding sits between the fields here: the u8 ends at 1 and the i32 moves up to the next
    // multiple of 4.
    rows.push_back({xy(U8, 0, I32, 4), 8, 4, 0});
    rows.push_back({xy(U8, 0, I32, 1), 5, 1, 1});
    // After the one-byte field the i32 may start at 1 (packed) or at 4 (aligned). Offset 2 is
    // neither, even though the itemsize matches the end of the last field.
    rows.push_back({xy(U8, 0, I32, 2), 6, 1, -1});
    rows.push_back({{Field{"a", 0, scalar(U8)}}, 1, 1, 0});  // both rules hold: aligned wins
    // A struct with no fields is valid only with itemsize 0 and alignment 1, and it counts as
    // aligned. The two rows after it change one of these values each and are refused.
    rows.push_back({{}, 0, 1, 0});
    rows.push_back({{}, 1, 1, -1});
    rows.push_back({{}, 0, 2, -1});
    for (auto& r : rows) {
        auto d = Dtype::new_struct(r.fields, {}, r.itemsize, Alignment::of(r.alignment));
        if (r.expected < 0) {
            // ASSERT rather than EXPECT, because the lines after it read the error, which is there
            // only when the call failed.
            ASSERT_FALSE(d.has_value());
            EXPECT_EQ(d.error().kind(), qel::ErrorKind::InvalidArgument);
            EXPECT_EQ(d.error().message(), "field offsets are not in a valid packed or aligned layout");
        } else {
            ASSERT_TRUE(d.has_value()) << d.error().message();
            EXPECT_EQ(*d->layout(), r.expected == 0 ? StructLayout::Aligned : StructLayout::Packed);
        }
    }
}

TEST(Dtype, StructLayoutWalkPastU16IsRefused) {
    // Two 40000-byte fields: the exact running end (80000) can never equal a 16-bit itemsize.
    Dtype big = scalar(ScalarKind::U8);
    // 40000 one-byte elements still fit a 16-bit itemsize, so each field is valid alone and only
    // their sum is too large.
    ASSERT_TRUE(big.set_shape(std::vector<std::uint16_t>{40000}).has_value());
    std::vector<Field> fields = {Field{"a", 0, big}, Field{"b", 40000, big}};
    // 80000 & 0xffff is 14464, the value a 16-bit running sum would wrap to. A layout walk done in
    // 16 bits would find a match here and accept the struct.
    auto d = Dtype::new_struct(fields, {}, static_cast<std::uint16_t>(80000 & 0xffff), Alignment::of(1));
    EXPECT_FALSE(d.has_value());
}

TEST(Dtype, FieldNamesAreUnique) {
    // The first field that repeats a name is the one named, at any position and at any nesting level.
    auto twice = Dtype::new_struct(xy(ScalarKind::I32, 0, ScalarKind::U8, 4), {}, 5, Alignment::of(1));
    ASSERT_TRUE(twice.has_value());
    // The offsets form a correct packed layout (0, 4, 12, 13, 18, end 19), so a refusal can come
    // only from the names. Two names repeat, at index 3 and at index 4, and the earlier repeat
    // must be the one reported. The name a differs from a followed by a quote, so those two do not
    // clash.
    std::vector<Field> fields = {Field{"a", 0, scalar(ScalarKind::I32)}, Field{"b", 4, scalar(ScalarKind::F64)},
                                 Field{"a\"", 12, scalar(ScalarKind::U8)}, Field{"b", 13, *twice},
                                 Field{"a\"", 18, scalar(ScalarKind::U8)}};
    auto d = Dtype::new_struct(fields, {}, 19, Alignment::of(1));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), qel::ErrorKind::InvalidArgument);
    EXPECT_EQ(d.error().message(), "duplicate field name \"b\"");
    // The nested struct has a field x of its own. With the b clash gone, the next repeat is
    // reported, and x is not it.
    fields[3].name = "x";
    d = Dtype::new_struct(fields, {}, 19, Alignment::of(1));
    ASSERT_FALSE(d.has_value());
    // The quote inside the name is escaped in the message.
    EXPECT_EQ(d.error().message(), "duplicate field name \"a\\\"\"");
    fields[4].name = "y";
    // The outer names x and y now equal the names inside the nested struct, and this is accepted:
    // names need to be unique only within one struct.
    EXPECT_TRUE(Dtype::new_struct(fields, {}, 19, Alignment::of(1)).has_value());

    // Many fields (more than a table on the stack holds): the last repeats one near the start.
    std::vector<Field> many;
    // Each field is one byte at offset i, so 100 fields fill 100 bytes without a gap and the
    // layout stays valid.
    for (std::uint16_t i = 0; i < 100; ++i) many.push_back(Field{"f" + std::to_string(i), i, scalar(ScalarKind::U8)});
    EXPECT_TRUE(Dtype::new_struct(many, {}, 100, Alignment::of(1)).has_value());
    many.back().name = "f7";
    d = Dtype::new_struct(many, {}, 100, Alignment::of(1));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message(), "duplicate field name \"f7\"");
}

TEST(Dtype, ShapeErrors) {
    struct Row {
        std::vector<std::uint16_t> shape;
        std::uint16_t itemsize;
        const char* message;  // nullptr: accepted
    };
    // The itemsize covers the whole sub-array. Shape {3} with 24 bytes leaves 8 per element, the
    // aligned size of the struct, while 25 does not divide by 3. Five dimensions are refused
    // although their product is 1, and 256 * 256 = 65536 is one more than 16 bits hold.
    const Row rows[] = {
        {{3}, 24, nullptr},
        {{3}, 25, "Dtype itemsize is not a multiple of the shape product"},
        {{1, 1, 1, 1, 1}, 8, "Dtype shape length exceeds the maximum supported dim number 4"},
        {{256, 256}, 8, "Dtype shape overflow"},
        {{4, 0}, 8, "Dtype shape has zero elements"},
    };
    for (const Row& r : rows) {
        auto d = Dtype::new_struct(xy(ScalarKind::I32, 0, ScalarKind::U8, 4), r.shape, r.itemsize, Alignment::of(4));
        if (r.message == nullptr) {
            ASSERT_TRUE(d.has_value());
            EXPECT_EQ(d->itemsize(), r.itemsize);
        } else {
            ASSERT_FALSE(d.has_value());
            EXPECT_EQ(d.error().message(), r.message);
        }
    }
}

TEST(Dtype, SetShape) {
    Dtype f64 = scalar(ScalarKind::F64);
    // The product 10000 fits 16 bits, but 10000 * 8 = 80000 bytes do not, and this is reported
    // with the same overflow text.
    auto r = f64.set_shape(std::vector<std::uint16_t>{10000});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Dtype shape overflow");
    EXPECT_EQ(f64, scalar(ScalarKind::F64));  // unchanged on error

    Dtype f32 = scalar(ScalarKind::F32);
    ASSERT_TRUE(f32.set_shape(std::vector<std::uint16_t>{2}).has_value());
    EXPECT_EQ(f32.itemsize(), 8);
    EXPECT_EQ(f32.to_string(), "Dtype { scalar: F32, shape: [2], itemsize: 8, alignment: 4 }");
    // Three elements of the scalar's 4 bytes give 12. Nesting over the earlier shape [2] would
    // give 3 * 8 = 24.
    ASSERT_TRUE(f32.set_shape(std::vector<std::uint16_t>{3}).has_value());  // replaces, does not nest
    EXPECT_EQ(f32.itemsize(), 12);
    // An empty shape removes the sub-array, and the short text form returns with it.
    ASSERT_TRUE(f32.set_shape({}).has_value());
    EXPECT_EQ(f32.itemsize(), 4);
    EXPECT_EQ(f32.to_string(), "f32");

    Dtype one = scalar(ScalarKind::F32);
    ASSERT_TRUE(one.set_shape(std::vector<std::uint16_t>{1}).has_value());
    EXPECT_EQ(one.to_string(), "Dtype { scalar: F32, shape: [1], itemsize: 4, alignment: 4 }");
    // Shape [1] keeps the itemsize at 4 but is still a different dtype from the bare scalar, so
    // equality has to look at the shape and not just at the size.
    EXPECT_NE(one, scalar(ScalarKind::F32));
}

TEST(Dtype, StructEqualityAndDebugForm) {
    auto a = Dtype::new_struct(xy(ScalarKind::I32, 0, ScalarKind::U8, 4), {}, 8, Alignment::of(4)).value();
    auto b = Dtype::new_struct(xy(ScalarKind::I32, 0, ScalarKind::U8, 4), {}, 8, Alignment::of(4)).value();
    EXPECT_EQ(a, b);
    EXPECT_EQ(Dtype(a), a);  // deep copy
    // Only the name of the second field changes; offsets, types and size stay equal, so the
    // inequality rests on the name.
    auto renamed = xy(ScalarKind::I32, 0, ScalarKind::U8, 4);
    renamed[1].name = "z";
    EXPECT_NE(a, Dtype::new_struct(renamed, {}, 8, Alignment::of(4)).value());
    // The i32 ends at 4 and a u8 needs no padding, so both rules put y at 4. Offset 5 fits
    // neither.
    auto moved = Dtype::new_struct(xy(ScalarKind::I32, 0, ScalarKind::U8, 5), {}, 8, Alignment::of(1));
    ASSERT_FALSE(moved.has_value());  // neither layout
    // Inside a struct, scalars are written in the long form, although a scalar printed alone is
    // just "i32".
    EXPECT_EQ(a.to_string(),
              "Dtype { fields: [(\"x\", 0, Dtype { scalar: I32, shape: [], itemsize: 4, alignment: 4 }), "
              "(\"y\", 4, Dtype { scalar: U8, shape: [], itemsize: 1, alignment: 1 })], shape: [], itemsize: 8, "
              "alignment: 4 }");

    std::vector<Field> quoted = {Field{"a\"b", 0, scalar(ScalarKind::U8)}};
    auto q = Dtype::new_struct(quoted, {}, 1, Alignment::of(1)).value();
    EXPECT_EQ(q.debug(),
              "Dtype { fields: [(\"a\\\"b\", 0, Dtype { scalar: U8, shape: [], itemsize: 1, alignment: 1 })], "
              "shape: [], itemsize: 1, alignment: 1 }");

    // Static field lists compare by content with owned ones.
    static const std::vector<Field> static_fields = xy(ScalarKind::I32, 0, ScalarKind::U8, 4);
    // The layout is passed in here, whereas new_struct works it out from the offsets. The list has
    // static storage, so it outlives any dtype made from it.
    auto s = Dtype::from_static_fields(static_fields, StructLayout::Aligned, {}, 8, Alignment::of(4));
    EXPECT_EQ(s, a);
    // Both are 8 bytes, but a struct and a scalar do not compare equal because of their size.
    EXPECT_NE(s, scalar(ScalarKind::U64));
}

// A struct `levels` deep around one f64 (a struct of the f64 alone is one level).
qel::Result<Dtype> nested(std::size_t levels) {
    Dtype d = scalar(ScalarKind::F64);
    for (std::size_t i = 0; i < levels; ++i) {
        // The single field at offset 0 keeps size and alignment at 8 on each level, so only the
        // depth grows. A refusal on any level becomes the result of the whole function.
        d = QEL_TRY(Dtype::new_struct({Field{"s", 0, d}}, {}, 8, Alignment::of(8)));
    }
    return d;
}

TEST(Dtype, StructNestingStopsAtTheLimit) {
    EXPECT_EQ(scalar(ScalarKind::U8).struct_depth(), 0u);
    // The limit itself is allowed; the struct wrapped around this one further down is the first to
    // be refused.
    const Dtype deepest = nested(qel::dtype::STRUCT_DEPTH_MAX).value();
    EXPECT_EQ(deepest.struct_depth(), qel::dtype::STRUCT_DEPTH_MAX);
    // The depth is the deepest field's, whatever the order of the fields.
    const Dtype wide = Dtype::new_struct({Field{"a", 0, scalar(ScalarKind::F64)}, Field{"b", 8, nested(3).value()}}, {},
                                         16, Alignment::of(8))
                           .value();
    // The scalar field adds no depth and nested(3) brings 3, so the enclosing struct makes 4.
    EXPECT_EQ(wide.struct_depth(), 4u);
    auto deeper = Dtype::new_struct({Field{"s", 0, deepest}}, {}, 8, Alignment::of(8));
    ASSERT_FALSE(deeper.has_value());
    EXPECT_EQ(deeper.error().kind(), qel::ErrorKind::InvalidArgument);
    EXPECT_EQ(deeper.error().message(), "nested deeper than 32 levels, the most an archive can hold");
}

// A packed record of `outer` records of `inner` bytes each, then `extra` bytes: outer * (inner + 1) + extra fields.
qel::Result<Dtype> record_of_records(std::size_t outer, std::size_t inner, std::size_t extra) {
    // This inner record is built even when outer is 0, so inner must describe a valid struct in
    // that case too.
    std::vector<Field> bytes;
    for (std::size_t i = 0; i < inner; ++i) {
        bytes.push_back(Field{fmt::format("b{}", i), static_cast<std::uint16_t>(i), scalar(ScalarKind::U8)});
    }
    const Dtype record = QEL_TRY(Dtype::new_struct(bytes, {}, static_cast<std::uint16_t>(inner), Alignment::of(1)));
    std::vector<Field> fields;
    for (std::size_t i = 0; i < outer; ++i) {
        // Offsets are narrowed to 16 bits, so outer * inner + extra has to stay at or below 65535.
        // The largest record of records used here ends at 256 * 255 + 1 = 65281.
        fields.push_back(Field{fmt::format("r{}", i), static_cast<std::uint16_t>(i * inner), record});
    }
    for (std::size_t i = 0; i < extra; ++i) {
        fields.push_back(
            Field{fmt::format("e{}", i), static_cast<std::uint16_t>(outer * inner + i), scalar(ScalarKind::U8)});
    }
    return Dtype::new_struct(std::move(fields), {}, static_cast<std::uint16_t>(outer * inner + extra),
                             Alignment::of(1));
}

// `levels` structs of two fields, each the level below, over an empty struct: 2^(levels + 1) - 2 fields.
qel::Result<Dtype> doubled(std::size_t levels) {
    // The empty struct has size 0, so both fields of each level can sit at offset 0 and the
    // itemsize stays 0. The field count can double again and again without meeting the 16-bit size
    // limit. One level gives 2 fields, two levels give 2 * (2 + 1) = 6.
    Dtype d = QEL_TRY(Dtype::new_struct({}, {}, 0, Alignment::of(1)));
    for (std::size_t i = 0; i < levels; ++i)
        d = QEL_TRY(Dtype::new_struct({{"a", 0, d}, {"b", 0, d}}, {}, 0, Alignment::of(1)));
    return d;
}

TEST(Dtype, FieldsAreBoundedCountingEveryLevel) {
    EXPECT_EQ(scalar(ScalarKind::U8).field_count(), 0u);
    EXPECT_EQ(nested(3).value().field_count(), 3u);
    struct Row {
        const char* name;
        qel::Result<Dtype> made;
        std::size_t fields;  // 0 when refused
    };
    // 256 records of 255 bytes count 256 * (255 + 1) = 65536 fields, exactly the limit, and one
    // byte more is refused. Doubling 15 times gives 65534, and 16 times would give 131070. The
    // refused rows stay within the itemsize and depth limits, so the field count is the reason.
    const Row rows[] = {
        {"256 records of 255 bytes", record_of_records(256, 255, 0), 65536},
        {"and one byte more", record_of_records(256, 255, 1), 0},
        {"a flat record of 65,535 bytes", record_of_records(0, 1, 65535), 65535},
        {"15 doubled levels", doubled(15), 65534},
        {"16 doubled levels", doubled(16), 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.fields != 0) {
            ASSERT_TRUE(row.made.has_value()) << row.made.error().message();
            EXPECT_EQ(row.made->field_count(), row.fields);
            // A copy must report the same count as the dtype it came from.
            EXPECT_EQ(Dtype(*row.made).field_count(), row.fields);
        } else {
            ASSERT_FALSE(row.made.has_value());
            EXPECT_EQ(row.made.error().kind(), qel::ErrorKind::InvalidArgument);
            EXPECT_EQ(row.made.error().message(),
                      "more than 65536 fields, nested ones included, the most a dtype can hold");
        }
    }
}

TEST(Dtype, MessagesShowTheStartOfALongDtype) {
    // The cut never splits a character: é is 2 bytes, € 3.
    const std::string a300(300, 'a');
    struct Row {
        std::string text, shown;
    };
    // The limit is 300 bytes, and the dots come on top of it. 300 bytes are shown whole and 301
    // are cut. With 299 letters and a two-byte character the cut would fall inside that character,
    // so it moves back to 299; with 298 letters and a three-byte one it moves back to 298.
    const Row rows[] = {
        {a300, a300},
        {a300 + "a", a300 + "..."},
        {a300.substr(1) + "\xC3\xA9", a300.substr(1) + "..."},
        {a300.substr(2) + "\xE2\x82\xAC", a300.substr(2) + "..."},
        {a300.substr(1) + "\xE2\x82\xAC", a300.substr(1) + "..."},
        {a300 + "\xC3\xA9", a300 + "..."},
        {"", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(qel::dtype::message_text(row.text), row.shown) << row.text.size();

    // A long description is shown by its start, built only that far; a short one whole (above).
    for (const Dtype& d : {record_of_records(256, 255, 0).value(), doubled(15).value(), nested(32).value()}) {
        const std::string full = d.debug();
        // debug() gives the whole text whatever its length. It must be longer than the limit for
        // the comparison below to test the cut.
        ASSERT_GT(full.size(), qel::dtype::MESSAGE_TEXT_MAX);
        // The field names are plain ASCII, so the cut falls exactly at the limit and a byte-wise
        // substr gives the expected start.
        EXPECT_EQ(d.to_string(), full.substr(0, qel::dtype::MESSAGE_TEXT_MAX) + "...");
        EXPECT_EQ(fmt::format("{}", d), d.to_string());
    }
}

TEST(Dtype, AlignmentValues) {
    EXPECT_FALSE(Alignment::from_u64(0).has_value());
    EXPECT_FALSE(Alignment::from_u64(3).has_value());
    // 65536 is a power of two but needs 17 bits. 32768 is the largest power of two that a 16-bit
    // alignment can hold.
    EXPECT_FALSE(Alignment::from_u64(65536).has_value());
    EXPECT_EQ(Alignment::from_u64(32768)->get(), 32768);
}

}  // namespace
