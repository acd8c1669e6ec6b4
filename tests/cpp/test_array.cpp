// Compaction into memory and the region-wise read: round trips over element types, shapes, filter chains and
// levels; the block grid, its padding and production order; parameter and size errors; region walks.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "qel/src/array.hpp"
#include "qel/src/storage/compact_node.hpp"
#include "qel/src/storage/plain.hpp"
#include "tests/cpp/support/context.hpp"
#include "tests/cpp/support/names.hpp"
#include "tests/cpp/support/pattern_node.hpp"

namespace {

using namespace qel_test;
using qel::array::Array;
using qel::codec::filter::Filter;
using qel::storage::compact::Compact;
using qel::storage::params::ArrayParams;
using qel_test::PatternNode;
namespace block = qel::storage::block;

// Builds a three-field struct of I8, F64 and I16. Packed, the fields sit back to back: offsets 0,
// 1, 9 and 11 bytes in total. Otherwise each field starts at a multiple of 8 and the size is
// rounded up to 24, so the element holds padding bytes. `packed` picks the offset row by
// converting to 0 or 1.
Dtype struct_dtype(bool packed, std::vector<std::uint16_t> shape = {}) {
    const std::uint16_t offsets[2][3] = {{0, 8, 16}, {0, 1, 9}};
    const std::uint16_t element = packed ? 11 : 24;
    std::uint32_t count = 1;
    for (std::uint16_t e : shape) count *= e;
    std::vector<qel::dtype::Field> fields = {
        {"a", offsets[packed][0], Dtype::scalar(ScalarKind::I8)},
        {"b", offsets[packed][1], Dtype::scalar(ScalarKind::F64)},
        {"c", offsets[packed][2], Dtype::scalar(ScalarKind::I16)},
    };
    // The item size covers the inner shape too: a packed struct with shape {3} is 3 * 11 = 33
    // bytes. With an empty shape `count` stays 1.
    return Dtype::new_struct(fields, shape, static_cast<std::uint16_t>(element * count), Alignment::of(packed ? 1 : 8))
        .value();
}

// The shape belongs to the dtype, not to the array, so one array element holds the whole
// sub-array: F32 with {2, 3} takes 24 bytes. A refused shape is recorded as a failure, but the
// dtype is still returned.
Dtype sub_array(ScalarKind kind, std::vector<std::uint16_t> shape) {
    Dtype d = Dtype::scalar(kind);
    EXPECT_TRUE(d.set_shape(shape).has_value());
    return d;
}

std::vector<Dtype> all_dtypes() {
    std::vector<Dtype> out;
    // The optional is dereferenced unchecked, which needs the codes 0 to SCALAR_KIND_COUNT - 1 to
    // have no gaps.
    for (std::size_t k = 0; k < qel::dtype::SCALAR_KIND_COUNT; ++k) {
        out.push_back(Dtype::scalar(*qel::dtype::scalar_kind_from_u8(static_cast<std::uint8_t>(k))));
    }
    out.push_back(struct_dtype(true));
    out.push_back(struct_dtype(false));
    out.push_back(struct_dtype(true, {3}));
    out.push_back(sub_array(ScalarKind::F32, {2, 3}));
    out.push_back(sub_array(ScalarKind::ComplexF32, {2}));
    return out;
}

// Compacts a pattern source; the source's read size is small so that compaction runs over several regions.
struct Compacted {
    // Kept beside the compacted array because its pattern is the reference that reads are compared
    // with.
    ArrayStorageAny source;
    ArrayStorageAny compact;

    // The cast is to a reference, so a source that is not a PatternNode throws std::bad_cast here
    // instead of giving null.
    const PatternNode& pattern() const { return dynamic_cast<const PatternNode&>(source.storage()); }
    const Compact& node() const { return dynamic_cast<const Compact&>(compact.storage()); }
};

// The read size set here also reaches the compacted array when the caller's parameters leave it
// unset, so later reads of that array work with small regions as well.
ArrayStorageAny pattern_source(DimDyn shape, Dtype dtype) {
    ArrayParams source_params;
    source_params.read_size(256, 1024);
    return ArrayStorageAny::create(PatternNode(shape, std::move(dtype), source_params));
}

// `params` is taken by value, so the values that compact_with fills in do not reach the caller. A
// test that looks at the completed parameters has to call compact_with itself.
qel::Result<Compacted> compact(ArrayStorageAny source, ArrayParams params, ReadContext& ctx) {
    auto compacted = QEL_TRY(qel::array::compact_with(Array<>(source), params, ctx));
    return Compacted{source, compacted.storage()};
}

// An empty shape gives an empty list of ranges, which stands for the single element of a 0-d
// array.
std::vector<Range> whole(std::span<const std::uint64_t> shape) {
    std::vector<Range> r;
    for (std::uint64_t e : shape) r.push_back({0, e});
    return r;
}

// A row-major caller buffer for a box.
struct OutBuf {
    // Owns the memory that view() points into, so the object has to outlive its views.
    std::vector<std::uint8_t> bytes;
    Strides strides;

