// Array parameters (tuning, specs, inheritance) and the layout hints of specs.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "qel/src/storage/params.hpp"
#include "tests/cpp/support/panic.hpp"

namespace {

using namespace qel::storage::params;
using qel::Dtype;
using qel::ErrorKind;
using qel::ScalarKind;
using qel::codec::EncoderParams;
using qel::codec::filter::Filter;
using qel::util::cpu_cache::CacheSizes;

using U64s = std::vector<std::uint64_t>;
using U32s = std::vector<std::uint32_t>;

// Checks how block shapes, block sizes and read sizes are derived from an array's shape, itemsize
// and the cache sizes, how unset parameters are inherited from a node, and how the layout hints of
// several inputs become one. Many tests are tables: a row sets some fields, the code under test
// runs, and the results are compared. tune writes its choices into the object it is called on,
// while into_spec tunes a copy and returns a spec whose shared part is reference counted. Passing
// CACHES explicitly keeps the expected numbers independent of the machine.
constexpr CacheSizes CACHES{32768, 262144, 1048576};

Dtype scalar(ScalarKind k) { return Dtype::scalar(k); }

// A scalar dtype of the given itemsize.
Dtype of_size(std::uint16_t itemsize) {
    // Itemsizes 1, 2, 4 and 8 have their own case and everything else becomes the 16-byte complex
    // type, so a table row with an itemsize such as 3 would silently be tested as 16.
    switch (itemsize) {
        case 1:
            return scalar(ScalarKind::U8);
        case 2:
            return scalar(ScalarKind::U16);
        case 4:
            return scalar(ScalarKind::F32);
        case 8:
            return scalar(ScalarKind::F64);
        default:
            return scalar(ScalarKind::ComplexF64);
    }
}

using qel_test::panic_message;

// Dereferences the optional, so the block shape must be set, by the caller, by a successful tune
// or by inheritance.
U32s block_shape_of(const ArrayParams& p) { return U32s(p.block_shape()->begin(), p.block_shape()->end()); }

// ---- tune ----

TEST(ArrayParamsTune, DerivedBlockShapes) {
    struct Row {
        U64s shape;
        std::uint16_t itemsize;
        std::uint64_t block_size;
        U32s expected;
    };
    // The budget is block_size / itemsize elements, spent from the last dimension outwards. For
    // {1000, 1000} of 4 bytes it is 8192: the last dimension is taken whole and 8192 / 1000 leaves
    // 8 for the first. The padding limits named beside the rows, 125 and 12500, are an eighth of
    // the extent: 14336 passes because 7 blocks cover 100352, a padding of 352.
    const Row rows[] = {
        {{1000, 1000}, 4, 32768, {8, 1000}},
        {{100000}, 8, 32768, {4096}},
        {{1000}, 1, 600, {512}},              // 576 would pad by 152 > 125
        {{7, 100000}, 2, 32768, {1, 14336}},  // 16384 would pad by 14688 > 12500
        {{3, 5, 7}, 8, 32768, {3, 5, 7}},
        {{100, 1000}, 4, 3, {1, 1}},  // a block smaller than one element
        {{0, 1, 50}, 4, 32768, {1, 1, 50}},
        {{1u << 31}, 1, 1ull << 40, {1u << 30}},  // at most 2^30 per dimension
        {{3000000000ull}, 1, 1ull << 40, {1u << 30}},
        // The granule is capped at 2^20 (2^26 would give 335544320).
        {{1610625081}, 1, 1ull << 29, {452984832}},
    };
    for (const Row& r : rows) {
        ArrayParams p;
        p.block_size(r.block_size);
        ASSERT_TRUE(p.tune(r.shape, of_size(r.itemsize), CACHES).has_value());
        EXPECT_EQ(block_shape_of(p), r.expected) << fmt::format("shape [{}]", fmt::join(r.shape, ", "));
        // A derived block shape is reported with no dimension pinned, which lets a later tune
        // derive it again instead of taking it as the caller's choice.
        EXPECT_EQ(*p.block_shape_fixed_dims(), qel::DimBitmap::filled(r.shape.size(), false));
        EXPECT_EQ(p.block_size(), r.block_size);
    }
}

TEST(ArrayParamsTune, DefaultsFromCacheSizes) {
    struct Row {
        std::optional<std::uint64_t> block_size;
        std::uint64_t tuned_block_size;
        ReadSize read_size;
    };
    // With CACHES the read size starts at 16384 and 131072 bytes, and a larger block size raises
    // either bound: a block of 32768 lifts only the minimum, one of 1048576 lifts both.
    const Row rows[] = {
        {std::nullopt, 32768, {32768, 131072}},
        {32768, 32768, {32768, 131072}},
        {1048576, 1048576, {1048576, 1048576}},
        {100, 100, {16384, 131072}},
        {0, 1, {16384, 131072}},  // 0 is raised to 1
    };
    for (const Row& r : rows) {
        ArrayParams p;
        // The setter is skipped for nullopt, since an unset block size takes the default while a
        // block size of 0 is a value that becomes 1.
        if (r.block_size) p.block_size(*r.block_size);
        ASSERT_TRUE(p.tune(U64s{1000000}, of_size(4), CACHES).has_value());
        EXPECT_EQ(p.block_size(), r.tuned_block_size);
        EXPECT_EQ(*p.read_size(), r.read_size);
    }
    // Other cache sizes change the defaults: L2 / 16 can dominate L1 / 2.
    ArrayParams p;
    p.block_size(64);
    // L2 / 16 is 65536 here and L1 / 2 only 8192, so the larger one sets the minimum. With CACHES
    // both come to 16384, which could not tell them apart.
    ASSERT_TRUE(p.tune(U64s{1000000}, of_size(4), CacheSizes{16384, 1048576, 4194304}).has_value());
    EXPECT_EQ(*p.read_size(), (ReadSize{65536, 524288}));
    // A read size set by the caller is kept.
    ArrayParams q;
    q.read_size(5, 7);
    ASSERT_TRUE(q.tune(U64s{10}, of_size(4), CACHES).has_value());
    EXPECT_EQ(*q.read_size(), (ReadSize{5, 7}));
}

TEST(ArrayParamsTune, PinnedAndPartlyPinnedBlockShapes) {
    // Given alone: every dimension pinned, the block size is the block's bytes.
    ArrayParams p;
    p.block_shape(U32s{2, 3});
    ASSERT_TRUE(p.tune(U64s{10, 20}, of_size(8), CACHES).has_value());
    EXPECT_EQ(block_shape_of(p), (U32s{2, 3}));
    // 2 x 3 elements of 8 bytes. At 48 bytes the block is far below the cache-derived minimum, so
    // it does not show in the read size.
    EXPECT_EQ(p.block_size(), 48u);
    EXPECT_EQ(*p.block_shape_fixed_dims(), qel::DimBitmap::filled(2, true));
    EXPECT_EQ(*p.read_size(), (ReadSize{16384, 131072}));

    // With a block size as well: kept, although nothing is rescaled.
    ArrayParams q;
    q.block_shape(U32s{2, 3}).block_size(1000);
    ASSERT_TRUE(q.tune(U64s{10, 20}, of_size(8), CACHES).has_value());
    EXPECT_EQ(block_shape_of(q), (U32s{2, 3}));
    EXPECT_EQ(q.block_size(), 1000u);

    // One dimension pinned: the other is derived around it (target 1024, P = 4, granule 32).
    ArrayParams r;
    const bool fixed[] = {true, false};
    // 4096 bytes are 1024 elements of 4 bytes, and the pinned extent of 4 leaves 1024 / 4 = 256
    // for the free dimension. Its given extent of 4 is dropped.
    r.block_shape(U32s{4, 4}).block_shape_fixed_dims(fixed).block_size(4096);
    ASSERT_TRUE(r.tune(U64s{100, 1000}, of_size(4), CACHES).has_value());
    EXPECT_EQ(block_shape_of(r), (U32s{4, 256}));
    EXPECT_EQ(*r.block_shape_fixed_dims(), qel::DimBitmap::from_bools(fixed));

    // No dimension pinned: the given extents are only a starting point.
    ArrayParams s;
    const bool none[] = {false, false};
    // No block size is given, so the default of 32768 bytes applies and the result equals that of
    // an array tuned without any block shape.
    s.block_shape(U32s{4, 4}).block_shape_fixed_dims(none);
    ASSERT_TRUE(s.tune(U64s{1000, 1000}, of_size(4), CACHES).has_value());
    EXPECT_EQ(block_shape_of(s), (U32s{8, 1000}));
}

TEST(ArrayParamsTune, ZeroDimensions) {
    ArrayParams p;
    ASSERT_TRUE(p.tune(U64s{}, of_size(8), CACHES).has_value());
    // The block shape is set but empty, which differs from unset: tune has made its choice, and
    // there were no dimensions to choose for.
    EXPECT_TRUE(p.block_shape()->empty());
    EXPECT_EQ(p.block_shape_fixed_dims()->len(), 0u);
    EXPECT_EQ(p.block_size(), 32768u);
    EXPECT_EQ(*p.read_size(), (ReadSize{32768, 131072}));

    ArrayParams q;
    // An empty block shape still counts as given, so the block size is the bytes of that block: an
    // empty product of 1 times the itemsize 8, instead of the default.
    q.block_shape(U32s{});
    ASSERT_TRUE(q.tune(U64s{}, of_size(8), CACHES).has_value());
    EXPECT_EQ(q.block_size(), 8u);
}

TEST(ArrayParamsTune, ExtentBounds) {
    // The message shows the two shapes; the note names each wrong dim, and how a block longer than its dim can
    // keep the other dims' blocks.
    struct Row {
        U64s shape;
        U32s block;
        const char* message;
        const char* note;
    };
    // An empty dimension still takes a block extent of 1, so {0} with {1} passes while {0} with
    // {2} does not. In the last row the proposed pins are False for the two dimensions whose block
    // is too long, while dim 0, wrong for another reason, stays True.
    const Row rows[] = {
        {{0}, {1}, nullptr, ""},
        {{1}, {1}, nullptr, ""},
        {{10}, {10}, nullptr, ""},
        {{0},
         {2},
         "block_shape [2] is invalid for array shape [0]",
         "dim 0 of the array has extent 0, less than the block's 2; block_shape_fixed_dims [False] keeps the other "
         "dims' blocks and lets dim 0's follow the array, up to block_size bytes a block"},
        {{0},
         {0},
         "block_shape [0] is invalid for array shape [0]",
         "dim 0 has a block extent of 0, and a block extent is at least 1"},
        {{10},
         {11},
         "block_shape [11] is invalid for array shape [10]",
         "dim 0 of the array has extent 10, less than the block's 11; block_shape_fixed_dims [False] keeps the other "
         "dims' blocks and lets dim 0's follow the array, up to block_size bytes a block"},
        {{10, 20},
         {4, 0},
         "block_shape [4, 0] is invalid for array shape [10, 20]",
         "dim 1 has a block extent of 0, and a block extent is at least 1"},
        {{10, 20, 30},
         {0, 21, 31},
         "block_shape [0, 21, 31] is invalid for array shape [10, 20, 30]",
         "dim 0 has a block extent of 0, and a block extent is at least 1; dim 1 of the array has extent 20, less "
         "than the block's 21; dim 2 of the array has extent 30, less than the block's 31; block_shape_fixed_dims "
         "[True, False, False] keeps the other dims' blocks and lets those of dims 1, 2 follow the array, up to "
         "block_size bytes a block"},
    };
    for (const Row& r : rows) {
        ArrayParams p;
        p.block_shape(r.block);
        auto res = p.tune(r.shape, of_size(4), CACHES);
        // A null message marks a row that must be accepted; its note is not looked at.
        if (!r.message) {
            EXPECT_TRUE(res.has_value());
            continue;
        }
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(res.error().message(), r.message);
        EXPECT_EQ(res.error().note(), r.note);
    }
}

TEST(ArrayParamsTune, ErrorsLeaveTheParametersUnchanged) {
    const bool two[] = {true, true};
    const bool three[] = {true, false, true};
    // A struct without fields and with size 0 is a valid dtype in itself, so the refusal checked
    // below comes from tune and not from building the dtype.
    auto zero_sized = Dtype::new_struct({}, {}, 0, qel::Alignment::of(1));
    ASSERT_TRUE(zero_sized.has_value());
    struct Row {
        ArrayParams params;
        U64s shape;
        Dtype dtype;
        ErrorKind kind;
        std::string message;
    };
    std::vector<Row> rows;
    rows.push_back(
        {ArrayParams{}, U64s(9, 2), of_size(4), ErrorKind::TooManyDimensions, "Too many dimensions: 9 (max=8)"});
    rows.push_back({ArrayParams{}, U64s{4}, *zero_sized, ErrorKind::UnsupportedDtype,
                    fmt::format("arrays of a zero-sized dtype are not supported: {}", *zero_sized)});
    {
        ArrayParams p;
        // The block size of 77 plays no part in the error. It gives the object a second set field
        // that must survive the failed call.
        p.block_shape_fixed_dims(two).block_size(77);
        rows.push_back({p, U64s{4, 4}, of_size(4), ErrorKind::InvalidArgument,
                        "block_shape_fixed_dims is specified but block_shape is not specified"});
    }
    {
        ArrayParams p;
        // Both lengths are wrong here, and the message names the fixed dims: their length is
        // checked before that of the block shape. The row with two fixed dims below gets past that
        // check and reports the block shape.
        p.block_shape(U32s{1, 1, 1}).block_shape_fixed_dims(three);
        rows.push_back({p, U64s{4, 4}, of_size(4), ErrorKind::InvalidArgument,
                        "ndim does not match block_shape_fixed_dims length: expected 2, got 3"});
    }
    {
        ArrayParams p;
        p.block_shape(U32s{1, 1, 1});
        rows.push_back({p, U64s{4, 4}, of_size(4), ErrorKind::InvalidArgument,
                        "ndim does not match block_shape length: expected 2, got 3"});
    }
    {
        ArrayParams p;
        p.block_shape(U32s{1, 1, 1}).block_shape_fixed_dims(two);
        rows.push_back({p, U64s{4, 4}, of_size(4), ErrorKind::InvalidArgument,
                        "ndim does not match block_shape length: expected 2, got 3"});
    }
    {
        // A pinned block whose byte size leaves u64 is refused, not wrapped.
        ArrayParams p;
        // The array has the same extents as the block, so the bounds on extents hold and only the
        // byte size can fail: nearly 2^96 elements of 8 bytes.
        p.block_shape(U32s(3, UINT32_MAX));
        rows.push_back({p, U64s(3, UINT32_MAX), of_size(8), ErrorKind::InvalidArgument,
                        "block_shape [4294967295, 4294967295, 4294967295] with itemsize 8 overflows the block size"});
    }
    for (Row& r : rows) {
        // Taken before the call, so the comparison below catches any field that tune wrote before
        // it found the error. The same copy then goes through into_spec, which must report the
        // same message.
        const ArrayParams before = r.params;
        auto res = r.params.tune(r.shape, r.dtype, CACHES);
        ASSERT_FALSE(res.has_value()) << r.message;
        EXPECT_EQ(res.error().kind(), r.kind);
        EXPECT_EQ(res.error().message(), r.message);
        EXPECT_EQ(r.params, before);
        auto spec = before.into_spec(r.shape, r.dtype, SPEC_TAG_LEAF, CACHES);
        ASSERT_FALSE(spec.has_value());
        EXPECT_EQ(spec.error().message(), r.message);
    }
}

TEST(ArrayParamsTune, IsIdempotent) {
    // Pins the middle dimension only, so the second tune has to keep a pinned extent and derive
    // the two around it again.
    const bool fixed[] = {false, true, false};
    std::vector<ArrayParams> inputs(4);
    inputs[1].block_size(600);
    inputs[2].block_shape(U32s{3, 5, 2}).block_shape_fixed_dims(fixed).block_size(4000);
    inputs[3].block_shape(U32s{3, 5, 2}).read_size(10, 20);
    for (ArrayParams& p : inputs) {
        ASSERT_TRUE(p.tune(U64s{70, 5, 100000}, of_size(2), CACHES).has_value());
        // After the first pass the block shape is set, and a block shape alone means every
        // dimension is pinned. The fixed dims stored beside it are what keep the second pass from
        // reading derived extents as the caller's.
        const ArrayParams once = p;
        ASSERT_TRUE(p.tune(U64s{70, 5, 100000}, of_size(2), CACHES).has_value());
        EXPECT_EQ(p, once);
    }
}

TEST(ArrayParamsTune, ProcessCacheSizes) {
    // The test binary pins the process-wide sizes to the defaults.
    ArrayParams p;
    // The overload without cache sizes uses the process-wide ones, so this result depends on how
    // the test binary is set up and not on CACHES.
    ASSERT_TRUE(p.tune(U64s{1000000}, of_size(4)).has_value());
    EXPECT_EQ(p.block_size(), 32768u);
    EXPECT_EQ(*p.read_size(), (ReadSize{32768, 131072}));
}

// ---- setters ----

TEST(ArrayParamsSetters, ReadSizeIsOrdered) {
    struct Row {
        std::uint64_t min, max;
        ReadSize stored;
    };
    // Both bounds are at least 1, and a maximum below the minimum is raised to it: {100, 10} is
    // stored as {100, 100}, with the minimum winning.
    const Row rows[] = {{0, 0, {1, 1}}, {100, 10, {100, 100}}, {3, 9, {3, 9}}, {0, 5, {1, 5}}};
    for (const Row& r : rows) {
        ArrayParams p;
        p.read_size(r.min, r.max);
        EXPECT_EQ(*p.read_size(), r.stored);
    }
}

TEST(ArrayParamsSetters, CodecSettings) {
    ArrayParams p;
    EXPECT_FALSE(p.encoder().has_value());
    p.codec(qel::codec::Codec::Zstd);
    // Choosing the codec creates encoder settings where there were none, and they compare equal to
    // the defaults.
    EXPECT_EQ(p.encoder(), EncoderParams());
    EXPECT_FALSE(p.codec().has_value()) << "the setter stores nothing else";

    // Refused values still leave default settings in place.
    ArrayParams q;
    // The accepted range ends between the tested values: 128 and -129 are refused, and -7 is
    // accepted further down. The refusal comes back as an error result and not as a panic.
    auto level = q.level(128);
    ASSERT_FALSE(level.has_value());
    EXPECT_EQ(level.error().message(), "compression level 128 is out of the supported range");
    EXPECT_EQ(q.encoder(), EncoderParams());
    ArrayParams r;
    ASSERT_FALSE(r.level(-129).has_value());
    EXPECT_EQ(r.encoder(), EncoderParams());
    ArrayParams s;
    auto filters = s.filters(std::vector<Filter>(5, Filter::BitShuffle));
    ASSERT_FALSE(filters.has_value());
    EXPECT_EQ(filters.error().message(), "At most 4 filters are supported");
    EXPECT_EQ(s.encoder(), EncoderParams());

    ArrayParams t;
    ASSERT_TRUE(t.level(-7).has_value());
    // Sets the filters on the encoder that level() has already created. The level read back below
    // shows that the second setter changes the settings in place and does not start again from the
    // defaults.
    ASSERT_TRUE(t.filters(std::vector<Filter>{Filter::BitShuffle}).has_value());
    EXPECT_EQ(t.encoder()->level(), -7);
    EXPECT_EQ(t.encoder()->filters().size(), 1u);
    EXPECT_EQ(t.encoder()->filters()[0], Filter::BitShuffle);
}

TEST(ArrayParamsSetters, MoreThanEightEntriesIsFatal) {
    ArrayParams p;
    // Too many entries end in a panic, unlike a bad level or filter list, because these setters
    // return the object for chaining and have no error to hand back.
    EXPECT_EQ(panic_message([&] { p.block_shape(U32s(9, 1)); }), "Too many dimensions: 9 (max=8)");
    const bool nine[9] = {};
    EXPECT_EQ(panic_message([&] { p.block_shape_fixed_dims(nine); }), "Too many dimensions: 9 (max=8)");
    // Both panics must come before anything is stored, so the object still equals a fresh one.
    EXPECT_EQ(p, ArrayParams());
    const bool eight[8] = {true, false, true, false, true, false, true, true};
    p.block_shape(U32s(8, 1)).block_shape_fixed_dims(eight);
    // Dimension d is bit d, counted from the lowest: dimensions 0, 2, 4, 6 and 7 give 1 + 4 + 16 +
    // 64 + 128 = 213, which is 0xD5.
    EXPECT_EQ(p.block_shape_fixed_dims()->bits(), 0xD5);
}

// ---- specs ----

TEST(ArrayParamsIntoSpec, FreshLeafSpec) {
    ArrayParams p;
    p.block_size(4096);
    auto spec = p.into_spec(U64s{100, 1000, 3}, of_size(4), SPEC_TAG_COMPACT, CACHES);
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->tag(), SPEC_TAG_COMPACT);
    // The returned spec is the only owner of its shared part, so nothing made along the way has
    // kept a reference.
    EXPECT_EQ(spec->shared().use_count(), 1);
    EXPECT_EQ(*spec->shared(), (ArraySpecShared{{16384, 131072}, 4096, EncoderParams()}));
    const ArraySpecDynamic& hints = spec->dynamic();
    // 4096 bytes are 1024 elements. The last dimension takes its 3 whole, leaving 341 for the
    // middle one, which settles at 256, and the first is left with 1.
    EXPECT_EQ(U32s(hints.block_shape.begin(), hints.block_shape.end()), (U32s{1, 256, 3}));
    EXPECT_EQ(hints.fixed_dims, qel::DimBitmap::filled(3, false));
    EXPECT_EQ(hints.elementwise_cost, 1.0f);
    EXPECT_EQ(hints.weights, (Weights{0, 0, 0}));
    EXPECT_EQ(hints.layout_order, (DimOrder{0, 1, 2}));
    // The weights are all equal, so the scale order falls back to the layout order.
    EXPECT_EQ(hints.scale_order, (DimOrder{0, 1, 2}));
    EXPECT_EQ(spec->block_size(), 4096u);
    EXPECT_EQ(spec->read_size(), (ReadSize{16384, 131072}));
    EXPECT_FALSE(p.block_shape().has_value()) << "into_spec tunes a copy";

