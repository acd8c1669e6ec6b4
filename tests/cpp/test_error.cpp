// Errors, the inline checks, shapes, inline lists and the per-dimension flag set.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <fmt/format.h>

#include "qel/src/checks.hpp"
#include "qel/src/shape_limit.hpp"
#include "qel/src/util/bitmap.hpp"
#include "tests/cpp/support/panic.hpp"

namespace {

using qel::ErrorKind;
using qel::Range;

using qel_test::panic_message;

// Checks the error value and its text forms, the range, shape and dtype checks that return it, and
// the containers for dimensions and their flags. Bad input to the check functions comes back as an
// error with a kind and an exact message. Broken preconditions of the fixed-capacity types stop
// with a panic instead, which panic_message runs and turns into text for comparison. Many cases
// sit on a limit: 8 dimensions, 2^63 - 1 elements, or a product that no longer fits 64 bits.
TEST(Error, TextAndDebugForms) {
    qel::Error e(ErrorKind::InvalidArgument, "bad \"value\"\n");
    EXPECT_EQ(e.to_string(), "bad \"value\"\n");
    EXPECT_EQ(e.debug(), "Error { kind: InvalidArgument, message: \"bad \\\"value\\\"\\n\" }");
    EXPECT_EQ(sizeof(qel::Error), sizeof(void*));
    qel::Error io = qel::Error::io("No such file or directory (os error 2)");
    EXPECT_EQ(io.kind(), ErrorKind::Io);
    EXPECT_EQ(io.message(), "IO error: No such file or directory (os error 2)");
    EXPECT_EQ(fmt::format("{}", ErrorKind::CodecError), "CodecError");
    // A note stays apart from the message and goes with every copy.
    EXPECT_EQ(e.note(), "");
    e.set_note("why");
    qel::Error copy = e;
    EXPECT_EQ(copy.note(), "why");
    EXPECT_EQ(copy.to_string(), "bad \"value\"\n");
    EXPECT_EQ(copy.debug(), e.debug());
}

TEST(Error, RangeChecks) {
    struct Row {
        std::vector<Range> ranges;
        std::vector<std::uint64_t> shape;
        const char* message;
    };
    // An empty range may start at the very end, so 3..3 passes for size 3. 3..2 is refused because
    // its start lies past its end, though both numbers are within the size. The number of
    // dimensions is compared first, and no ranges for no dimensions is accepted.
    const Row rows[] = {
        {{{0, 1}, {0, 1}, {0, 1}}, {2, 2}, "Index has different number of dimensions 3 than shape 2"},
        {{{0, 2}, {2, 5}}, {2, 4}, "Index range 2..5 out of bounds for shape dimension 1 with size 4"},
        {{{3, 3}}, {3}, nullptr},
        {{{3, 2}}, {3}, "Index range 3..2 out of bounds for shape dimension 0 with size 3"},
        {{}, {}, nullptr},
    };
    for (const Row& r : rows) {
        auto res = qel::error::check_get_range(r.ranges, r.shape);
        if (r.message == nullptr) {
            EXPECT_TRUE(res.has_value());
        } else {
            ASSERT_FALSE(res.has_value());
            // A wrong number of dimensions and a range out of bounds share this kind; only the
            // message tells them apart.
            EXPECT_EQ(res.error().kind(), ErrorKind::InvalidIndex);
            EXPECT_EQ(res.error().message(), r.message);
        }
    }
}

TEST(Error, ShapeAndDtypeChecks) {
    auto nine = qel::error::check_ndim(9);
    ASSERT_FALSE(nine.has_value());
    EXPECT_EQ(nine.error().kind(), ErrorKind::TooManyDimensions);
    EXPECT_EQ(nine.error().message(), "Too many dimensions: 9 (max=8)");
    EXPECT_TRUE(qel::error::check_ndim(8).has_value());

    // 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits, so an unchecked product would look like an
    // empty array.
    std::vector<std::uint64_t> big = {4294967296ull, 4294967296ull};
    auto over = qel::error::check_shape_overflow(big, 1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind(), ErrorKind::InvalidShapeOperation);
    EXPECT_EQ(over.error().message(), "shape has overflowed u64 product with itemsize 1: [4294967296, 4294967296]");
    // The zero comes first and keeps the product at 0, so this check accepts extents that would
    // overflow by themselves. check_shape_limit refuses the same shape further down.
    std::vector<std::uint64_t> zero_first = {0, 4294967296ull, 4294967296ull};
    EXPECT_EQ(qel::error::check_shape_overflow(zero_first, 1).value(), 0u);
    // The element count 2^62 fits, but times 8 it is 2^65 bytes.
    std::vector<std::uint64_t> by_itemsize = {1ull << 62};
    EXPECT_FALSE(qel::error::check_shape_overflow(by_itemsize, 8).has_value());
    // The shapes an array may have: element counts stop at 2^63 - 1, also for the extents beside a zero one (an
    // array's once the zero is reduced away), in any order; the refusal is the overflow's.
    constexpr std::uint64_t largest = (1ull << 63) - 1;
    // A row without bytes must be refused. Zero extents are left out of the count: {2^32, 0, 2^31
    // - 1} leaves 2^63 - 2^32 and passes with 0 bytes, while {2^32, 2^31, 0} leaves 2^63, one too
    // many. The factors in the last row multiply to exactly 2^63 - 1.
    const struct {
        std::vector<std::uint64_t> shape;
        std::optional<std::uint64_t> bytes;
    } counts[] = {
        {{largest}, largest},
        {{1ull << 63}, std::nullopt},
        {{largest, 2}, std::nullopt},
        {{3, 1ull << 62}, std::nullopt},
        {{~0ull, 0}, std::nullopt},
        {{0, 4294967296ull, 4294967296ull}, std::nullopt},
        {{4294967296ull, 2147483648ull, 0}, std::nullopt},
        {{4294967296ull, 0, 2147483647ull}, 0},
        {{7, 7, 73, 127, 337, 92737, 649657}, largest},
    };
    for (const auto& c : counts) {
        auto checked = qel::error::check_shape_limit(c.shape, 1);
        EXPECT_EQ(checked.has_value(), c.bytes.has_value()) << fmt::format("{}", fmt::join(c.shape, ", "));
        // Both sides are tested before they are read, since the EXPECT above lets the loop go on
        // after a mismatch.
        if (checked && c.bytes) { EXPECT_EQ(*checked, *c.bytes); }
    }
    EXPECT_EQ(qel::error::check_shape_limit(big, 1).error().message(), over.error().message());
    // The 2^63 - 1 limit is on elements, not bytes: 2^60 elements of 8 bytes are 2^63 bytes, which
    // still fit 64 bits.
    EXPECT_EQ(qel::error::check_shape_limit(std::vector<std::uint64_t>{1ull << 60}, 8).value(), 1ull << 63);
    // 2^62 elements are within the limit, so it is the byte count of 2^65 that fails.
    EXPECT_FALSE(qel::error::check_shape_limit(by_itemsize, 8).has_value());

    auto mismatch =
        qel::error::check_dtype(qel::Dtype::scalar(qel::ScalarKind::F64), qel::Dtype::scalar(qel::ScalarKind::F32));
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().kind(), ErrorKind::UnsupportedDtype);
    EXPECT_EQ(mismatch.error().message(), "expected dtype f64 but got f32");