    OutBuf(std::span<const Range> ranges, std::size_t itemsize, bool column_major = false) {
        const std::size_t n = ranges.size();
        // The strides are filled with placeholders first because the row-major pass below assigns
        // them from the last dimension backwards.
        for (std::size_t d = 0; d < n; ++d) strides.push(0);
        std::size_t s = itemsize;
        for (std::size_t i = 0; i < n; ++i) {
            // Walks the dimensions from the fastest varying one. For a 2 x 3 box of 4-byte items,
            // row-major order gives strides {12, 4} and column-major order gives {4, 8}; `s` ends
            // at 24 bytes either way.
            const std::size_t d = column_major ? i : n - 1 - i;
            strides[d] = static_cast<std::ptrdiff_t>(s);
            s *= ranges[d].len();
        }
        // An empty box makes `s` 0; one byte is allocated even so, which keeps data() pointing at
        // real memory. The 0xee fill lets a test tell bytes that a read left untouched.
        bytes.assign(std::max<std::size_t>(s, 1), 0xee);
    }
    StridedBuf view() { return StridedBuf::writable(bytes.data(), bytes.size(), strides); }
};

// Reads the array back three ways (the node in one call, the region-wise read of the whole array and of a
// random sub-box) and compares each with the source.
void check_round_trip(const Compacted& c, ReadContext& ctx, std::mt19937_64& rng, const std::string& what) {
    // The ASSERT macros below return from this helper alone, so after a failure the calling test
    // goes on with its next case; `what` names the case in the output.
    const std::span<const std::uint64_t> shape = c.node().shape();
    const std::vector<Range> all = whole(shape);
    {
        auto res = c.node().read_data(all, ctx, nullptr);
        ASSERT_TRUE(res.has_value()) << what << ": " << res.error().message();
        EXPECT_TRUE(c.pattern().matches(all, *res)) << what;
    }
    std::vector<Range> sub;
    for (std::uint64_t e : shape) {
        // The modulus is e + 1 because a range may end at the extent itself. For e = 5 the draws 4
        // and 1 give [1, 4), equal draws give an empty range, and e = 0 gives {0, 0}.
        const std::uint64_t a = rng() % (e + 1), b = rng() % (e + 1);
        sub.push_back({std::min(a, b), std::max(a, b)});
    }
    for (const auto& ranges : {all, sub}) {
        // The buffer is sized for the box and not for the array, so the sub-box read also checks
        // that output positions are relative to the start of the box.
        OutBuf out(ranges, c.node().dtype().itemsize());
        StridedBuf view = out.view();
        auto res = qel::array::to_ndarray_buf_slow_dyn(c.compact, ranges, ctx, &view);
        ASSERT_TRUE(res.has_value()) << what << ": " << res.error().message();
        EXPECT_TRUE(c.pattern().matches(ranges, view)) << what;
    }
}

// Covers the ranks 0 to 8, with zero extents alone and between other extents, and extents of 1 in
// outer, middle and inner places.
const std::vector<DimDyn> SHAPES = {
    {},
    {0},
    {3, 0, 2},
    {37},
    {5, 7},
    {4, 5, 6},
    {3, 2, 4, 5},
    {2, 3, 1, 2, 3},
    {2, 1, 2, 3, 2, 2},
    {1, 2, 2, 1, 3, 2, 2},
    {2, 1, 2, 2, 1, 2, 2, 3},
};

TEST(CompactWith, RoundTripsEveryDtypeAndShape) {
    ReadContext ctx = make_ctx();
    // The fixed seed makes the random sub-boxes the same in each run. They are drawn in loop
    // order, so adding a dtype or a shape changes the boxes of the cases after it.
    std::mt19937_64 rng(3);
    for (const Dtype& dtype : all_dtypes()) {
        for (const DimDyn& shape : SHAPES) {
            ArrayParams params;
            // Small blocks: most arrays get several, with edge blocks.
            params.block_size(96);
            auto c = compact(pattern_source(shape, dtype), params, ctx);
            const std::string what = fmt::format("{} {}", dtype.to_string(), shape);
            ASSERT_TRUE(c.has_value()) << what << ": " << c.error().message();
            EXPECT_EQ(c->node().dtype(), dtype);
            EXPECT_TRUE(std::ranges::equal(c->node().shape(), shape.extents()));
            check_round_trip(*c, ctx, rng, what);
        }
    }
    // The results of the reads are out of scope by now, so a count above zero means that a pooled
    // buffer was not given back.
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
}

// Every filter list of 0 to 4 entries, repeats included.
std::vector<qel::codec::FilterList> all_filter_lists() {
    // The vector is its own work queue: each list shorter than 4 appends two longer ones, which
    // the loop reaches later. That gives 1 + 2 + 4 + 8 + 16 = 31 lists. Indexing is needed because
    // push_back may reallocate, which would invalidate iterators and references.
    std::vector<qel::codec::FilterList> lists = {{}};
    for (std::size_t i = 0; i < lists.size(); ++i) {
        if (lists[i].size() == 4) continue;
        for (Filter f : {Filter::ByteShuffle, Filter::BitShuffle}) {
            // Copied out before the push_back below for the same reason: a reference to `lists[i]`
            // could dangle after the vector grows.
            qel::codec::FilterList next = lists[i];
            next.push(f);
            lists.push_back(next);
        }
    }
    return lists;
}

TEST(CompactWith, RoundTripsEveryFilterChainAndLevel) {
    ReadContext ctx = make_ctx();
    std::mt19937_64 rng(5);
    const auto lists = all_filter_lists();
    // Guards the generator itself; a shorter list would quietly test fewer chains.
    ASSERT_EQ(lists.size(), 31u);
    const std::vector<Dtype> dtypes = {Dtype::scalar(ScalarKind::U8), Dtype::scalar(ScalarKind::F16),
                                       Dtype::scalar(ScalarKind::I32), Dtype::scalar(ScalarKind::ComplexF64),
                                       struct_dtype(true)};
    // Runs 5 dtypes * 31 filter lists * 4 levels = 620 compactions, so the array stays small at 9
    // x 13 elements. The item sizes are 1, 2, 4, 16 and 11 bytes, the last one not a power of two.
    for (const Dtype& dtype : dtypes) {
        for (const auto& filters : lists) {
            for (int level : {-5, 1, 3, 19}) {
                ArrayParams params;
                params.block_size(64);
                ASSERT_TRUE(params.level(level).has_value());
                ASSERT_TRUE(params.filters(filters).has_value());
                auto c = compact(pattern_source({9, 13}, dtype), params, ctx);
                const std::string what =
                    fmt::format("{} level {} filters {}", dtype.to_string(), level, filters.size());
                ASSERT_TRUE(c.has_value()) << what << ": " << c.error().message();
                // The settings are read back from the node because the round trip alone cannot
                // show them: data stored with other filters or another level would still decode to
                // the same elements.
                EXPECT_EQ(c->node().table().codec().filters, filters) << what;
                EXPECT_EQ(c->node().spec().shared()->encoder.level(), level) << what;
                check_round_trip(*c, ctx, rng, what);
            }
        }
    }
}

// The source of the second pass is itself compacted, with block borders that do not line up with
// the new ones. The new block over rows 0 to 3 and columns 4 to 7, for example, takes elements
// from four of the old 3 x 5 blocks.
TEST(CompactWith, RecompactingACompactArray) {
    ReadContext ctx = make_ctx();
    std::mt19937_64 rng(9);
    ArrayParams first;
    first.block_shape(std::vector<std::uint32_t>{3, 5});
    auto c = compact(pattern_source({17, 11}, Dtype::scalar(ScalarKind::F64)), first, ctx).value();
    ArrayParams second;
    second.block_shape(std::vector<std::uint32_t>{4, 4});
    ASSERT_TRUE(second.filters(std::vector<Filter>{Filter::BitShuffle}).has_value());
    auto again = qel::array::compact_with(Array<>(c.compact), second, ctx);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    // Pairs the second result with the first pattern source, so the comparison spans both passes
    // and not just the last one.
    Compacted twice{c.source, again->storage()};
    EXPECT_EQ(twice.node().spec().block_shape(), (qel::storage::params::BlockShape{4, 4}));
    check_round_trip(twice, ctx, rng, "recompacted");
}

// Backs a Plain node with heap memory. The node is given a raw pointer into `bytes`, so the vector
// must not be resized after that pointer is taken.
class MemoryOwner final : public qel::storage::plain::PlainOwner {
public:
    explicit MemoryOwner(std::size_t n) : bytes(n) {}
    std::vector<std::uint8_t> bytes;
};

TEST(CompactWith, PlainSourcesInAnyMemoryOrder) {
    ReadContext ctx = make_ctx();
    struct Row {
        std::vector<std::uint64_t> shape;
        std::vector<std::size_t> strides;  // bytes, over memory of `len` bytes
        std::size_t len;
    };
    // f32 elements: row-major, column-major, every other element of a row-major array, a 3-d transpose.
    const std::vector<Row> rows = {
        {{6, 10}, {40, 4}, 240},
        {{6, 10}, {4, 24}, 240},
        {{6, 10}, {80, 8}, 480},
        {{3, 4, 5}, {4, 60, 12}, 240},
    };
    for (const Row& row : rows) {
        auto owner = std::make_unique<MemoryOwner>(row.len);
        // The factor 37 is odd, so the byte values repeat only after 256 bytes and a read from a
        // wrong nearby offset shows up. Byte 0 is 11 and byte 1 is 48.
        for (std::size_t i = 0; i < row.len; ++i) owner->bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
        // Taken before the owner is moved away below. Moving the unique_ptr leaves the MemoryOwner
        // and its vector where they are, so the address stays good for the comparisons at the end.
        const std::uint8_t* memory = owner->bytes.data();
        ArrayParams source_params;
        source_params.read_size(48, 96);
        auto plain = qel::storage::plain::Plain::create(std::move(owner), memory, row.shape, row.strides,
                                                        Dtype::scalar(ScalarKind::F32), source_params);
        ASSERT_TRUE(plain.has_value()) << plain.error().message();
        auto source = ArrayStorageAny::create(std::move(plain).value());
        ArrayParams params;
        // Blocks of {2, 3} or {2, 2, 3} do not divide the shapes evenly: the 10 columns of the
        // first rows need four blocks of 3, the last with one real column.
        std::vector<std::uint32_t> blocks(row.shape.size(), 2);
        blocks.back() = 3;
        params.block_shape(blocks);
        auto c = qel::array::compact_with(Array<>(source), params, ctx);
        ASSERT_TRUE(c.has_value()) << c.error().message();

        const std::vector<Range> all = whole(row.shape);
        OutBuf out(all, 4);
        StridedBuf view = out.view();
        ASSERT_TRUE(qel::array::to_ndarray_buf_slow_dyn(c->storage(), all, ctx, &view).has_value());
        qel::util::iter::Indices begin, end;
        for (const Range& r : all) {
            begin.push(r.start);
            end.push(r.end);
        }
        // Compares against the raw memory by computing both offsets by hand, independent of the
        // library's own copies. In the column-major row, element (1, 2) lies at source byte 1 * 4
        // + 2 * 24 = 52 and at output byte 1 * 40 + 2 * 4 = 48.
        for (auto it = qel::util::iter::nd::NdIter<>::new_with_begin(begin, end, {}); !it.done(); it.advance()) {
            std::size_t src = 0, dst = 0;
            for (std::size_t d = 0; d < all.size(); ++d) {
                src += it.index()[d] * row.strides[d];
                dst += it.index()[d] * static_cast<std::size_t>(out.strides[d]);
            }
            ASSERT_EQ(std::memcmp(out.bytes.data() + dst, memory + src, 4), 0) << "element at byte " << src;
        }
    }
}

TEST(CompactWith, CompletesTheCallersParameters) {
    ReadContext ctx = make_ctx();
    ArrayParams params;
    params.block_shape(std::vector<std::uint32_t>{2, 3});
    // Calls compact_with directly, since the `compact` helper would pass a copy and the completed
    // values would be lost.
    auto c = qel::array::compact_with(Array<>(pattern_source({6, 9}, Dtype::scalar(ScalarKind::U16))), params, ctx);
    ASSERT_TRUE(c.has_value());
    // Unset parameters come from the source's spec; the result's spec is built from them.
    ASSERT_TRUE(params.read_size().has_value());
    EXPECT_EQ(*params.read_size(), (qel::storage::params::ReadSize{256, 1024}));
    EXPECT_EQ(c->storage().spec().read_size(), *params.read_size());
    ASSERT_TRUE(params.encoder().has_value());
    // Neither this test nor pattern_source names a filter or a level, so byte shuffle and level 3
    // are what gets filled in.
    EXPECT_EQ(params.encoder()->filters(), (qel::codec::FilterList{Filter::ByteShuffle}));
    EXPECT_EQ(params.encoder()->level(), 3);
}

TEST(CompactWith, EdgeBlocksArePaddedWithZeros) {
    ReadContext ctx = make_ctx();
    ArrayParams params;
    params.block_shape(std::vector<std::uint32_t>{2, 3});
    auto c = compact(pattern_source({5, 7}, Dtype::scalar(ScalarKind::U16)), params, ctx).value();
    const auto& table = c.node().table();
    // The grid is rounded up in each dimension: 5 rows in blocks of 2 and 7 columns in blocks of 3
    // both need three blocks.
    ASSERT_EQ(table.block_count(), 3u * 3u);
    for (std::uint64_t b = 0; b < table.block_count(); ++b) {
        // Reads through the table and not the node, because a node read is cut to the array's
        // shape and would not show the padding.
        std::vector<std::byte> out(table.block_bytes());
        ASSERT_TRUE(table.read_block(b, out, ctx).has_value());
        // Block numbers are row-major over the grid. Block 8 is grid cell (2, 2) and starts at row
        // 4, column 6, so its first element is the real element 4 * 7 + 6 = 34 and its other five
        // are padding.
        const std::uint64_t bi = b / 3, bj = b % 3;
        for (std::uint64_t i = 0; i < 2; ++i) {
            for (std::uint64_t j = 0; j < 3; ++j) {
                const std::uint64_t row = bi * 2 + i, col = bj * 3 + j;
                for (std::uint64_t k = 0; k < 2; ++k) {
                    const std::uint8_t expected = row < 5 && col < 7 ? c.pattern().byte_at(row * 7 + col, k) : 0;
                    // A block is stored at its full 2 x 3 size even at the edge, so the position
                    // uses the block's width of 3 and not the number of real columns.
                    EXPECT_EQ(std::to_integer<std::uint8_t>(out[(i * 3 + j) * 2 + k]), expected)
                        << "block " << b << " element " << i << "," << j;
                }
            }
        }
    }
}

// Takes the place of a real table builder and notes the block indices in the order the driver
// delivers them, without keeping the compressed bytes.
struct RecordingSink final : block::BlockTableBuilder {
    std::vector<std::uint64_t> order;
    std::size_t bytes = 0;
    qel::Result<void> write_compressed_block(std::uint64_t index, std::span<const std::byte> b) override {
        order.push_back(index);
        bytes += b.size();
        return {};
    }
};

// Holds what the driver passed to the start callback, so a test can check it after the run.
struct StartedWith {
    std::uint64_t block_count = 0;
    std::vector<std::uint32_t> block_shape;
    qel::codec::FilterList filters;
};

// Runs the driver into a recording sink over a source whose own layout decides the read regions.
qel::Result<RecordingSink> record(PatternNode source_node, std::vector<std::uint32_t> block_shape, StartedWith& started,
                                  ReadContext& ctx, std::shared_ptr<qel_test::PatternStats>* stats = nullptr) {
    // Must come before the move below, which gives the node away. The shared pointer also keeps
    // the counters readable after `source` is gone at the end of this function.
    if (stats) *stats = source_node.stats;
    auto source = ArrayStorageAny::create(std::move(source_node));
    ArrayParams params;
    params.block_shape(block_shape);
    // The driver calls this to get the sink it then writes to, passing the block count, the block
    // shape and the codec that it settled on.
    auto start = [&](std::uint64_t n, std::span<const std::uint32_t> shape,
                     qel::codec::DecoderCodecConfig codec) -> qel::Result<RecordingSink> {
        started.block_count = n;
        // Copied because the span only refers to memory of the driver, while `started` is read
        // after the run.
        started.block_shape.assign(shape.begin(), shape.end());
        started.filters = codec.filters;
        return RecordingSink{};
    };
    return qel::array::compact_into_builder_dyn(source, params, ctx, start);
}

// Elements are one byte, so `read_bytes` is an element count as well. Equal lower and upper read
// sizes leave no choice of region size, and the hinted blocks give the regions their shape.
PatternNode layout_source(DimDyn shape, std::vector<std::uint32_t> source_blocks, std::uint64_t read_bytes) {
    PatternNode node(shape, Dtype::scalar(ScalarKind::U8));
    node.hints().block_shape = qel::storage::params::BlockShape(source_blocks);
    node.set_read_size(read_bytes, read_bytes);
    return node;
}

TEST(CompactIntoBuilder, BlocksArriveRegionByRegion) {
    ReadContext ctx = make_ctx();
    StartedWith started;
    std::shared_ptr<qel_test::PatternStats> source;
    // A 4 x 4 grid of 2 x 2 blocks read as regions of 2 x 2 blocks.
    auto sink = record(layout_source({8, 8}, {4, 4}, 16), {2, 2}, started, ctx, &source);
    ASSERT_TRUE(sink.has_value()) << sink.error().message();
    // Blocks are in index order within a region, and regions follow one another row-major, so the
    // whole sequence is not ascending. The second region, rows 0 to 3 and columns 4 to 7, covers
    // grid rows 0 and 1 at grid columns 2 and 3: blocks 2, 3, 6 and 7. A builder therefore has to
    // place blocks by index and not by arrival.
    EXPECT_EQ(sink->order, (std::vector<std::uint64_t>{0, 1, 4, 5, 2, 3, 6, 7, 8, 9, 12, 13, 10, 11, 14, 15}));
    EXPECT_EQ(started.block_count, 16u);
    EXPECT_EQ(started.block_shape, (std::vector<std::uint32_t>{2, 2}));
    EXPECT_EQ(started.filters, (qel::codec::FilterList{Filter::ByteShuffle}));
    ASSERT_EQ(source->requests.size(), 4u);
    EXPECT_EQ(source->requests[1], (std::vector<Range>{{0, 4}, {4, 8}}));

    // Whole rows one block high: production order is index order.
    StartedWith rows;
    // A region is now 2 x 8 elements, which is one full row of the block grid, so the first region
    // gives blocks 0 to 3 and the next goes on with 4.
    auto in_order = record(layout_source({8, 8}, {2, 8}, 16), {2, 2}, rows, ctx);
    ASSERT_TRUE(in_order.has_value());
    std::vector<std::uint64_t> expected(16);
    for (std::uint64_t i = 0; i < 16; ++i) expected[i] = i;
    EXPECT_EQ(in_order->order, expected);
}

TEST(CompactIntoBuilder, ZeroDimensionalAndEmptyArrays) {
    ReadContext ctx = make_ctx();
    StartedWith started;
    std::shared_ptr<qel_test::PatternStats> source;
    auto scalar = record(PatternNode({}, Dtype::scalar(ScalarKind::F32)), {}, started, ctx, &source);
    ASSERT_TRUE(scalar.has_value());
    // The block count is a product over the dimensions, and the product over none is 1, so a 0-d
    // array has one block with one element.
    EXPECT_EQ(started.block_count, 1u);
    EXPECT_EQ(scalar->order, std::vector<std::uint64_t>{0});
    EXPECT_EQ(source->reads, 1);

    auto empty = record(PatternNode({3, 0, 2}, Dtype::scalar(ScalarKind::F32)), {1, 1, 1}, started, ctx, &source);
    ASSERT_TRUE(empty.has_value());
    // `started` still held 1 from the scalar run, so a 0 here also shows that the start callback
    // runs for an array without blocks.
    EXPECT_EQ(started.block_count, 0u);
    EXPECT_TRUE(empty->order.empty());
    EXPECT_EQ(source->reads, 0);

    // The same empty shape through the full path with the block shape left unset: the choice of a
    // default block shape has to cope with a zero extent too.
    auto c = compact(pattern_source({3, 0, 2}, Dtype::scalar(ScalarKind::F32)), ArrayParams(), ctx);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->node().table().nitems(), 0u);
    EXPECT_TRUE(c->node().table().data().empty());
}

