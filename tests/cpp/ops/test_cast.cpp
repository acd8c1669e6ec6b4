// The cast node: which pairs have one, every pair read through the engine against its kernel (contiguous,
// strided and into a caller's buffer), shape, dtype and display names, spec, and casts stacked on casts.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "qel/src/array.hpp"
#include "qel/src/ops/cast.hpp"
#include "qel/src/storage/read_context.hpp"
#include "tests/cpp/ops/plain_support.hpp"
#include "tests/cpp/support/context.hpp"
#include "tests/cpp/support/level_diff.hpp"
#include "tests/cpp/support/names.hpp"

namespace {

using namespace qel_test;
using namespace qel_test::ops;
using qel::c32;
using qel::c64;
using qel::f16;
using qel::array::Array;
using qel::ops::cast::Cast;
using qel::ops::cast::CastKernel;

// Whether the typed entry exists for an array over S (and so the node type).
template <class S, class To>
concept HasEntry = requires(Array<S> a) { std::move(a).template cast<To>(); };
template <class From, class To>
concept HasCastEntry = HasEntry<Typed<From>, To>;

#define QEL_TEST_ADMITTED_(From, To) static_assert(HasCastEntry<From, To>);
QEL_FOR_EACH_CAST_PAIR(QEL_TEST_ADMITTED_)
#undef QEL_TEST_ADMITTED_

// A complex value reaches no real type but bool.
#define QEL_TEST_REFUSED_FROM_(From)                   \
    static_assert(!HasCastEntry<From, std::int8_t>);   \
    static_assert(!HasCastEntry<From, std::int16_t>);  \
    static_assert(!HasCastEntry<From, std::int32_t>);  \
    static_assert(!HasCastEntry<From, std::int64_t>);  \
    static_assert(!HasCastEntry<From, std::uint8_t>);  \
    static_assert(!HasCastEntry<From, std::uint16_t>); \
    static_assert(!HasCastEntry<From, std::uint32_t>); \
    static_assert(!HasCastEntry<From, std::uint64_t>); \
    static_assert(!HasCastEntry<From, f16>);           \
    static_assert(!HasCastEntry<From, float>);         \
    static_assert(!HasCastEntry<From, double>);
QEL_TEST_REFUSED_FROM_(c32)
QEL_TEST_REFUSED_FROM_(c64)
#undef QEL_TEST_REFUSED_FROM_

// Only a typed handle is cast: an untyped one has no entry.
static_assert(!HasEntry<ArrayStorageAny, float>);

template <class To, class From>
auto cast_of(ArrayStorageAny handle) {
    return std::move(Array<Typed<From>>(typed<From>(std::move(handle)))).template cast<To>().into_storage();
}

// One pair as the checks below see it; only these few functions are compiled per pair.
struct PairUnderTest {
    std::string name;
    Dtype from;
    Dtype to;
    qel::testing::level_diff::Stream values;
    // The cast node over a handle of the source type, behind a handle of its own.
    ArrayStorageAny (*cast)(ArrayStorageAny input);
    // The kernel over n contiguous elements, one at a time.
    void (*convert)(const std::byte* in, std::byte* out, std::size_t n);
};

template <class From, class To>
ArrayStorageAny cast_handle(ArrayStorageAny input) {
    return ArrayStorageAny::create(cast_of<To, From>(std::move(input)));
}

// Out of line, so that the reference loop stays a plain scalar loop (quick to compile, and not the
// vectorised code under test).
template <class From, class To>
[[gnu::noinline]] void convert_element(const std::byte* in, std::byte* out) {
    From x;
    std::memcpy(static_cast<void*>(&x), in, sizeof(From));
    const To y = CastKernel<To>{}(x);
    std::memcpy(static_cast<void*>(out), &y, sizeof(To));
}

template <class From, class To>
void convert_elements(const std::byte* in, std::byte* out, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) convert_element<From, To>(in + i * sizeof(From), out + i * sizeof(To));
}

template <class From, class To>
PairUnderTest pair_under_test() {
    return {fmt::format("{} to {}", dtype_of<From>().to_string(), dtype_of<To>().to_string()),
            dtype_of<From>(),
            dtype_of<To>(),
            qel::testing::level_diff::stream_of<From>(),
            &cast_handle<From, To>,
            &convert_elements<From, To>};
}