    // Encoder settings set by the caller reach the shared part.
    ArrayParams q;
    ASSERT_TRUE(q.level(9).has_value());
    // An array without dimensions gets a spec too: its block shape is empty, and the caller's
    // level still reaches the shared part.
    auto leaf = q.into_spec(U64s{}, of_size(1), SPEC_TAG_LEAF, CACHES);
    ASSERT_TRUE(leaf.has_value());
    EXPECT_EQ(leaf->tag(), SPEC_TAG_LEAF);
    EXPECT_EQ(leaf->shared()->encoder.level(), 9);
    EXPECT_TRUE(leaf->dynamic().block_shape.empty());
}

TEST(ArraySpecTypes, BorrowedAndOwnedForms) {
    auto made = ArrayParams().into_spec(U64s{10, 10}, of_size(8), SPEC_TAG_LEAF, CACHES);
    ASSERT_TRUE(made.has_value());
    ArraySpecOwned& owned = *made;
    // Changed before the spec is borrowed, so that the copies made below can be told from a
    // freshly built spec, whose cost is 1.
    owned.dynamic_mut().elementwise_cost = 8.0f;

    const ArraySpec borrowed = owned.as_spec();
    // Compares addresses and not values: the borrowed form refers to the owned spec's own members,
    // so it must not outlive it and it sees later changes to them.
    EXPECT_EQ(&borrowed.shared(), &owned.shared());
    EXPECT_EQ(&borrowed.dynamic(), &owned.dynamic());
    EXPECT_EQ(borrowed.tag(), SPEC_TAG_LEAF);
    EXPECT_EQ(owned.shared().use_count(), 1) << "borrowing does not count";

    {
        const ArraySpecOwned copy = borrowed.to_owned();
        // An owned copy holds a reference to the same shared part but has dynamic hints of its
        // own. The inner scope ends the copies, so the count must return to 1 after it.
        EXPECT_EQ(owned.shared().use_count(), 2);
        EXPECT_EQ(copy.shared().get(), owned.shared().get());
        EXPECT_EQ(copy.dynamic(), owned.dynamic());
        EXPECT_EQ(copy.dynamic().elementwise_cost, 8.0f);
        EXPECT_EQ(copy.tag(), SPEC_TAG_LEAF);
        // A derived spec is built from an existing shared part, which costs one more reference and
        // no copy of the settings. Only the tag differs from the source's.
        const ArraySpecOwned derived(copy.shared(), copy.dynamic(), SPEC_TAG_DERIVED);
        EXPECT_EQ(owned.shared().use_count(), 3);
        EXPECT_EQ(derived.as_spec().tag(), SPEC_TAG_DERIVED);
    }
    EXPECT_EQ(owned.shared().use_count(), 1);
    EXPECT_EQ(borrowed.block_shape(), owned.dynamic().block_shape);
    EXPECT_EQ(borrowed.block_size(), 32768u);
}