TEST(CompactIntoBuilder, ASourceErrorStopsTheRun) {
    ReadContext ctx = make_ctx();
    PatternNode node = layout_source({8, 8}, {4, 4}, 16);
    // This layout takes four reads, as in BlocksArriveRegionByRegion, so the error arises while
    // there is still work left in the run.
    node.fail_at_read = 2;
    StartedWith started;
    auto sink = record(std::move(node), {2, 2}, started, ctx);
    ASSERT_FALSE(sink.has_value());
    EXPECT_EQ(sink.error().kind(), ErrorKind::Io);
    EXPECT_EQ(sink.error().message(), "IO error: injected");

    PatternNode failing = layout_source({8, 8}, {4, 4}, 16);
    failing.fail_at_read = 2;
    ArrayParams params;
    params.block_shape(std::vector<std::uint32_t>{2, 2});
    auto c = qel::array::compact_with(Array<>(ArrayStorageAny::create(std::move(failing))), params, ctx);
    ASSERT_FALSE(c.has_value());
    EXPECT_EQ(c.error().message(), "IO error: injected");
    // The early return on an error has to give back the pooled buffers just as a finished run
    // does.
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
}

// Each row names the exact message, so the order of the checks matters: a row that breaks several
// limits is expected to report the one listed.
TEST(CompactWith, ParameterErrors) {
    ReadContext ctx = make_ctx();
    struct Row {
        DimDyn shape;
        ScalarKind kind;
        std::vector<std::uint32_t> block;  // empty: leave unset
        std::string message;
    };
    const std::uint64_t big = std::uint64_t(1) << 32;
    // The large rows sit just past a limit. 65536 * 65536 is 2^32, one more than a 32-bit element
    // count holds; 65536 * 32768 elements of 2 bytes make 2^32 bytes; the grid of 2^32 * 2^32 * 2
    // is 2^65 blocks, beyond 64 bits. In the last row one table entry serves two blocks, so 2^44
    // blocks need 2^43 entries.
    const std::vector<Row> rows = {
        {{4, 4}, ScalarKind::U8, {0, 2}, "block_shape [0, 2] is invalid for array shape [4, 4]"},
        {{4, 4}, ScalarKind::U8, {5, 1}, "block_shape [5, 1] is invalid for array shape [4, 4]"},
        {{4, 4}, ScalarKind::U8, {2, 2, 2}, "ndim does not match block_shape length: expected 2, got 3"},
        // Sizes beyond what blocks and tables can hold are errors, not fatal stops.
        {{65536, 65536},
         ScalarKind::U8,
         {65536, 65536},
         "block shape [65536, 65536] exceeds 4294967295 elements per block"},
        {{65536, 32768},
         ScalarKind::I16,
         {65536, 32768},
         "block of 2147483648 elements with itemsize 2 exceeds the 32-bit block byte size limit"},
        {{big, big, 2},
         ScalarKind::U8,
         {1, 1, 1},
         "block grid [4294967296, 4294967296, 2] has more than 18446744073709551615 blocks"},
        {{std::uint64_t(1) << 44},
         ScalarKind::U8,
         {1},
         "location table of 8796093022208 entries for 17592186044416 blocks cannot be allocated"},
    };
    for (const Row& row : rows) {
        ArrayParams params;
        if (!row.block.empty()) params.block_shape(row.block);
        auto source = ArrayStorageAny::create(PatternNode(row.shape, Dtype::scalar(row.kind)));
        auto c = qel::array::compact_with(Array<>(source), params, ctx);
        ASSERT_FALSE(c.has_value()) << row.message;
        EXPECT_EQ(c.error().kind(), ErrorKind::InvalidArgument);
        EXPECT_EQ(c.error().message(), row.message);
        // The parameters have to be refused before the source is touched; with shapes this large a
        // read could not be carried out anyway.
        EXPECT_EQ(dynamic_cast<const PatternNode&>(source.storage()).stats->reads, 0);
    }

    ArrayParams params;
    // These values lie one step outside the range of a signed byte, so a narrowing conversion
    // before the check would wrap them to 127 and -128 and hide the error.
    for (int level : {-129, 128}) {
        auto res = params.level(level);
        ASSERT_FALSE(res.has_value());
        EXPECT_EQ(res.error().message(), fmt::format("compression level {} is out of the supported range", level));
    }
    // One more than the longest chain that all_filter_lists produces.
    const std::vector<Filter> five(5, Filter::BitShuffle);
    auto res = params.filters(five);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(res.error().message(), "At most 4 filters are supported");
}