// Every element of the region of a read result against the kernel's result for the input element.
::testing::AssertionResult matches_kernel(const StridedBuf& got, const std::vector<std::byte>& want, std::size_t size,
                                          const Extents& shape, const std::vector<Range>& region) {
    Extents extents;
    for (const Range& r : region) extents.push_back(r.end - r.start);
    for (std::uint64_t n = 0; n < count_of(extents); ++n) {
        const Extents rel = index_of(n, extents);
        std::uint64_t flat = 0;
        for (std::size_t d = 0; d < shape.size(); ++d) flat = flat * shape[d] + region[d].start + rel[d];
        if (std::memcmp(element_ptr(got, rel), want.data() + flat * size, size) != 0) {
            return ::testing::AssertionFailure() << "element " << flat << " differs";
        }
    }
    return ::testing::AssertionSuccess();
}

// One pair read three ways: a contiguous input into a pooled result (the build of this processor's level),
// a strided input into a column-major caller buffer, and a sub-region of the strided input.
void check_reads(const PairUnderTest& pair) {
    SCOPED_TRACE(pair.name);
    const Extents shape = {5, 67};
    const std::size_t n = count_of(shape);
    const std::size_t to_size = pair.to.itemsize();
    std::mt19937_64 rng(pair.from.itemsize() * 131 + to_size);
    std::vector<std::byte> values(n * pair.from.itemsize());
    pair.values.fill(values.data(), n, rng);
    std::vector<std::byte> want(n * to_size);
    pair.convert(values.data(), want.data(), n);
    ReadContext ctx = make_ctx();

    const ArrayStorageAny contiguous = pair.cast(plain_of_bytes(values, pair.from, shape));
    EXPECT_EQ(contiguous.dtype(), pair.to);
    const std::vector<Range> all = whole(shape);
    {
        StridedBuf got = contiguous.read_data(all, ctx, nullptr).value();
        EXPECT_TRUE(got.is_owned());
        EXPECT_TRUE(matches_kernel(got, want, to_size, shape, all));
    }

    const ArrayStorageAny strided = pair.cast(plain_of_bytes(values, pair.from, shape, 3));
    std::vector<std::byte> mem(n * to_size);
    StridedBuf out =
        StridedBuf::writable(mem.data(), mem.size(),
                             Strides{static_cast<std::ptrdiff_t>(to_size), static_cast<std::ptrdiff_t>(5 * to_size)});
    {
        StridedBuf got = strided.read_data(all, ctx, &out).value();
        EXPECT_TRUE(matches_kernel(got, want, to_size, shape, all));
    }
    const std::vector<Range> part = {Range{1, 4}, Range{3, 61}};
    {
        StridedBuf got = strided.read_data(part, ctx, nullptr).value();
        EXPECT_TRUE(matches_kernel(got, want, to_size, shape, part));
    }
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
}

using MakePair = PairUnderTest (*)();
#define QEL_TEST_CAST_PAIR_(From, To) &pair_under_test<From, To>,

TEST(CastNode, EveryPairToASignedIntegerReadsAsItsKernel) {
    for (MakePair make : {QEL_FOR_EACH_CAST_PAIR_TO_SIGNED(QEL_TEST_CAST_PAIR_)}) check_reads(make());
}
TEST(CastNode, EveryPairToAnUnsignedIntegerReadsAsItsKernel) {
    for (MakePair make : {QEL_FOR_EACH_CAST_PAIR_TO_UNSIGNED(QEL_TEST_CAST_PAIR_)}) check_reads(make());
}
TEST(CastNode, EveryPairToF16ReadsAsItsKernel) {
    for (MakePair make : {QEL_FOR_EACH_CAST_PAIR_TO_F16(QEL_TEST_CAST_PAIR_)}) check_reads(make());
}
TEST(CastNode, EveryPairToF32OrF64ReadsAsItsKernel) {
    for (MakePair make : {QEL_FOR_EACH_CAST_PAIR_TO_F32_F64(QEL_TEST_CAST_PAIR_)}) check_reads(make());
}
TEST(CastNode, EveryPairToComplexOrBoolReadsAsItsKernel) {
    for (MakePair make : {QEL_FOR_EACH_CAST_PAIR_TO_COMPLEX_BOOL(QEL_TEST_CAST_PAIR_)}) check_reads(make());
}