// ---- inheritance from a node's spec ----

struct FakeNode {
    // The spec returned by spec() borrows from this member, so the node has to stay alive while
    // that spec is in use.
    ArraySpecOwned spec_;
    ArraySpec spec() const { return spec_.as_spec(); }
};

FakeNode source_node() {
    ArrayParams p;
    const bool fixed[] = {true, false};
    p.block_shape(U32s{4, 4}).block_shape_fixed_dims(fixed).block_size(4096).read_size(1000, 2000);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has to return a node.
    EXPECT_TRUE(p.level(7).has_value());
    EXPECT_TRUE(p.filters(std::vector<Filter>{Filter::BitShuffle, Filter::ByteShuffle}).has_value());
    // Pinning dimension 0 at 4 under 4096 bytes derives 256 for the other one. The tests below
    // look for {4, 256}, which differs from the {4, 4} given above, to show that the tuned layout
    // is what gets inherited.
    auto spec = p.into_spec(U64s{100, 1000}, of_size(4), SPEC_TAG_COMPACT, CACHES);
    EXPECT_TRUE(spec.has_value());
    return FakeNode{*spec};
}

TEST(ArrayParamsOverride, UnsetFieldsComeFromTheNode) {
    const FakeNode node = source_node();
    ArrayParams p;
    p.override_from_storage(node);
    EXPECT_EQ(p.encoder(), node.spec_.shared()->encoder);
    EXPECT_EQ(p.codec(), qel::codec::Codec::Zstd);
    EXPECT_EQ(block_shape_of(p), (U32s{4, 256}));
    const bool fixed[] = {true, false};
    EXPECT_EQ(p.block_shape_fixed_dims(), qel::DimBitmap::from_bools(fixed));
    EXPECT_EQ(p.block_size(), 4096u);
    EXPECT_EQ(p.read_size(), (ReadSize{1000, 2000}));
    // Inherited parameters tune to the source's layout again.
    ASSERT_TRUE(p.tune(U64s{100, 1000}, of_size(4), CACHES).has_value());
    EXPECT_EQ(block_shape_of(p), (U32s{4, 256}));
}