// A source whose spec fixes the read-region shape of the region-wise read.
ArrayStorageAny region_source(DimDyn shape, std::vector<std::uint32_t> blocks, std::uint64_t read_elems,
                              const PatternNode** seen) {
    PatternNode node = layout_source(shape, blocks, read_elems);
    // `seen` is taken from the handle because the move gave the node a new address. It does not
    // own the node, so it may be used only while a handle keeps the node alive.
    auto handle = ArrayStorageAny::create(std::move(node));
    *seen = &dynamic_cast<const PatternNode&>(handle.storage());
    return handle;
}

// Regions are cut at multiples of the cell size counted from the array's origin, not from the
// start of the box, so reads line up with the source's blocks. With cells of 8, the box [5, 23)
// becomes [5, 8), [8, 16) and [16, 23).
TEST(ToNdarrayBufSlow, WalksOriginAnchoredCells) {
    ReadContext ctx = make_ctx();
    struct Row {
        DimDyn shape;
        std::vector<std::uint32_t> blocks;
        std::uint64_t read;
        std::vector<Range> box;
        std::vector<std::vector<Range>> regions;
        // Where each region begins in the output, in bytes. In the last row the box is 6 columns
        // wide, so the region at row 4, column 8 starts at (4 - 1) * 6 + (8 - 3) = 23.
        std::vector<std::ptrdiff_t> offsets;
    };
    const std::vector<Row> rows = {
        {{100}, {8}, 8, {{5, 23}}, {{{5, 8}}, {{8, 16}}, {{16, 23}}}, {0, 3, 11}},
        {{4, 8},
         {2, 4},
         8,
         {{0, 4}, {0, 8}},
         {{{0, 2}, {0, 4}}, {{0, 2}, {4, 8}}, {{2, 4}, {0, 4}}, {{2, 4}, {4, 8}}},
         {0, 4, 16, 20}},
        {{6, 10},
         {4, 4},
         16,
         {{1, 6}, {3, 9}},
         {{{1, 4}, {3, 4}}, {{1, 4}, {4, 8}}, {{1, 4}, {8, 9}}, {{4, 6}, {3, 4}}, {{4, 6}, {4, 8}}, {{4, 6}, {8, 9}}},
         {0, 1, 5, 18, 19, 23}},
    };
    for (const Row& row : rows) {
        const PatternNode* seen = nullptr;
        ArrayStorageAny handle = region_source(row.shape, row.blocks, row.read, &seen);
        OutBuf out(row.box, 1);
        StridedBuf view = out.view();
        auto res = qel::array::to_ndarray_buf_slow_dyn(handle, row.box, ctx, &view);
        ASSERT_TRUE(res.has_value()) << res.error().message();
        // The same address shows that the result refers to the caller's memory and not to a
        // separate buffer.
        EXPECT_EQ(res->data().data(), out.bytes.data());
        EXPECT_EQ(seen->stats->requests, row.regions);
        EXPECT_EQ(seen->stats->out_offsets, row.offsets);
        EXPECT_TRUE(seen->matches(row.box, view));
    }
}