    // A dtype of size 0 is valid in itself; it is refused as the element of an array.
    auto empty = qel::Dtype::new_struct({}, {}, 0, qel::Alignment::of(1)).value();
    auto zero = qel::error::check_dtype_size_nonzero(empty);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().message(),
              "arrays of a zero-sized dtype are not supported: Dtype { fields: [], shape: [], itemsize: 0, "
              "alignment: 1 }");
}

TEST(Dimension, FatalStops) {
    std::vector<std::uint64_t> nine(9, 1);
    EXPECT_EQ(panic_message([&] { qel::DimDyn d(nine); }), "assertion failed: ndim <= NDIM_MAX");
    EXPECT_EQ(panic_message([&] { qel::error::assert_dim(nine); }), "Too many dimensions: 9 (max=8)");
    std::vector<std::uint64_t> three = {1, 2, 3};
    EXPECT_EQ(panic_message([&] { qel::error::assert_dim_fixed<2>(three); }),
              "ndim 3 does not match expected 2 for this dimension type");
    // On a match the check hands the dimensions back with their count fixed, so the result can be
    // indexed directly.
    EXPECT_EQ(qel::error::assert_dim_fixed<3>(three)[2], 3u);
    qel::DimDyn full = qel::DimDyn::zeros(8);
    EXPECT_EQ(panic_message([&] { full.push(1); }), "assertion failed: size() < CAPACITY");
    // Three of four places are taken, so adding two values would need five.
    qel::ArrayVec<int, 4> v{1, 2, 3};
    std::vector<int> two = {4, 5};
    EXPECT_EQ(panic_message([&] { v.extend(two); }), "ArrayVec: capacity exceeded in extend/from_iter");
    EXPECT_EQ(fmt::format("{}", qel::DimDyn{2, 3}), "[2, 3]");
    EXPECT_EQ(fmt::format("{}", qel::DimDyn{}), "[]");
    EXPECT_EQ(fmt::format("{}", Range{2, 5}), "2..5");
}

TEST(DimBitmap, InsertAndLimits) {
    bool tf[] = {true, false};
    auto b = qel::DimBitmap::from_bools(tf);
    auto front = b;
    // Inserting at 0 moves the later flags up by one: {true, false} becomes {false, true, false}.
    front.insert(0, false);
    EXPECT_EQ(front.len(), 3u);
    EXPECT_FALSE(front[0]);
    EXPECT_TRUE(front[1]);
    EXPECT_FALSE(front[2]);
    auto back = b;
    // A position equal to the length is allowed and appends.
    back.insert(2, true);
    EXPECT_TRUE(back[0]);
    EXPECT_FALSE(back[1]);
    EXPECT_TRUE(back[2]);

    bool eight[8] = {true, false, true, false, true, false, true, true};
    auto full = qel::DimBitmap::from_bools(eight);  // 8-dimensional arrays need 8 flags
    EXPECT_EQ(full.len(), 8u);
    EXPECT_TRUE(full[7]);
    bool nine[9] = {};
    // Only the fact that it stops is checked, not the text; "<no panic>" is what panic_message
    // gives when nothing stopped.
    EXPECT_NE(panic_message([&] { qel::DimBitmap::from_bools(nine); }), "<no panic>");
    EXPECT_EQ(panic_message([&] { full.insert(0, true); }), "assertion failed: pos <= size() && size() < NDIM_MAX");
    // b still has two flags, as the inserts above worked on copies, so index 2 is the first one
    // out of range.
    EXPECT_EQ(panic_message([&] { (void)b[2]; }), "assertion failed: dim < size()");
    auto seven = qel::DimBitmap::from_bools(std::span<const bool>(eight, 7));
    seven.insert(3, true);
    EXPECT_EQ(seven.len(), 8u);
    // Flag i is bit i. The seven flags 1,0,1,0,1,0,1 with a 1 put in at index 3 become
    // 1,0,1,1,0,1,0,1, which reads 10101101 from bit 7 down to bit 0.
    EXPECT_EQ(seven.bits(), 0b10101101);
}

}  // namespace