TEST(ArrayParamsOverride, CallerChoicesWin) {
    const FakeNode node = source_node();

    // A block size without a block shape: kept, while the block shape and fixed dims come from the node.
    ArrayParams p;
    p.block_size(99);
    p.override_from_storage(node);
    // The inherited block is 4 x 256 x 4 = 4096 bytes, yet the caller's 99 stays: the block size
    // is inherited separately from the shape.
    EXPECT_EQ(p.block_size(), 99u);
    EXPECT_EQ(block_shape_of(p), (U32s{4, 256}));

    // Fixed dims without a block shape are replaced together with it.
    ArrayParams q;
    const bool both[] = {true, true};
    // Pins describe the extents they were given with, so without a block shape they mean nothing
    // and the node's pair replaces them, here {true, true} by {true, false}.
    q.block_shape_fixed_dims(both);
    q.override_from_spec(node.spec());
    const bool fixed[] = {true, false};
    EXPECT_EQ(q.block_shape_fixed_dims(), qel::DimBitmap::from_bools(fixed));

    // A caller's block shape keeps the caller's (absent) fixed dims; set fields are not touched.
    ArrayParams r;
    r.block_shape(U32s{2, 2}).read_size(5, 6);
    ASSERT_TRUE(r.level(1).has_value());
    r.override_from_spec(node.spec());
    EXPECT_EQ(block_shape_of(r), (U32s{2, 2}));
    // Unset fixed dims beside a caller's block shape mean that every dimension is pinned. Taking
    // the node's {true, false} would have freed dimension 1 of the caller's {2, 2}.
    EXPECT_FALSE(r.block_shape_fixed_dims().has_value());
    EXPECT_EQ(r.read_size(), (ReadSize{5, 6}));
    EXPECT_EQ(r.encoder()->level(), 1);
    // The encoder is inherited whole or not at all. Setting the level created one with a single
    // default filter, and the node's two filters are not merged into it.
    EXPECT_EQ(r.encoder()->filters().size(), 1u);
    EXPECT_EQ(r.block_size(), 4096u);
}