// A costly node's regions over blocks past the least read bound hold no more than the bound, and its states beside its
// outputs (a variance's moments) no more than a few MiB.
TEST(ToNdarrayBufSlow, ACostlyNodesRegionsHoldFewStatesBesideItsOutputs) {
    constexpr std::uint64_t n = 4'000'000;
    constexpr std::uint64_t least = std::uint64_t{8} << 20, states_max = std::uint64_t{4} << 20;
    struct Row {
        std::uint32_t block;
        // Bytes held per element, including the 4 bytes of the F32 output; the rest is state.
        std::uint64_t held;
    };
    // With 4 bytes held there is no state and the read bound decides: 8 MiB / 4 = 2,097,152
    // elements. With 28 the state limit is tighter: 4 MiB / 24 gives 174,762 elements, against
    // 299,593 from the read bound. The block of 3,000,000 does not divide `n`, so the last block
    // is a short one.
    for (const Row& row : std::vector<Row>{{n, 4}, {n, 28}, {3'000'000, 28}, {n, 12}}) {
        SCOPED_TRACE(::testing::Message() << "block " << row.block << ", held " << row.held);
        ReadContext ctx = make_ctx();
        ctx.set_read_bound_min(least);
        PatternNode node({n}, Dtype::scalar(ScalarKind::F32));
        node.hints().block_shape = qel::storage::params::BlockShape(std::vector<std::uint32_t>{row.block});
        node.set_read_size(4096, 4096);
        node.costly = true;
        node.held = row.held;
        auto handle = ArrayStorageAny::create(std::move(node));
        const auto& seen = dynamic_cast<const PatternNode&>(handle.storage());
        const std::vector<Range> box{{0, n}};
        auto res = qel::array::to_ndarray_buf_slow_dyn(handle, box, ctx, nullptr);
        ASSERT_TRUE(res.has_value()) << res.error().message();
        EXPECT_TRUE(seen.matches(box, *res));
        std::uint64_t covered = 0, longest = 0;
        for (const auto& region : seen.stats->requests) {
            covered += region[0].len();
            longest = std::max(longest, region[0].len());
        }
        // Together with the match above, a sum of exactly `n` means that no element was requested
        // twice.
        EXPECT_EQ(covered, n);
        EXPECT_LE(longest * row.held, least);
        EXPECT_LE(longest * (row.held - 4), states_max);
        // Not cut to the read size (1,024 elements): a region holds as much as the bounds let it.
        EXPECT_GE(longest, std::uint64_t{1} << 16);
    }
}