TEST(CastNode, ReportsTheInputsShapeTheTargetDtypeAndItsName) {
    ArrayStorageAny source = plain_of(std::vector<std::int32_t>{1, -2, 300, 4, 5, -129}, {2, 3});
    const Cast<Typed<std::int32_t>, std::uint8_t> node = cast_of<std::uint8_t, std::int32_t>(source);
    EXPECT_EQ(std::vector<std::uint64_t>(node.shape().begin(), node.shape().end()), (Extents{2, 3}));
    EXPECT_EQ(node.dtype(), Dtype::scalar(ScalarKind::U8));
    const auto info = node.info();
    EXPECT_EQ(info.name, "Cast");
    ASSERT_EQ(info.children.size(), 1u);
    const auto typed_info = info.children[0]->info();
    EXPECT_EQ(typed_info.name, "IntoType");
    ASSERT_EQ(typed_info.children.size(), 1u);
    EXPECT_EQ(typed_info.children[0]->info().name, "Any");
    EXPECT_EQ(typed_info.children[0]->info().children[0], &source.storage());
    EXPECT_FALSE(node.as_compact().has_value());

    // Behind a handle, as every caller keeps it.
    ArrayStorageAny handle = ArrayStorageAny::create(cast_of<std::int8_t, std::int32_t>(source));
    EXPECT_EQ(handle.dtype(), Dtype::scalar(ScalarKind::I8));
    ReadContext ctx = make_ctx();
    StridedBuf got = handle.read_data(whole(handle.shape()), ctx, nullptr).value();
    const std::int8_t want[] = {1, -2, 44, 4, 5, 127};
    for (std::uint64_t n = 0; n < 6; ++n) EXPECT_EQ(element_at<std::int8_t>(got, index_of(n, handle.shape())), want[n]);
}

TEST(CastNode, TwoCastsOfOneInputReportTheSameSpec) {
    ArrayStorageAny source = plain_of(std::vector<float>(12, 1.0f), {3, 4});
    const auto to_i8 = cast_of<std::int8_t, float>(source);
    const auto to_c64 = cast_of<c64, float>(source);
    EXPECT_EQ(to_i8.spec().shared().get(), to_c64.spec().shared().get());
    EXPECT_EQ(to_i8.spec().dynamic(), to_c64.spec().dynamic());
    EXPECT_EQ(to_i8.spec().tag(), to_c64.spec().tag());
    EXPECT_EQ(to_i8.spec().dynamic().elementwise_cost, source.spec().dynamic().elementwise_cost + 1.0f);
}

// A cast of a cast converts twice: f64 -> i32 saturates, then i32 -> i8 wraps.
TEST(CastNode, ACastOfACastConvertsTwice) {
    const std::vector<double> values = {1000.0, -1000.5, 3e9, -3e9, 127.9};
    ArrayStorageAny source = plain_of(values, {5});
    ArrayStorageAny via_i32 = ArrayStorageAny::create(cast_of<std::int32_t, double>(source));
    const auto twice = cast_of<std::int8_t, std::int32_t>(via_i32);
    const auto direct = cast_of<std::int8_t, double>(source);
    ReadContext ctx = make_ctx();
    StridedBuf got_twice = twice.read_data(whole(twice.shape()), ctx, nullptr).value();
    StridedBuf got_direct = direct.read_data(whole(direct.shape()), ctx, nullptr).value();
    const std::int8_t want_twice[] = {-24, 24, -1, 0, 127};
    const std::int8_t want_direct[] = {127, -128, 127, -128, 127};
    for (std::uint64_t n = 0; n < 5; ++n) {
        const Extents idx = {n};
        EXPECT_EQ(element_at<std::int8_t>(got_twice, idx), want_twice[n]) << n;
        EXPECT_EQ(element_at<std::int8_t>(got_direct, idx), want_direct[n]) << n;
    }
}

// f64 -> f16 rounds to f32 first: 1 + 2^-11 + 2^-40 loses 2^-40 there and then ties to even (1.0), where a
// single rounding would go up to 1 + 2^-10.
TEST(CastNode, F64ToF16IsTheCastToF32ThenToF16) {
    const std::vector<double> values = {1.0 + 0x1p-11 + 0x1p-40, 65519.99, 65520.0, 0x1p-25 + 0x1p-50, -0.0, 1e300};
    ArrayStorageAny source = plain_of(values, {6});
    const auto direct = cast_of<f16, double>(source);
    const auto via_f32 = cast_of<f16, float>(ArrayStorageAny::create(cast_of<float, double>(source)));
    ReadContext ctx = make_ctx();
    StridedBuf a = direct.read_data(whole(direct.shape()), ctx, nullptr).value();
    StridedBuf b = via_f32.read_data(whole(via_f32.shape()), ctx, nullptr).value();
    for (std::uint64_t n = 0; n < values.size(); ++n) {
        const Extents idx = {n};
        EXPECT_EQ(element_at<f16>(a, idx).bits, element_at<f16>(b, idx).bits) << n;
    }
    EXPECT_EQ(element_at<f16>(a, Extents{0}).bits, 0x3c00);
}

}  // namespace