// ---- layout hints ----

TEST(LayoutHints, WeightFromRatio) {
    struct Row {
        double ratio;
        ScaleWeight weight;
    };
    // The weight is the ratio times 65535, rounded and held within 0 to 65535: 0.5 gives 32767.5,
    // stored as 32768. A ratio above zero never becomes 0, so 0.4 / 65535 is raised to 1. NaN also
    // gives 1, while both zeros and negative ratios give 0.
    const Row rows[] = {
        {-1.0, 0},
        {0.0, 0},
        {-0.0, 0},
        {1.0, 65535},
        {7.5, 65535},
        {std::numeric_limits<double>::infinity(), 65535},
        {-std::numeric_limits<double>::infinity(), 0},
        {0.5, 32768},
        {32767.5 / 65535.0, 32768},
        {1e-300, 1},
        {0.4 / 65535.0, 1},
        {0.5 / 65535.0, 1},
        {1.5 / 65535.0, 2},
        {0.9999999, 65535},
        {std::numeric_limits<double>::quiet_NaN(), 1},
    };
    for (const Row& r : rows) EXPECT_EQ(weight_from_ratio(r.ratio), r.weight) << r.ratio;
}

TEST(LayoutHints, AddElementwiseCost) {
    ArraySpecDynamic h({4, 4}, qel::DimBitmap::filled(2, false), 1.0f, {65535, 0}, {0, 1});
    EXPECT_EQ(h.scale_order, (DimOrder{1, 0}));
    // Weights are relative to the cost, so raising the cost from 1 to 2 halves them: 65535 becomes
    // 32767.5, stored as 32768. A weight of 0 stays 0.
    h.add_elementwise_cost(1.0f);
    EXPECT_EQ(h.elementwise_cost, 2.0f);
    EXPECT_EQ(h.weights, (Weights{32768, 0}));
    EXPECT_EQ(h.scale_order, (DimOrder{1, 0}));

    // A small weight never quantises to 0.
    ArraySpecDynamic small({1}, qel::DimBitmap::filled(1, false), 1.0f, {1}, {0});
    // The scaled weight would be 1 / 1001, which rounds to 0. It is held at 1 so that the
    // dimension can still be told from one with no weight.
    small.add_elementwise_cost(1000.0f);
    EXPECT_EQ(small.elementwise_cost, 1001.0f);
    EXPECT_EQ(small.weights, (Weights{1}));

    // The scale order follows the new weights: the heavier dimension shrinks below the other.
    ArraySpecDynamic reorder({1, 1}, qel::DimBitmap::filled(2, false), 1.0f, {3, 2}, {0, 1});
    EXPECT_EQ(reorder.scale_order, (DimOrder{1, 0}));
    reorder.add_elementwise_cost(1.0f);  // 3 -> 2 (1.5 rounds up), 2 -> 1
    EXPECT_EQ(reorder.weights, (Weights{2, 1}));
    EXPECT_EQ(reorder.scale_order, (DimOrder{1, 0}));

    // A cost past the f32 range stays finite, and later combinations still build.
    const float big = std::numeric_limits<float>::max();
    ArraySpecDynamic huge({1}, qel::DimBitmap::filled(1, false), big, {65535}, {0});
    // The plain sum would be infinite, so the cost is held at the largest float. Adding to it
    // again leaves it there.
    huge.add_elementwise_cost(big);
    EXPECT_EQ(huge.elementwise_cost, big);
    EXPECT_EQ(huge.weights, (Weights{0}));
    huge.add_elementwise_cost(1.0f);
    EXPECT_EQ(huge.elementwise_cost, big);
}