TEST(ToNdarrayBufSlow, DestinationsAndEmptyBoxes) {
    ReadContext ctx = make_ctx();
    const PatternNode* seen = nullptr;
    ArrayStorageAny handle = region_source({9, 14}, {2, 4}, 8, &seen);
    // The box is 7 x 11 and starts and ends inside cells in both dimensions, so the regions along
    // its border are cut.
    const std::vector<Range> box = {{1, 8}, {2, 13}};

    // Column-major strides receive the same elements.
    OutBuf fortran(box, 1, true);
    StridedBuf fview = fortran.view();
    ASSERT_TRUE(qel::array::to_ndarray_buf_slow_dyn(handle, box, ctx, &fview).has_value());
    EXPECT_TRUE(seen->matches(box, fview));

    // Without a destination: a pooled buffer in the node's layout order.
    auto owned = qel::array::to_ndarray_buf_slow_dyn(handle, box, ctx, nullptr);
    ASSERT_TRUE(owned.has_value());
    EXPECT_TRUE(owned->is_owned());
    EXPECT_TRUE(seen->matches(box, *owned));

    // The typed entry forwards to the same read.
    auto typed = qel::ops::into_dim::IntoDim<qel::storage::View<ArrayStorageAny>, qel::Dim<2>>::create(
                     qel::storage::View<ArrayStorageAny>(handle))
                     .value();
    OutBuf rows(box, 1);
    StridedBuf rview = rows.view();
    ASSERT_TRUE(qel::array::to_ndarray_buf_slow(typed, box, ctx, &rview).has_value());
    EXPECT_TRUE(seen->matches(box, rview));

    // A zero extent reads nothing and leaves the buffer alone.
    const int reads = seen->stats->reads;
    std::vector<std::uint8_t> bytes(4, 0xab);
    StridedBuf empty_view = StridedBuf::writable(bytes.data(), bytes.size(), Strides{1, 1});
    const std::vector<Range> empty = {{3, 3}, {0, 14}};
    ASSERT_TRUE(qel::array::to_ndarray_buf_slow_dyn(handle, empty, ctx, &empty_view).has_value());
    EXPECT_EQ(seen->stats->reads, reads);
    EXPECT_EQ(bytes, std::vector<std::uint8_t>(4, 0xab));

    // A destination too short for the box is refused before any read.
    std::vector<std::uint8_t> short_bytes(10, 0xab);
    // With strides {11, 1} the last element of the box lies at byte 6 * 11 + 10 = 76, so 77 bytes
    // are needed and 10 are given.
    StridedBuf short_view = StridedBuf::writable(short_bytes.data(), short_bytes.size(), Strides{11, 1});
    auto refused = qel::array::to_ndarray_buf_slow_dyn(handle, box, ctx, &short_view);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidBufferSize);
    EXPECT_EQ(seen->stats->reads, reads);
    EXPECT_EQ(short_bytes, std::vector<std::uint8_t>(10, 0xab));
}

