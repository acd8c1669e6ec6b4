// The selection node: the loop table by itemsize and alignment, every selection loop against a reference at
// lengths around its block step and at odd addresses, construction errors and their order, what the node
// answers of itself, and reads against the per-element rule with every kind of input buffer and destination.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "qel/src/ops/where_op.hpp"
#include "tests/cpp/ops/plain_support.hpp"
#include "tests/cpp/ops/shape_ops/source_node.hpp"
#include "tests/cpp/support/context.hpp"
#include "tests/cpp/support/names.hpp"
#include "tests/cpp/support/node_conformance.hpp"

namespace {

using namespace qel_shape_test;
using qel::ops::where_op::SelectCarrier;
using qel::ops::where_op::Where;
using qel_test::ops::Extents;
using qel_test::ops::plain_of_bytes;

// Compares the selection loops and the Where node with a rule worked out here element by element:
// x where the condition byte is nonzero, y where it is zero. The loop tests call the functions
// from select_line_fn directly on raw buffers. The node tests build a condition, x and y, pass
// them to Where::create and read boxes from the result. Sources passed as named handles stay owned
// by the test, so their counters and elements can still be asked for after a read. Random bytes
// are seeded, so a failure repeats.
qel::Dtype scalar(ScalarKind k) { return qel::Dtype::scalar(k); }

// A packed or aligned struct of n u8 fields, or of n fields of one scalar kind.
qel::Dtype struct_of(ScalarKind kind, std::size_t n, bool packed_after_u8 = false) {
    std::vector<qel::dtype::Field> fields;
    std::uint16_t offset = 0;
    if (packed_after_u8) {
        fields.push_back({"pad", 0, scalar(ScalarKind::U8)});
        offset = 1;
    }
    for (std::size_t i = 0; i < n; ++i) {
        fields.push_back({fmt::format("f{}", i), offset, scalar(kind)});
        offset = static_cast<std::uint16_t>(offset + scalar(kind).itemsize());
    }
    auto made = qel::Dtype::new_struct(std::move(fields), {}, offset,
                                       packed_after_u8 ? qel::Alignment::of(1) : scalar(kind).alignment());
    EXPECT_TRUE(made.has_value()) << made.error().message();
    return std::move(made).value();
}

// Itemsize alone does not choose the carrier: 8 bytes take U64 at alignment 8, the U32 pair at 4
// and the generic loop at 2. Sizes without a carrier of their own, 0 among them, fall to Generic.
TEST(WhereLoops, CarrierByItemsizeAndAlignment) {
    struct Row {
        std::uint16_t itemsize, alignment;
        SelectCarrier carrier;
    };
    const Row rows[] = {
        {1, 1, SelectCarrier::U8},      {2, 2, SelectCarrier::U16},      {2, 1, SelectCarrier::Generic},
        {4, 4, SelectCarrier::U32},     {4, 2, SelectCarrier::U32},      {4, 1, SelectCarrier::Generic},
        {8, 8, SelectCarrier::U64},     {8, 4, SelectCarrier::U32x2},    {8, 2, SelectCarrier::Generic},
        {16, 16, SelectCarrier::U64x2}, {16, 8, SelectCarrier::U64x2},   {16, 4, SelectCarrier::Generic},
        {3, 1, SelectCarrier::Generic}, {12, 4, SelectCarrier::Generic}, {32, 8, SelectCarrier::Generic},
        {0, 1, SelectCarrier::Generic},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(qel::ops::where_op::select_carrier(r.itemsize, r.alignment), r.carrier)
            << r.itemsize << " bytes, alignment " << r.alignment;
    }
    // The scalar kinds map to the rows of their size; the complex ones to the paired carriers.
    EXPECT_EQ(qel::ops::where_op::select_carrier(8, scalar(ScalarKind::ComplexF32).alignment().get()),
              SelectCarrier::U32x2);
    EXPECT_EQ(qel::ops::where_op::select_carrier(16, scalar(ScalarKind::ComplexF64).alignment().get()),
              SelectCarrier::U64x2);
}

// Every loop, contiguous and strided, against the per-element rule, at lengths around the block steps, at
// addresses one byte off, with condition bytes other than 0 and 1 (which count as true).
TEST(WhereLoops, EveryLoopMatchesTheRule) {
    struct Carrier {
        SelectCarrier carrier;
        std::size_t itemsize;
    };
    // Generic has no size of its own, so it is run twice, at 3 bytes and at 32.
    const Carrier carriers[] = {{SelectCarrier::U8, 1},      {SelectCarrier::U16, 2},     {SelectCarrier::U32, 4},
                                {SelectCarrier::U32x2, 8},   {SelectCarrier::U64, 8},     {SelectCarrier::U64x2, 16},
                                {SelectCarrier::Generic, 3}, {SelectCarrier::Generic, 32}};
    std::mt19937 rng(11);
    for (const Carrier& c : carriers) {
        for (std::size_t n : {0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 33, 100}) {
            for (bool contiguous : {true, false}) {
                SCOPED_TRACE(fmt::format("itemsize {} n {} contiguous {}", c.itemsize, n, contiguous));
                const std::size_t size = c.itemsize;
                // Strided lines leave one element of room between elements and two bytes between conditions.
                const std::size_t step = contiguous ? size : 2 * size;
                const std::size_t cond_step = contiguous ? 1 : 3;
                // The extra leading byte lets every line start one past the allocation, so
                // multi-byte elements sit at unaligned addresses. With n = 0 that byte is all
                // there is, and data() + 1 is still a valid end pointer.
                std::vector<std::uint8_t> out(1 + n * step), y(1 + n * step), cond(1 + n * cond_step);
                for (auto& b : out) b = static_cast<std::uint8_t>(rng());
                for (auto& b : y) b = static_cast<std::uint8_t>(rng());
                const std::uint8_t cond_values[] = {0, 1, 0, 2, 255, 0, 128, 1, 0};
                // Seven shares no factor with nine, so any nine neighbouring bytes hold the whole
                // pattern, and n shifts its start. With n = 4 the first three bytes take entries
                // 4, 2 and 0, which are 255, 0 and 0.
                for (std::size_t i = 0; i < cond.size(); ++i) cond[i] = cond_values[(i * 7 + n) % 9];
                // The loop works in place: out already holds the x elements, and only those with a
                // zero condition are overwritten from y. Starting from a copy of out makes the
                // comparison cover the leading byte and the gaps between strided elements too,
                // which must stay as they were.
                std::vector<std::uint8_t> expected = out;
                for (std::size_t i = 0; i < n; ++i) {
                    if (cond[1 + i * cond_step] == 0) { std::memcpy(&expected[1 + i * step], &y[1 + i * step], size); }
                }
                const auto loop = qel::ops::where_op::select_line_fn(c.carrier, contiguous);
                // The condition has its own step because its elements are single bytes: a strided
                // line of 4-byte elements moves 8 bytes in out and y but 3 in cond.
                loop(reinterpret_cast<std::byte*>(out.data() + 1), reinterpret_cast<const std::byte*>(y.data() + 1),
                     cond.data() + 1, n, static_cast<std::ptrdiff_t>(step), static_cast<std::ptrdiff_t>(step),
                     static_cast<std::ptrdiff_t>(cond_step), size);
                EXPECT_EQ(out, expected);
            }
        }
    }
}

// The itemsize given at run time must agree with the size the typed loop works in. In the message,
// left is the 2 passed here and right is the 4 bytes of the U32 carrier.
TEST(WhereLoops, TypedLoopAssertsItsItemsize) {
    std::uint8_t bytes[16] = {};
    const auto loop = qel::ops::where_op::select_line_fn(SelectCarrier::U32, true);
    EXPECT_EQ(qel_test::panic_message([&] {
                  loop(reinterpret_cast<std::byte*>(bytes), reinterpret_cast<const std::byte*>(bytes), bytes, 1, 2, 2,
                       1, 2);
              }),
              "assertion `left == right` failed\n  left: 2\n right: 4");
}

// Random element bytes for a plain node.
std::vector<std::byte> random_bytes(std::size_t n, unsigned seed) {
    // The bytes are arbitrary, so a Bool element may hold something other than 0 or 1 and a float
    // may be a NaN. Expected elements are therefore given as bytes, not as values.
    std::mt19937 rng(seed);
    std::vector<std::byte> b(n);
    for (auto& v : b) v = static_cast<std::byte>(rng());
    return b;
}

// values needs one byte for each element of shape. The bytes are handed on unchanged under the
// Bool type, so a test can pass 2 or 3 to stand for true.
Where::Condition condition_of(const std::vector<std::uint8_t>& values, const Extents& shape, std::size_t spread = 1) {
    auto handle =
        plain_of_bytes(std::as_bytes(std::span<const std::uint8_t>(values)), scalar(ScalarKind::Bool), shape, spread);
    return Where::Condition::create(std::move(handle)).value();
}

TEST(Where, ConstructionErrorsInOrder) {
    const Extents s23{2, 3};
    auto cond = [&](const Extents& shape) {
        return condition_of(std::vector<std::uint8_t>(qel_test::ops::count_of(shape), 1), shape);
    };
    auto node = [](const Extents& shape, ScalarKind k) {
        return qel_shape_test::source(qel::DimDyn(shape), scalar(k));
    };
    // Dtypes and shapes both disagree here, and the dtype error is the one returned, so that check
    // has to come before the shape check.
    auto dtype_error = Where::create(cond(s23), node(s23, ScalarKind::F32), node(Extents{3, 2}, ScalarKind::F64));
    ASSERT_FALSE(dtype_error.has_value());
    EXPECT_EQ(dtype_error.error().kind(), ErrorKind::UnsupportedDtype);
    EXPECT_EQ(dtype_error.error().message(), "x and y arrays must have the same dtype, got f32 and f64");

    auto shape_error = Where::create(cond(s23), node(s23, ScalarKind::I32), node(Extents{3, 2}, ScalarKind::I32));
    ASSERT_FALSE(shape_error.has_value());
    EXPECT_EQ(shape_error.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(shape_error.error().message(),
              "condition, x, and y arrays must have the same shape, got [2, 3], [2, 3], and [3, 2]");
    // A [3] condition would broadcast to [2, 3] under NumPy's rule, but the node demands equal
    // shapes and does no broadcasting itself.
    auto cond_shape = Where::create(cond(Extents{3}), node(s23, ScalarKind::I32), node(s23, ScalarKind::I32));
    ASSERT_FALSE(cond_shape.has_value());
    EXPECT_EQ(cond_shape.error().message(),
              "condition, x, and y arrays must have the same shape, got [3], [2, 3], and [2, 3]");

    // A struct differs from a scalar of its size, and from a struct of another layout.
    auto structs = Where::create(cond(s23), qel_shape_test::source(qel::DimDyn(s23), struct_of(ScalarKind::U8, 4)),
                                 node(s23, ScalarKind::U32));
    ASSERT_FALSE(structs.has_value());
    EXPECT_EQ(structs.error().kind(), ErrorKind::UnsupportedDtype);

    // A failure releases every input.
    auto stats = std::make_shared<NodeStats>();
    {
        auto x = qel_shape_test::source(qel::DimDyn(s23), scalar(ScalarKind::I8), stats);
        auto y = qel_shape_test::source(qel::DimDyn(s23), scalar(ScalarKind::U8), stats);
        // x and y are passed as copies of the handles. A use count of 1 afterwards shows that the
        // failed create kept neither, and both nodes are then destroyed when the scope ends.
        ASSERT_FALSE(Where::create(cond(s23), x, y).has_value());
        EXPECT_EQ(x.use_count(), 1u);
        EXPECT_EQ(y.use_count(), 1u);
    }
    EXPECT_EQ(stats->destroyed, 2);
}

TEST(Where, WhatTheNodeAnswers) {
    const Extents shape{2, 3};
    auto x = qel_shape_test::source(qel::DimDyn(shape), struct_of(ScalarKind::I16, 3));
    auto y = qel_shape_test::source(qel::DimDyn(shape), struct_of(ScalarKind::I16, 3));
    auto c = condition_of({1, 0, 1, 0, 1, 0}, shape);
    // The costs are summed before c is moved into create. The node's own cost is this sum plus 1
    // for the selection.
    const float costs = c.spec().dynamic().elementwise_cost + x.meta().spec.dynamic().elementwise_cost +
                        y.meta().spec.dynamic().elementwise_cost;
    Where node = Where::create(std::move(c), x, y).value();
    EXPECT_EQ(std::vector<std::uint64_t>(node.shape().begin(), node.shape().end()), shape);
    EXPECT_EQ(node.dtype(), x.meta().dtype);
    // Comparing addresses shows that the node hands out x's dtype by reference, not a copy of it.
    EXPECT_EQ(&node.dtype(), &x.meta().dtype);
    EXPECT_EQ(node.spec().tag(), qel::storage::params::SPEC_TAG_DERIVED);
    EXPECT_EQ(node.spec().shared(), x.meta().spec.shared());
    EXPECT_FLOAT_EQ(node.spec().dynamic().elementwise_cost, 1.0f + costs);
    const auto info = node.info();
    EXPECT_EQ(info.name, "Where");
    // Children come in the order condition, x, y, and the condition is the one that shows up as
    // IntoType.
    ASSERT_EQ(info.children.size(), 3u);
    EXPECT_EQ(info.children.as_span()[0]->info().name, "IntoType");
    EXPECT_EQ(info.children.as_span()[1]->info().name, "Any");
    EXPECT_EQ(info.children.as_span()[2]->info().name, "Any");
    EXPECT_FALSE(node.as_compact().has_value());
}

// x from random bytes (plain, optionally strided), y a source node (a view or a pooled buffer), the
// condition from a pattern; every read checked against the rule, without and with caller buffers.
TEST(Where, ReadsFollowTheRule) {
    // Both typed and generic selection are reached: two I16 fields make 4 bytes at alignment 2,
    // which takes the U32 carrier, while the structs of 3, 5 and 32 bytes go to the generic loop.
    const std::vector<qel::Dtype> dtypes = {
        scalar(ScalarKind::Bool),       scalar(ScalarKind::U8),         scalar(ScalarKind::F16),
        scalar(ScalarKind::F32),        scalar(ScalarKind::ComplexF32), scalar(ScalarKind::F64),
        scalar(ScalarKind::ComplexF64), struct_of(ScalarKind::U8, 3),   struct_of(ScalarKind::F32, 1, true),
        struct_of(ScalarKind::F64, 4),  struct_of(ScalarKind::I16, 2),
    };
    // The shape with no dimensions holds a single element. The last two hold none, with the zero
    // extent once in the outer and once in the inner dimension.
    const std::vector<Extents> shapes = {{17}, {3, 20}, {2, 1, 17}, {}, {0, 3}, {4, 0}};
    ReadContext ctx = make_ctx();
    unsigned seed = 1;
    for (const qel::Dtype& dt : dtypes) {
        for (const Extents& shape : shapes) {
            for (bool pooled : {false, true}) {
                for (std::size_t spread : {1, 2}) {
                    SCOPED_TRACE(
                        fmt::format("{} [{}] pooled {} spread {}", dt.debug(), fmt::join(shape, ", "), pooled, spread));
                    const std::size_t n = qel_test::ops::count_of(shape);
                    const std::size_t size = dt.itemsize();
                    const std::vector<std::byte> xb = random_bytes(n * size, seed++);
                    std::vector<std::uint8_t> cv(n);
                    // An element comes from y when i % 3 is 1 or i is a multiple of 4, and
                    // otherwise from x through a condition of 1, 2 or 3. The first six values are
                    // 0, 0, 2, 3, 0, 1.
                    for (std::size_t i = 0; i < n; ++i)
                        cv[i] = static_cast<std::uint8_t>((i * 5 + 1) % 3 == 0 ? 0 : i % 4);
                    SourceOptions options;
                    options.pooled = pooled;
                    auto y = qel_shape_test::source(qel::DimDyn(shape), dt, nullptr, options);
                    const SourceNode& ysrc = qel_shape_test::source_of(y);
                    Where node =
                        Where::create(condition_of(cv, shape, spread), plain_of_bytes(xb, dt, shape, spread), y)
                            .value();
                    // The index counts within the whole array, not within the box, and is folded
                    // in row-major order. In shape {3, 20}, {2, 5} becomes 2 * 20 + 5 = 45; cv[45]
                    // is 1, so the element is taken from x at byte 45 * size. xb is indexed as
                    // packed whatever the spread. Without dimensions the loop does not run and
                    // linear stays 0.
                    auto expected = [&](const Index& at) {
                        std::size_t linear = 0;
                        for (std::size_t d = 0; d < shape.size(); ++d) linear = linear * shape[d] + at[d];
                        if (cv[linear] != 0) {
                            const auto* p = reinterpret_cast<const std::uint8_t*>(xb.data()) + linear * size;
                            return std::vector<std::uint8_t>(p, p + size);
                        }
                        return ysrc.element(at);
                    };
                    for (const auto& box : qel_shape_test::sample_boxes(shape, 12)) {
                        qel_shape_test::check_reads(node, box, size, expected, ctx);
                    }
                }
            }
        }
    }
}

TEST(Where, ZeroExtentStillReadsEveryInput) {
    auto stats = std::make_shared<NodeStats>();
    const Extents shape{2, 3};
    auto x = qel_shape_test::source(qel::DimDyn(shape), scalar(ScalarKind::I32), stats);
    auto y = qel_shape_test::source(qel::DimDyn(shape), scalar(ScalarKind::I32), stats);
    Where node = Where::create(condition_of(std::vector<std::uint8_t>(6, 1), shape), x, y).value();
    ReadContext ctx = make_ctx();
    // The first range is empty, so the box holds no elements, yet x and y each add a read to the
    // stats they share. Returning early for an empty box would break this.
    const std::vector<qel::Range> box = {{1, 1}, {0, 3}};
    auto read = node.read_data(box, ctx, nullptr);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(stats->reads, 2);
}

TEST(Where, ReadErrors) {
    const Extents shape{2, 3};
    auto x = qel_shape_test::source(qel::DimDyn(shape), scalar(ScalarKind::I32));
    // The same handle serves as both x and y, which create accepts; the values do not matter here,
    // only how bad requests are refused.
    Where node = Where::create(condition_of(std::vector<std::uint8_t>(6, 1), shape), x, x).value();
    ReadContext ctx = make_ctx();
    expect_request_checks(node, ctx, CheckOrder::RanksDestinationRanges);
}

}  // namespace