TEST(LayoutHints, CombineBlockLayout) {
    const U32s a{4, 8}, b{4, 16}, one{4};
    const BlockLayout both[] = {{a, qel::DimBitmap::filled(2, true)}, {b, qel::DimBitmap::filled(2, true)}};
    const BlockLayoutOwned r = combine_block_layout(both);
    // Takes the larger extent in each dimension. Dimension 0 agrees on 4 and stays pinned;
    // dimension 1 has 8 against 16, so it gets 16 and loses its pin although both inputs had one.
    EXPECT_EQ(r.block_shape, (BlockShape{4, 16}));
    EXPECT_EQ(r.fixed_dims.len(), 2u);
    EXPECT_TRUE(r.fixed_dims.get(0));
    EXPECT_FALSE(r.fixed_dims.get(1));

    const BlockLayout pin_second[] = {{one, qel::DimBitmap::filled(1, false)}, {one, qel::DimBitmap::filled(1, true)}};
    const BlockLayoutOwned s = combine_block_layout(pin_second);
    EXPECT_EQ(s.block_shape, (BlockShape{4}));
    // When the extents are equal, one input that pins the dimension is enough, whichever position
    // it has in the list.
    EXPECT_TRUE(s.fixed_dims.get(0));

    // Extra extents of later inputs are ignored; missing ones are a broken invariant.
    const BlockLayout longer[] = {{one, qel::DimBitmap::filled(1, false)}, {b, qel::DimBitmap::filled(2, false)}};
    // The first input sets the number of dimensions, so the 16 of the second is not looked at. In
    // the reverse order the second input has no extent for dimension 1, which panics.
    EXPECT_EQ(combine_block_layout(longer).block_shape, (BlockShape{4}));
    const BlockLayout shorter[] = {{b, qel::DimBitmap::filled(2, false)}, {one, qel::DimBitmap::filled(1, false)}};
    EXPECT_THROW(combine_block_layout(shorter), qel::Panic);
    // The bitmap has to cover the block shape as well: here the first input has one extent and no
    // bit for it. The empty list below fails too, as there is no first input to take dimensions
    // from.
    const BlockLayout short_bitmap[] = {{one, qel::DimBitmap::filled(0, false)},
                                        {one, qel::DimBitmap::filled(1, true)}};
    EXPECT_THROW(combine_block_layout(short_bitmap), qel::Panic);
    EXPECT_THROW(combine_block_layout({}), qel::Panic);
}

// An operand that repeats a dimension (a broadcast weighs it most) leaves the layout to those that repeat none: a
// vector of 16 statistics in one block, repeated down a column store, would widen the store's reads to every column.
TEST(LayoutHints, CombineOperandLayoutsLeavesTheLayoutToOperandsThatRepeatNothing) {
    // The largest weight is the mark of a repeated dimension: repeats_dim is true for it and false
    // for the weight 0 beside it.
    constexpr ScaleWeight MOST = std::numeric_limits<ScaleWeight>::max();
    const auto hints = [](BlockShape block, std::initializer_list<bool> fixed, Weights weights) {
        qel::DimBitmap bits = qel::DimBitmap::filled(fixed.size(), false);
        std::size_t d = 0;
        for (bool f : fixed) bits.set(d++, f);
        return ArraySpecDynamic(block, bits, 1.0f, weights, {0, 1});
    };
    // One column per block, pinned: merging it with the statistic's {1, 16} by the larger extents
    // would give {65536, 16} and drop the pin, so each read would span 16 columns.
    const ArraySpecDynamic columns = hints({65536, 1}, {false, true}, {0, 0});
    const ArraySpecDynamic statistic = hints({1, 16}, {false, false}, {MOST, 0});
    const ArraySpecDynamic row = hints({1, 8}, {false, true}, {MOST, 0});
    const ArraySpecDynamic tiles = hints({64, 64}, {false, false}, {0, 0});
    // A statistic a reduction computes (its elements cost their reduced count): it still widens the reads, so that
    // each read computes it once for every column it covers.
    ArraySpecDynamic computed = statistic;
    // The weights still mark a repeated dimension, so only the cost sets this operand apart from
    // the plain statistic. In the last case its 16 columns do count, and the result is {65536, 16}
    // without a pin.
    computed.elementwise_cost = 1e6f;
    struct Case {
        std::vector<const ArraySpecDynamic*> operands;
        BlockShape block;
        bool fixed_1;
    };
    // Only the pin of dimension 1 is compared. Where an operand is left out its extents and its
    // pins both go, which is why the first three cases keep the pin of the column store.
    const Case cases[] = {
        {{&columns, &statistic}, {65536, 1}, true},  // either order
        {{&statistic, &columns}, {65536, 1}, true},
        {{&statistic, &columns, &statistic}, {65536, 1}, true},
        {{&columns, &tiles}, {65536, 64}, false},  // no operand repeats: the widest extents
        {{&statistic, &row}, {1, 16}, false},      // every operand repeats: the same
        {{&statistic}, {1, 16}, false},
        {{&columns, &computed}, {65536, 16}, false},
    };
    for (const Case& c : cases) {
        const BlockLayoutOwned r = combine_operand_layouts(c.operands);
        EXPECT_EQ(r.block_shape, c.block);
        EXPECT_EQ(r.fixed_dims.get(1), c.fixed_1);
    }
    EXPECT_TRUE(repeats_dim(statistic.weights, 0));
    EXPECT_FALSE(repeats_dim(statistic.weights, 1));
    EXPECT_FALSE(repeats_dim(statistic.weights, 2));  // past the hints' dimensions
}