// Checks what is left in the caller's buffer when a read fails halfway: there is no rollback, and
// regions read before the error remain in place.
TEST(ToNdarrayBufSlow, ADecodeErrorKeepsTheRegionsBeforeIt) {
    ReadContext ctx = make_ctx();
    ArrayParams params;
    params.block_shape(std::vector<std::uint32_t>{2, 4});
    params.read_size(8, 8);
    auto c = compact(pattern_source({4, 8}, Dtype::scalar(ScalarKind::U8)), params, ctx).value();
    // Blocks are the regions here (2 x 4 elements, 8 bytes); damage block 2, the third region.
    const auto& t = c.node().table();
    // Rebuilds the table from the stored bytes and locations so that one location can be changed
    // while the other blocks still decode.
    block::Owned backend{block::ByteStore(t.data()), t.backend().locations};
    backend.data.append(std::vector<std::byte>(16, std::byte(0x5a)));
    // A table entry holds two blocks, so block 2 is entry 2 / 2 = 1, slot 2 % 2 = 0. The size
    // already includes the 16 appended bytes, so subtracting 16 gives their start. The bytes do
    // not begin with the Zstd magic number, so decoding fails at the frame header.
    backend.locations[1].offsets[0] = backend.data.size() - 16;
    backend.locations[1].lengths[0] = 16;
    auto table =
        block::BlockTable<block::Owned>::create(std::move(backend), t.block_count(), t.block_size(), t.codec());
    auto damaged = ArrayStorageAny::create(Compact::create(std::move(table).value(), {4, 8}, params).value());

    const std::vector<Range> box = {{0, 4}, {0, 8}};
    OutBuf out(box, 1);
    StridedBuf view = out.view();
    auto res = qel::array::to_ndarray_buf_slow_dyn(damaged, box, ctx, &view);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().kind(), ErrorKind::CodecError);
    EXPECT_EQ(res.error().message(), "Failed to decompress data with Zstd: Unknown frame descriptor");
    // The first two regions are blocks 0 and 1, side by side, which together fill rows 0 and 1:
    // output bytes 0 to 15.
    const std::vector<Range> written = {{0, 2}, {0, 8}};
    EXPECT_TRUE(c.pattern().matches(written, view));
    // The failing region and the one after it stay as they were.
    for (std::size_t i = 16; i < 32; ++i) EXPECT_EQ(out.bytes[i], 0xee) << i;
}

}  // namespace
