// The struct-field view: construction errors in order, what the view answers of itself, zero-copy reads that
// keep the input's buffer variant and strides with the start moved to the field, copies into caller buffers
// (fields at odd offsets, sub-array fields of every copy kernel), empty regions and read errors.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "qel/src/ops/sub_dtype.hpp"
#include "tests/cpp/ops/shape_ops/source_node.hpp"
#include "tests/cpp/support/context.hpp"
#include "tests/cpp/support/names.hpp"
#include "tests/cpp/support/node_conformance.hpp"

namespace {

using namespace qel_shape_test;
using qel::dtype::Field;
using qel::ops::sub_dtype::SubDtype;

Dtype scalar(ScalarKind k) { return Dtype::scalar(k); }

// Works on its own copy of the dtype, so a caller can shape a struct and still use the unshaped
// one, as the construction error rows do with xy. A refused shape marks the test as failed but
// does not stop it.
Dtype with_shape(Dtype d, std::vector<std::uint16_t> shape) {
    EXPECT_TRUE(d.set_shape(shape).has_value());
    return d;
}

// Offsets, item size and alignment are taken as given instead of being computed from the fields,
// which is what lets a test place an f32 at offset 1.
Dtype make_struct(std::vector<Field> fields, std::uint16_t itemsize, std::uint16_t alignment) {
    auto made = Dtype::new_struct(std::move(fields), {}, itemsize, qel::Alignment::of(alignment));
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return std::move(made).value();
}

// Packed: u8 at 0, f32 at 1, two i32 at 5 (8 bytes, alignment 4), three i32 at 13, f64 at 25, a nested
// aligned struct {i16, f64} at 33: 49 bytes.
Dtype packed_struct() {
    // The i16 ends at byte 2 and the f64 starts at 8, so this struct has six bytes of padding
    // inside it.
    const Dtype inner = make_struct({{"p", 0, scalar(ScalarKind::I16)}, {"q", 8, scalar(ScalarKind::F64)}}, 16, 8);
    // Each offset is the end of the field before, and 33 + 16 gives 49. Because the item size is
    // odd, a field's alignment changes from one element to the next: in a contiguous array "d"
    // lies at bytes 25, 74 and 123.
    return make_struct({{"a", 0, scalar(ScalarKind::U8)},
                        {"f", 1, scalar(ScalarKind::F32)},
                        {"two", 5, with_shape(scalar(ScalarKind::I32), {2})},
                        {"three", 13, with_shape(scalar(ScalarKind::I32), {3})},
                        {"d", 25, scalar(ScalarKind::F64)},
                        {"inner", 33, inner}},
                       49, 1);
}

// With pooled set, the source's reads come back as owned buffers, otherwise as read-only views;
// the zero-copy test relies on both. Pass stats to count the source's reads and its destruction.
ArrayStorageAny source(qel::DimDyn shape, Dtype dtype, bool pooled = false,
                       std::shared_ptr<NodeStats> stats = nullptr) {
    SourceOptions options;
    options.pooled = pooled;
    return qel_shape_test::source(shape, std::move(dtype), std::move(stats), options);
}

TEST(SubDtype, ConstructionErrorsInOrder) {
    struct Row {
        Dtype dtype;
        const char* name;
        const char* message;
    };
    const Dtype xy = make_struct({{"x", 0, scalar(ScalarKind::I32)}, {"y", 4, scalar(ScalarKind::I32)}}, 8, 4);
    // Field "e" has no bytes and shares offset 0 with "a", so the struct itself has a size of 4
    // and only the chosen field is zero-sized.
    const Dtype with_empty = make_struct({{"e", 0, make_struct({}, 0, 1)}, {"a", 0, scalar(ScalarKind::I32)}}, 4, 4);
    const Row rows[] = {
        {xy, "X", "dtype {} does not have a field named 'X'"},
        {xy, " x", "dtype {} does not have a field named ' x'"},
        {scalar(ScalarKind::I32), "x", "dtype i32 does not have a field named 'x'"},
        // The sub-array test comes first and looks at no field, nor at the kind.
        {with_shape(xy, {2}), "x", "Can only take sub-field of a struct dtype with non-custom shape, but got dtype {}"},
        {with_shape(scalar(ScalarKind::I32), {3}), "x",
         "Can only take sub-field of a struct dtype with non-custom shape, but got dtype {}"},
        {with_empty, "e", "arrays of a zero-sized dtype are not supported: {}"},
    };
    // Each row gets fresh stats, so a destroyed count of 1 can only come from this row's input. It
    // is checked while the failed result is still alive, which shows that the error does not keep
    // the input.
    for (const Row& row : rows) {
        auto stats = std::make_shared<NodeStats>();
        auto made = SubDtype::create(source(qel::DimDyn{3}, row.dtype, false, stats), row.name);
        ASSERT_FALSE(made.has_value()) << row.name;
        EXPECT_EQ(made.error().kind(), ErrorKind::UnsupportedDtype);
        // The zero-sized message names the dtype of the field, which is field 0 in that row; the
        // other messages name the dtype of the input.
        const Dtype& shown =
            std::string_view(row.message).starts_with("arrays") ? row.dtype.fields()[0].dtype : row.dtype;
        // The pattern comes from the table, so it must be passed as a runtime format string. The
        // i32 row has no placeholder, and fmt ignores the argument left over.
        EXPECT_EQ(made.error().message(), fmt::format(fmt::runtime(row.message), shown));
        // The input has been released.
        EXPECT_EQ(stats->destroyed, 1);
    }
}

TEST(SubDtype, WhatTheViewAnswers) {
    const Dtype dt = packed_struct();
    SourceOptions options;
    // The input is tagged as a leaf so that the derived tag expected below can only come from the
    // view.
    options.tag = qel::storage::params::SPEC_TAG_LEAF;
    auto input = qel_shape_test::source(qel::DimDyn{2, 2}, dt, nullptr, options);
    SubDtype view = SubDtype::create(input, "three").value();
    EXPECT_EQ(view.field_offset(), 13);
    EXPECT_EQ(view.dtype(), with_shape(scalar(ScalarKind::I32), {3}));
    // The item size covers the whole sub-array, 3 * 4 = 12 bytes. Its dimension stays in the dtype
    // and does not join the view's shape, which remains 2 by 2.
    EXPECT_EQ(view.dtype().itemsize(), 12);
    EXPECT_EQ(std::vector<std::uint64_t>(view.shape().begin(), view.shape().end()), (std::vector<std::uint64_t>{2, 2}));
    EXPECT_EQ(view.spec().tag(), qel::storage::params::SPEC_TAG_DERIVED);
    // Addresses are compared, not values: the view must pass on the input's own dynamic part, and
    // an equal copy would fail.
    EXPECT_EQ(&view.spec().dynamic(), &input.meta().spec.dynamic());
    EXPECT_EQ(view.spec().shared(), input.meta().spec.shared());
    const auto info = view.info();
    EXPECT_EQ(info.name, "SubDtype");
    // Must stop the test on failure, since the next check indexes the first child.
    ASSERT_EQ(info.children.size(), 1u);
    EXPECT_EQ(info.children.as_span()[0]->info().name, "Any");
    EXPECT_FALSE(view.as_compact().has_value());
    // A nested struct field is viewed again by its own field names.
    auto inner = ArrayStorageAny::create(SubDtype::create(input, "inner").value());
    SubDtype q = SubDtype::create(inner, "q").value();
    EXPECT_EQ(q.dtype(), scalar(ScalarKind::F64));
    // The offset counts from the start of the nested struct, not from the outer element, where "q"
    // lies at 33 + 8 = 41.
    EXPECT_EQ(q.field_offset(), 8);
}

// The field's bytes of a source element.
std::vector<std::uint8_t> field_bytes(const SourceNode& src, const Index& at, std::size_t offset, std::size_t size) {
    // Takes the half-open byte range from offset to offset + size, for example bytes 25 to 32 for
    // "d". The expected bytes come from the source element directly, so they do not depend on the
    // view under test.
    const std::vector<std::uint8_t> e = src.element(at);
    return {e.begin() + static_cast<std::ptrdiff_t>(offset), e.begin() + static_cast<std::ptrdiff_t>(offset + size)};
}

TEST(SubDtype, ReadsEveryFieldWithoutAndWithACallerBuffer) {
    const Dtype dt = packed_struct();
    ReadContext ctx = make_ctx();
    for (bool pooled : {false, true}) {
        // The rank 0 shape holds one element and the shape {2, 0} holds none, so both edges run
        // through the same checks as the ordinary shapes.
        for (const qel::DimDyn& shape : {qel::DimDyn{5}, qel::DimDyn{3, 4}, qel::DimDyn{}, qel::DimDyn{2, 0}}) {
            auto input = source(shape, dt, pooled);
            const SourceNode& src = qel_shape_test::source_of(input);
            for (const Field& f : dt.fields()) {
                SCOPED_TRACE(fmt::format("field {} shape {} pooled {}", f.name, shape, pooled));
                SubDtype view = SubDtype::create(input, f.name).value();
                const std::size_t size = f.dtype.itemsize();
                for (const auto& box : qel_shape_test::sample_boxes(shape.extents(), 20)) {
                    qel_shape_test::check_reads(
                        view, box, size, [&](const Index& at) { return field_bytes(src, at, f.offset, size); }, ctx);
                }
            }
        }
    }
}

TEST(SubDtype, ZeroCopyKeepsTheVariantAndStrides) {
    const Dtype dt = packed_struct();
    ReadContext ctx = make_ctx();
    // Ranges are half-open: rows 1 and 2 with both columns. Starting at row 1 keeps the box from
    // beginning at the source's first element.
    const std::vector<qel::Range> box = {{1, 3}, {0, 2}};
    for (bool pooled : {false, true}) {
        auto input = source(qel::DimDyn{3, 2}, dt, pooled);
        SubDtype view = SubDtype::create(input, "f").value();
        auto whole = input.read_data(box, ctx, nullptr).value();
        auto read = view.read_data(box, ctx, nullptr).value();
        EXPECT_EQ(read.is_owned(), pooled);
        EXPECT_EQ(read.is_read_only(), !pooled);
        EXPECT_EQ(read.strides(), whole.strides());
        if (!pooled) {
            // The same memory, one byte on: the field's start is not realigned.
            EXPECT_EQ(read.data().data(), whole.data().data() + 1);
            // Only the start moves. The data still runs to the end of the input's buffer and is
            // not cut after the last field.
            EXPECT_EQ(read.data().size(), whole.data().size() - 1);
        } else {
            // An owned buffer records the move as an offset within itself, here the 1 byte at
            // which "f" starts.
            EXPECT_EQ(std::get<StridedBuf::Owned>(read.variant()).offset, 1u);
        }
    }
    // A writable view given back by the input stays writable.
    std::vector<std::uint8_t> mem(3 * 49);
    // Ignores the requested ranges and returns all three elements, so it suits only reads of the
    // whole array, such as the one below. It keeps a pointer to the caller's bytes, which must
    // outlive it.
    class WritableSource final : public ArrayStorage {
    public:
        explicit WritableSource(std::vector<std::uint8_t>& mem, const Dtype& dt) : mem_(&mem), dt_(dt) {}
        Result<StridedBuf> read_data(std::span<const Range>, ReadContext&, StridedBuf*) const override {
            return StridedBuf::writable(mem_->data(), mem_->size(), {49});
        }
        std::span<const std::uint64_t> shape() const override { return shape_; }
        const Dtype& dtype() const override { return dt_; }
        params::ArraySpec spec() const override { return spec_.as_spec(); }
        qel::storage::info::ArrayStorageInfo info() const override { return {{}, "Writable"}; }

    private:
        std::vector<std::uint8_t>* mem_;
        Dtype dt_;
        std::uint64_t shape_[1] = {3};
        params::ArraySpecOwned spec_ = qel_test::test_spec(params::SPEC_TAG_LEAF);
    };
    SubDtype d = SubDtype::create(ArrayStorageAny::create(WritableSource(mem, dt)), "d").value();
    const std::vector<qel::Range> all = {{0, 3}};
    auto read = d.read_data(all, ctx, nullptr).value();
    EXPECT_FALSE(read.is_read_only());
    EXPECT_FALSE(read.is_owned());
    // Element 0 of "d" starts 25 bytes into the caller's own memory, so nothing was copied.
    EXPECT_EQ(read.data().data(), mem.data() + 25);
}

TEST(SubDtype, EmptyRegion) {
    const Dtype dt = packed_struct();
    ReadContext ctx = make_ctx();
    auto input = source(qel::DimDyn{3, 2}, dt, true);
    SubDtype view = SubDtype::create(input, "d").value();
    // The first range is empty, so the box holds no elements although the second spans two
    // columns.
    const std::vector<qel::Range> box = {{1, 1}, {0, 2}};
    // Without a caller buffer the input's result comes back unchanged.
    auto read = view.read_data(box, ctx, nullptr).value();
    // The offset stays 0 and does not become 25: the field offset is not applied when there are no
    // elements.
    EXPECT_EQ(std::get<StridedBuf::Owned>(read.variant()).offset, 0u);
    // With one, nothing is written and its view is given.
    std::vector<std::uint8_t> mem(16, 0xEE);
    // The bytes are prefilled with 0xEE so that a stray write shows up in the last check.
    StridedBuf out = StridedBuf::writable(mem.data(), mem.size(), {16, 8});
    auto into = view.read_data(box, ctx, &out).value();
    EXPECT_EQ(into.data().data(), mem.data());
    EXPECT_EQ(mem, std::vector<std::uint8_t>(16, 0xEE));
}

TEST(SubDtype, ReadErrorsComeBeforeAnyWrite) {
    auto stats = std::make_shared<NodeStats>();
    auto input = source(qel::DimDyn{2, 3}, packed_struct(), false, stats);
    SubDtype view = SubDtype::create(input, "f").value();
    ReadContext ctx = make_ctx();
    // Bounds are the input's read's business, after the destination.
    expect_request_checks(view, ctx, CheckOrder::RanksDestinationRanges);
    // None of the refused requests was counted as a read by the source.
    EXPECT_EQ(stats->reads, 0);
}

}  // namespace