TEST(LayoutHints, CombineElementwiseHints) {
    const Weights w1{65535, 0}, w2{0, 0};
    const DimOrder o1{1, 0}, o2{0, 1};
    const ElementwiseHints two[] = {{8.0f, w1, o1}, {1.0f, w2, o2}};
    const ElementwiseHintsOwned r = combine_elementwise_hints(two);
    // The costs add up with 1 for the combining step: 8 + 1 + 1 = 10. Each input's weight counts
    // by its share of that total, 65535 x 8 / 10 = 52428, and the second input adds 0.
    EXPECT_EQ(r.cost, 10.0f);
    EXPECT_EQ(r.weights, (Weights{52428, 0}));
    EXPECT_EQ(r.layout_order, o1);

    // One input: cost + 1, each weight scaled by cost / (cost + 1).
    const Weights w3{65535, 1000, 0};
    const DimOrder o3{2, 0, 1};
    const ElementwiseHints one[] = {{3.0f, w3, o3}};
    const ElementwiseHintsOwned s = combine_elementwise_hints(one);
    EXPECT_EQ(s.cost, 4.0f);
    EXPECT_EQ(s.weights, (Weights{49151, 750, 0}));  // 49151.25 and 750 exactly
    EXPECT_EQ(s.layout_order, o3);

    // The costliest input gives the layout order, the earliest on ties.
    const ElementwiseHints tie[] = {{2.0f, w2, o2}, {2.0f, w1, o1}, {1.0f, w1, o1}};
    // The first two cost 2 each, and the earlier one gives its order. The third has the same order
    // as the second, so only the choice of the first can yield o2.
    EXPECT_EQ(combine_elementwise_hints(tie).layout_order, o2);
    const ElementwiseHints later[] = {{2.0f, w2, o2}, {2.5f, w1, o1}};
    EXPECT_EQ(max_cost_layout_order(later), o1);
    // A NaN cost cannot be ranked, so it panics instead of letting the comparison quietly pick an
    // input.
    const ElementwiseHints nan[] = {{2.0f, w2, o2}, {std::numeric_limits<float>::quiet_NaN(), w1, o1}};
    EXPECT_THROW(max_cost_layout_order(nan), qel::Panic);
}

TEST(LayoutHints, CombineSelectHints) {
    const Weights w1{65535}, w2{0};
    const DimOrder o1{0}, o2{0};
    const ElementwiseHints in[] = {{8.0f, w1, o1}, {8.0f, w2, o2}};
    const double shares[] = {3.0, 1.0};
    const ElementwiseHintsOwned r = combine_select_hints(in, shares);
    // The cost is the mean by shares plus 1: (3 x 8 + 1 x 8) / 4 + 1 = 9. The first input
    // contributes 6 of those 9, so its weight becomes 65535 x 6 / 9 = 43690.
    EXPECT_EQ(r.cost, 9.0f);
    EXPECT_EQ(r.weights, (Weights{43690}));
    EXPECT_EQ(r.layout_order, o1);

    // A selection that takes nothing has a share total of 0. The cost must come out as the 1 of
    // the step itself, with no division by that total.
    const double zeros[] = {0.0, 0.0};
    const ElementwiseHintsOwned z = combine_select_hints(in, zeros);
    EXPECT_EQ(z.cost, 1.0f);
    EXPECT_EQ(z.weights, (Weights{0}));

    // Every given share counts in the total, even beyond the inputs.
    const double extra[] = {1.0, 1.0, 2.0};
    // The total is 4 although the third share has no input, so the mean is (8 + 8) / 4 = 4 and the
    // cost 5. Fewer shares than inputs is a broken precondition and panics.
    EXPECT_EQ(combine_select_hints(in, extra).cost, 5.0f);
    EXPECT_THROW(combine_select_hints(in, std::span<const double>(shares, 1)), qel::Panic);

    // Costs at the top of the f32 range stay finite through repeated combination (no inf * 0 = NaN).
    const float big = std::numeric_limits<float>::max();
    ElementwiseHintsOwned acc{big, w1, o1};
    // Each round feeds the result back in with a share of 0. Had a cost become infinite, the next
    // product with that 0 would be NaN and the comparison with big would fail.
    for (int i = 0; i < 3; ++i) {
        const ElementwiseHints pair[] = {{acc.cost, acc.weights, acc.layout_order}, {big, w2, o2}};
        const double parts[] = {0.0, 1.0};
        acc = combine_select_hints(pair, parts);
        EXPECT_EQ(acc.cost, big);
        acc = combine_elementwise_hints(pair);
        EXPECT_EQ(acc.cost, big);
    }
}

TEST(LayoutHints, ScaleOrderAndDontCareInsertion) {
    // The lightest dimension comes first, and equal weights follow the given layout order: with
    // {0, 1, 2} the tie of 0 and 2 goes to 0, with {2, 1, 0} it goes to 2.
    EXPECT_EQ(scale_order_from_weights(Weights{5, 0, 5}, DimOrder{0, 1, 2}), (DimOrder{1, 0, 2}));
    EXPECT_EQ(scale_order_from_weights(Weights{5, 0, 5}, DimOrder{2, 1, 0}), (DimOrder{1, 2, 0}));
    EXPECT_EQ(scale_order_from_weights(Weights{9, 8, 7, 6}, DimOrder{0, 1, 2, 3}), (DimOrder{3, 2, 1, 0}));
    // The order has the right length but names dimension 2 where there are two weights, so it is
    // refused before it can index past them. An order of nine entries is refused as well.
    EXPECT_THROW(scale_order_from_weights(Weights{1, 2}, DimOrder{0, 2}), qel::Panic);
    const std::uint8_t nine[9] = {};
    EXPECT_THROW(scale_order_from_weights(Weights{1}, nine), qel::Panic);

    struct Row {
        DimOrder order;
        std::size_t d;
        DimOrder expected;
    };
    // d goes in front of the first larger entry, or at the end if there is none, and the other
    // entries keep their numbers. {2, 0, 1} with 1 becomes {1, 2, 0, 1}, since 2 is already
    // larger, and {1, 3} with 2 becomes {1, 2, 3}.
    const Row rows[] = {
        {{2, 0, 1}, 1, {1, 2, 0, 1}}, {{0, 1}, 2, {0, 1, 2}}, {{0, 2}, 2, {0, 2, 2}}, {{}, 0, {0}},
        {{1, 3}, 2, {1, 2, 3}},
    };
    for (const Row& r : rows) {
        DimOrder order = r.order;
        read_layout_order_insert_dont_care_dim(order, r.d);
        EXPECT_EQ(order, r.expected);
    }
    // Eight entries fill the order, so a ninth panics instead of dropping one.
    DimOrder full{0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_THROW(read_layout_order_insert_dont_care_dim(full, 3), qel::Panic);
}

TEST(LayoutHints, ReadShapeHeuristic) {
    ArrayParams p;
    p.block_shape(U32s{64, 64, 9}).read_size(8192 * 4, 131072 * 4);
    auto made = p.into_spec(U64s{1000, 1000, 9}, of_size(4), SPEC_TAG_LEAF, CACHES);
    ASSERT_TRUE(made.has_value());
    ArraySpecOwned owned = *made;
    owned.dynamic_mut() = ArraySpecDynamic({64, 64, 9}, owned.dynamic().fixed_dims, 1.0f, {32767, 32768, 0}, {0, 1, 2});
    // Dimension 2 has weight 0 and comes first; the other two differ by a single unit, and that is
    // enough to order them.
    EXPECT_EQ(owned.dynamic().scale_order, (DimOrder{2, 0, 1}));
    const ArraySpec spec = owned.as_spec();

    // Only the first ndim block extents take part; weights and order still cover every dimension.
    owned.dynamic_mut() = ArraySpecDynamic({64, 64}, owned.dynamic().fixed_dims, 1.0f, {32767, 32768}, {0, 1});
    const U64s region{1000, 1000}, whole{1000, 1000};
    EXPECT_EQ(spec.read_shape_heuristic<qel::DimDyn>(region, whole, 4), (qel::DimDyn{256, 1000}));
    // The result type is a template argument: the fixed-rank form must give the same extents as
    // the dynamic one, and it panics below when its rank is not that of the region.
    EXPECT_EQ(spec.read_shape_heuristic<qel::Dim<2>>(region, whole, 4), (qel::Dim<2>{{256, 1000}}));
    // A byte budget below one element still allows one element.
    ArraySpecOwned tiny = ArrayParams().read_size(1, 1).into_spec(U64s{50}, of_size(16), SPEC_TAG_LEAF, CACHES).value();
    // The read size is 1 byte and an element takes 16, so the budget holds no whole element. The
    // extent is held at 1, because an extent of 0 would make no progress.
    EXPECT_EQ(tiny.as_spec().read_shape_heuristic<qel::Dim<1>>(U64s{50}, U64s{50}, 16), (qel::Dim<1>{{1}}));

    EXPECT_EQ(panic_message([&] { (void)spec.read_shape_heuristic<qel::Dim<3>>(region, whole, 4); }),
              "ndim 2 does not match expected 3 for this dimension type");
    EXPECT_EQ(panic_message([&] { (void)spec.read_shape_heuristic<qel::DimDyn>(U64s(9, 1), U64s(9, 1), 4); }),
              "Too many dimensions: 9 (max=8)");
    // Three dimensions against hints that now cover two. The itemsize of 0 in the next check is
    // refused too.
    EXPECT_THROW((void)spec.read_shape_heuristic<qel::DimDyn>(U64s{1, 1, 1}, U64s{1, 1, 1}, 4), qel::Panic);
    EXPECT_THROW((void)spec.read_shape_heuristic<qel::DimDyn>(region, whole, 0), qel::Panic);
}

// A band grows from the innermost dimension of its order outwards, by whole steps as far as its bound lets it, and
// stops at the first dimension that stays short of its whole; it passes over whole dimensions, never shrinks one, and
// takes one step where even that passes the bound. Extents whose bytes overflow leave the band as it is.
TEST(GrowBand, InnermostFirstByWholeStepsWithinTheBound) {
    struct Case {
        const char* what;
        U64s extents;
        std::vector<std::uint8_t> order;
        U64s whole, step;
        std::uint64_t itemsize, bound;
        U64s grown;
    };
    constexpr std::uint64_t BIG = std::uint64_t{1} << 40;
    // clang-format off: one row a line
    const std::vector<Case> cases{
        {"inner dim whole, outer by whole steps", {1, 1}, {0, 1}, {100, 10}, {4, 1}, 8, 8 * 10 * 37, {36, 10}},
        {"stops at the first short dim", {1, 1, 1}, {0, 1, 2}, {9, 9, 100}, {1, 1, 1}, 1, 50, {1, 1, 50}},
        {"the order's innermost, not the index order's", {1, 1}, {1, 0}, {100, 100}, {1, 1}, 1, 300, {100, 3}},
        {"whole dims passed over, none shrinks", {7, 5}, {0, 1}, {7, 3}, {1, 1}, 1, 1000, {7, 5}},
        {"one step where the bound holds none", {2, 3}, {0, 1}, {8, 30}, {1, 4}, 8, 1, {2, 4}},
        {"clipped to the whole", {1, 2}, {0, 1}, {1, 9}, {1, 4}, 1, 1000, {1, 9}},
        {"bytes past 64 bits", {BIG, BIG, 1}, {0, 1, 2}, {BIG, BIG, 100}, {1, 1, 1}, 8, UINT64_MAX, {BIG, BIG, 1}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // grow_band changes the extents in place, so it works on a copy of the row, which is
        // const.
        U64s extents = c.extents;
        grow_band(extents, c.order, c.whole, c.step, c.itemsize, c.bound);
        EXPECT_EQ(extents, c.grown);
    }
}

}  // namespace
