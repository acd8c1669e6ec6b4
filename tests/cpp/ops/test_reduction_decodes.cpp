// Reductions of compact arrays: a read decodes each block under its box once, whatever the block shape, the read
// size, the reduced dimensions and the number of outputs read; a float sum whose run the tiles cut (paused
// between tiles) gives the bits of the sum whose one tile holds the whole run; and the reads and folds of a band ask
// the stop check as often as other reads do.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "qel/src/array.hpp"
#include "qel/src/ops/cast.hpp"
#include "qel/src/ops/op1.hpp"
#include "qel/src/ops/shape_ops/broadcast.hpp"
#include "qel/src/ops/shape_ops/reshape.hpp"
#include "qel/src/storage/compact_node.hpp"
#include "qel/src/storage/decode_count.hpp"
#include "qel/src/util/cancel.hpp"
#include "qel/src/util/cpu_cache.hpp"
#include "qel/src/util/per_thread.hpp"
#include "tests/cpp/ops/reduction_support.hpp"

namespace {

using namespace qel_test::reduction;
using Dims = std::vector<std::size_t>;
using qel::ops::reduction::TreeStore;
using qel::storage::block::blocks_decoded_on_this_thread;
using qel::storage::params::ArrayParams;

std::uint64_t decoded() { return blocks_decoded_on_this_thread(); }

// A kernel of each way tiles may cut its runs, of elements of `item_size` bytes; those that pause keep a cursor of a
// few bytes for a short run and more for a long one.
std::array<qel::ops::reduction::ReadPlanKernel, 4> every_tiling(std::uint16_t item_size) {
    using qel::ops::reduction::Tiling;
    constexpr auto cursor = [](std::uint64_t run_len) -> std::size_t { return run_len < 64 ? 8 : 256; };
    return {{{item_size, Tiling::paused_tree, cursor},
             {item_size, Tiling::any_grouping},
             {item_size, Tiling::fixed_groups},
             {item_size, Tiling::paused_tree_any_line_order, cursor}}};
}

template <class T>
std::vector<T> random_values(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> normal(1.0, 3.0);
    std::vector<T> v(n);
    for (T& x : v) x = static_cast<T>(normal(rng));
    return v;
}

// `values` (row-major, of shape `shape`) compacted in blocks of `block`, read `read_size` bytes at a time.
template <class T>
ArrayStorageAny compacted(const U64s& shape, const std::vector<T>& values, const std::vector<std::uint32_t>& block,
                          std::uint64_t read_size) {
    ArrayParams params;
    params.block_shape(block);
    params.read_size(read_size, read_size);
    ReadContext ctx = make_ctx();
    auto source = ArrayStorageAny::create(Source<T>(shape, values));
    auto array = qel::array::compact_with(qel::array::Array<>(source), params, ctx);
    EXPECT_TRUE(array.has_value()) << array.error().message();
    return array->storage();
}

template <class T>
Typed<T> typed_any(ArrayStorageAny any) {
    auto t = Typed<T>::create(std::move(any));
    EXPECT_TRUE(t.has_value());
    return std::move(t).value();
}

// The blocks of `block` under the input box of an output box: the kept dimensions' ranges, the reduced ones whole.
std::uint64_t blocks_under(const U64s& shape, const std::vector<std::uint32_t>& block, const Dims& dims,
                           std::span<const qel::Range> out_ranges) {
    std::uint64_t n = 1;
    std::size_t j = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) {
        const bool reduced = std::find(dims.begin(), dims.end(), d) != dims.end();
        const std::uint64_t b = reduced ? 0 : out_ranges[j].start, e = reduced ? shape[d] : out_ranges[j].end;
        if (!reduced) ++j;
        n *= (e - 1) / block[d] - b / block[d] + 1;
    }
    return n;
}

struct DecodeCase {
    const char* what;
    std::vector<std::uint32_t> block;
};

class ReductionDecodes : public ::testing::TestWithParam<DecodeCase> {};

// Every reduction over every dim, dim 0 and dim 1, of a float and an integer type, read whole and one output
// alone, at read sizes of one block, a few blocks and more than the array: each block under the box decoded once.
TEST_P(ReductionDecodes, EachBlockOnce) {
    const DecodeCase& c = GetParam();
    const U64s shape{96, 200};
    const auto f = random_values<float>(96 * 200, 3);
    std::vector<std::int32_t> i(f.size());
    for (std::size_t k = 0; k < f.size(); ++k) i[k] = static_cast<std::int32_t>(f[k] * 100);
    const std::uint64_t block_elements = std::uint64_t{c.block[0]} * c.block[1];
    for (std::uint64_t read_size : {block_elements * 4, block_elements * 12, std::uint64_t{1} << 20}) {
        const ArrayStorageAny fa = compacted<float>(shape, f, c.block, read_size);
        const ArrayStorageAny ia = compacted<std::int32_t>(shape, i, c.block, read_size);
        for (const Dims& dims : {Dims{0, 1}, Dims{0}, Dims{1}}) {
            std::vector<std::pair<std::string, ArrayStorageAny>> nodes;
            const auto add = [&](const char* name, auto node) {
                ASSERT_TRUE(node.has_value()) << name;
                nodes.emplace_back(name, ArrayStorageAny::create(std::move(*node)));
            };
            add("sum f32", Sum<Typed<float>>::create(typed_any<float>(fa), dims));
            add("mean f32", Mean<Typed<float>>::create(typed_any<float>(fa), dims));
            add("product f32", Product<Typed<float>>::create(typed_any<float>(fa), dims));
            add("max f32", Max<Typed<float>>::create(typed_any<float>(fa), dims));
            add("var f32", qel::ops::reduction::Reduction<Typed<float>, qel::ops::reduction::VarianceKernel>::create(
                               typed_any<float>(fa), dims));
            add("min f32", Min<Typed<float>>::create(typed_any<float>(fa), dims));
            add("sum i32", Sum<Typed<std::int32_t>>::create(typed_any<std::int32_t>(ia), dims));
            for (auto& [name, node] : nodes) {
                const qel::storage::ArrayStorage& n = node.storage();
                SCOPED_TRACE(::testing::Message() << c.what << ", " << name << ", read size " << read_size << ", "
                                                  << dims.size() << " dims from " << dims[0]);
                // Every output at once.
                std::vector<qel::Range> whole;
                for (std::uint64_t e : n.shape()) whole.push_back({0, e});
                ReadContext ctx = make_ctx();
                const std::uint64_t before = decoded();
                ASSERT_TRUE(n.read_data(whole, ctx, nullptr).has_value());
                EXPECT_EQ(decoded() - before, blocks_under(shape, c.block, dims, whole));
                // One output alone, in the middle.
                if (n.shape().empty()) continue;
                const std::vector<qel::Range> one{{n.shape()[0] / 2, n.shape()[0] / 2 + 1}};
                const std::uint64_t before_one = decoded();
                ASSERT_TRUE(n.read_data(one, ctx, nullptr).has_value());
                EXPECT_EQ(decoded() - before_one, blocks_under(shape, c.block, dims, one));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, ReductionDecodes,
                         ::testing::Values(DecodeCase{"tall", {96, 8}}, DecodeCase{"tall, cut", {48, 7}},
                                           DecodeCase{"wide", {4, 200}}, DecodeCase{"one column", {96, 1}},
                                           DecodeCase{"16 x 16", {16, 16}}),
                         [](const auto& info) {
                             std::string name = info.param.what;
                             std::erase_if(name, [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); });
                             return name;
                         });

// Folds that pause (float sums, means, products: their value does not depend on the tiles) read whole blocks even
// where the read size is under a block's: each block decoded once, not once per piece of it.
TEST(ReductionDecodes, ReadSizesUnderABlockDecodeEachBlockOnce) {
    const U64s shape{96, 200};
    const auto f = random_values<float>(96 * 200, 4);
    for (const std::vector<std::uint32_t>& block : {std::vector<std::uint32_t>{16, 16}, {96, 8}, {4, 200}, {48, 7}}) {
        for (std::uint64_t read_size : {std::uint64_t{64}, std::uint64_t{1000}}) {
            const ArrayStorageAny fa = compacted<float>(shape, f, block, read_size);
            for (const Dims& dims : {Dims{0, 1}, Dims{0}, Dims{1}}) {
                SCOPED_TRACE(::testing::Message() << block[0] << " x " << block[1] << ", read size " << read_size
                                                  << ", " << dims.size() << " dims from " << dims[0]);
                std::vector<ArrayStorageAny> nodes;
                nodes.push_back(ArrayStorageAny::create(*Sum<Typed<float>>::create(typed_any<float>(fa), dims)));
                nodes.push_back(ArrayStorageAny::create(*Mean<Typed<float>>::create(typed_any<float>(fa), dims)));
                nodes.push_back(ArrayStorageAny::create(*Product<Typed<float>>::create(typed_any<float>(fa), dims)));
                for (const ArrayStorageAny& node : nodes) {
                    const qel::storage::ArrayStorage& n = node.storage();
                    std::vector<qel::Range> whole;
                    for (std::uint64_t e : n.shape()) whole.push_back({0, e});
                    ReadContext ctx = make_ctx();
                    const std::uint64_t before = decoded();
                    ASSERT_TRUE(n.read_data(whole, ctx, nullptr).has_value());
                    EXPECT_EQ(decoded() - before, blocks_under(shape, block, dims, whole));
                }
            }
        }
    }
}

// A sum over every dim of an array whose blocks are taller than the rows a bounded read of whole rows holds (a
// stripe of 256 rows of 2^16 f32 is 64 MiB): the tiles are then folded in block order, so that each block is decoded
// once at a 32 MiB bound as at 64 MiB, with the bits of the same sum read in one tile.
TEST(ReductionDecodes, ReadsOverTheirBoundDecodeEachBlockOnce) {
    const U64s shape{256, 1 << 16};
    std::vector<float> values(std::size_t{256} << 16);
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>(k % 1013) * 0.001f;
    const std::vector<std::uint32_t> block{256, 1024};
    const std::uint64_t blocks = 64;
    const auto whole = read_all<float>(*Sum<Typed<float>>::create(typed(Source<float>(shape, values)), Dims{0, 1}));
    ASSERT_EQ(whole.size(), 1u);
    for (std::uint64_t read_size : {std::uint64_t{1} << 20, std::uint64_t{4} << 20}) {
        SCOPED_TRACE(read_size);
        auto sum =
            Sum<Typed<float>>::create(typed_any<float>(compacted<float>(shape, values, block, read_size)), Dims{0, 1});
        ASSERT_TRUE(sum.has_value());
        const std::uint64_t before = decoded();
        const auto out = read_all<float>(*sum);
        EXPECT_EQ(decoded() - before, blocks);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(bits_of(out[0]), bits_of(whole[0]));
    }
}

// Read-outs of reductions of column blocks larger than the read size, whose regions and tiles would cut every block:
// each block is decoded once, and the read keeps at most two of them decoded at a time (a region cutting them all
// would keep every block for the regions that take its other pieces: a copy of the array). Each output as the same
// reduction of the values in memory gives it.
TEST(ReductionDecodes, ColumnBlocksPastTheReadSizeAreNotAllKept) {
    // Blocks of 256 KiB read 128 KiB at a time, reads bound to 2 MiB (16 read sizes): half the array.
    const U64s shape{32768, 16};
    const std::vector<std::uint32_t> block{32768, 1};
    const std::size_t block_bytes = 32768 * sizeof(double);
    const auto values = random_values<double>(32768 * 16, 11);
    const ArrayStorageAny input = compacted<double>(shape, values, block, 128 << 10);
    using Make = std::function<std::optional<ArrayStorageAny>(Typed<double>)>;
    const auto node = [](auto made) -> std::optional<ArrayStorageAny> {
        if (!made.has_value()) return std::nullopt;
        return ArrayStorageAny::create(std::move(*made));
    };
    using Var = qel::ops::reduction::Reduction<Typed<double>, qel::ops::reduction::VarianceKernel>;
    const std::vector<std::tuple<const char*, Make, bool>> cases{
        {"max over every dim",
         [&](Typed<double> t) { return node(Max<Typed<double>>::create(std::move(t), Dims{0, 1})); }, true},
        {"max over dim 1", [&](Typed<double> t) { return node(Max<Typed<double>>::create(std::move(t), Dims{1})); },
         true},
        {"min over dim 0", [&](Typed<double> t) { return node(Min<Typed<double>>::create(std::move(t), Dims{0})); },
         true},
        {"argmax over dim 1",
         [&](Typed<double> t) { return node(ArgMax<Typed<double>>::create(std::move(t), Dims{1})); }, true},
        {"var over every dim", [&](Typed<double> t) { return node(Var::create(std::move(t), Dims{0, 1})); }, false},
        {"var over dim 1", [&](Typed<double> t) { return node(Var::create(std::move(t), Dims{1})); }, false},
    };
    for (const auto& [what, make, exact] : cases) {
        SCOPED_TRACE(what);
        const std::optional<ArrayStorageAny> reduced = make(typed_any<double>(input));
        const std::optional<ArrayStorageAny> expected = make(typed(Source<double>(shape, values)));
        ASSERT_TRUE(reduced && expected);
        std::vector<qel::Range> all;
        for (std::uint64_t e : reduced->storage().shape()) all.push_back({0, e});
        ReadContext ctx = make_ctx();
        ctx.set_read_bound_min(512 << 10);
        const std::uint64_t before = decoded();
        auto out = qel::array::to_ndarray_buf_slow_dyn(*reduced, all, ctx, nullptr);
        ASSERT_TRUE(out.has_value()) << out.error().message();
        EXPECT_EQ(decoded() - before, 16u);
        EXPECT_LE(ctx.kept_blocks().peak_bytes(), 2 * block_bytes);
        ReadContext plain = make_ctx();
        auto want = qel::array::to_ndarray_buf_slow_dyn(*expected, all, plain, nullptr);
        ASSERT_TRUE(want.has_value());
        const std::span<const std::uint8_t> got = out->data(), wanted = want->data();
        ASSERT_EQ(got.size(), wanted.size());
        if (exact) {
            EXPECT_TRUE(std::equal(got.begin(), got.end(), wanted.begin()));
        } else {
            for (std::size_t k = 0; k < got.size() / sizeof(double); ++k) {
                double a, b;
                std::memcpy(&a, got.data() + k * sizeof(double), sizeof(double));
                std::memcpy(&b, wanted.data() + k * sizeof(double), sizeof(double));
                EXPECT_NEAR(a, b, 1e-12 * std::abs(b)) << k;
            }
        }
    }
}

// Sums over every dim and over dim 1 of column blocks whose block row (every block over the same rows, 38.4 MB) passes
// the least budget of decoded blocks: the read keeps the block row decoded while its pieces (reads bound to 4 MiB, 16
// read sizes) walk down the rows, so each block is decoded once and the read keeps no more than the block row; the sums
// are the bits of the same sums in memory.
TEST(ReductionDecodes, ABlockRowPastTheLeastBudgetStaysDecoded) {
    const U64s shape{40000, 120};
    const auto values = random_values<double>(40000 * 120, 16);
    const ArrayStorageAny input = compacted<double>(shape, values, {40000, 1}, 256 << 10);
    for (const Dims& dims : {Dims{0, 1}, Dims{1}}) {
        SCOPED_TRACE(dims.size());
        auto sum = Sum<Typed<double>>::create(typed_any<double>(input), dims);
        ASSERT_TRUE(sum.has_value());
        const auto whole = read_all<double>(*Sum<Typed<double>>::create(typed(Source<double>(shape, values)), dims));
        ReadContext ctx = make_ctx();
        ctx.set_read_bound_min(0);
        const std::uint64_t before = decoded();
        const auto out = read_all<double>(*sum, ctx);
        EXPECT_EQ(decoded() - before, 120u);
        EXPECT_LE(ctx.kept_blocks().peak_bytes(), 40000u * 120u * sizeof(double));
        // The budget is the read's alone: the next read starts from the least.
        EXPECT_EQ(ctx.kept_blocks_budget(), qel::storage::block_cache::DEFAULT_BUDGET);
        ASSERT_EQ(out.size(), whole.size());
        for (std::size_t k = 0; k < out.size(); ++k) EXPECT_EQ(bits_of(out[k]), bits_of(whole[k])) << k;
    }
}

// Reads `node` with the largest budget lowered to `largest` (and a least bound of 256 KiB): at most `most` blocks
// decoded, at most the budget of them kept, and the bits of the same reduction in memory.
template <class T, class Node, class InMemory>
void check_bands_past_budget(const Node& node, const InMemory& in_memory, std::uint64_t largest, std::uint64_t most) {
    ReadContext ctx = make_ctx();
    ctx.set_largest_budget(largest);
    ctx.set_read_bound_min(256 << 10);
    const std::uint64_t before = decoded();
    const auto out = read_all<T>(node, ctx);
    EXPECT_LE(decoded() - before, most);
    EXPECT_LE(ctx.kept_blocks().peak_bytes(), largest);
    const auto whole = read_all<T>(in_memory);
    ASSERT_EQ(out.size(), whole.size());
    for (std::size_t k = 0; k < out.size(); ++k) ASSERT_EQ(bits_of(out[k]), bits_of(whole[k])) << k;
}

// Reductions of an expression (a cast) over column blocks whose block row (4 MiB) passes the largest budget (lowered
// to 1 MiB): the read takes bands of rows of that budget, keeping the part of each block under the band, so that each
// block is decoded at most once per band (4 bands of 2,048 rows) and the read keeps no more than the budget, whatever
// the reduced dims; the values are the bits of the same reductions in memory.
TEST(ReductionDecodes, AnExpressionPastTheLargestBudgetDecodesEachBlockOncePerBand) {
    const U64s shape{8192, 64};
    const auto values = random_values<double>(8192 * 64, 17);
    std::vector<float> narrowed(values.size());
    for (std::size_t k = 0; k < values.size(); ++k) narrowed[k] = static_cast<float>(values[k]);
    const ArrayStorageAny input = compacted<double>(shape, values, {8192, 1}, 4096);
    using Cast = qel::ops::op1::Op1<Typed<double>, qel::ops::cast::CastKernel<float>>;
    const auto cast = [&] { return typed_any<float>(ArrayStorageAny::create(Cast(typed_any<double>(input), {}))); };
    const std::uint64_t largest = 1 << 20;
    for (const Dims& dims : {Dims{0, 1}, Dims{1}, Dims{0}}) {
        SCOPED_TRACE(::testing::Message() << dims.size() << " dims from " << dims[0]);
        // Once per band at most (a walk down whole columns decodes each block once).
        const auto check = [&](const auto& node, const auto& in_memory) {
            check_bands_past_budget<float>(node, in_memory, largest, 64u * 4u);
        };
        check(*Sum<Typed<float>>::create(cast(), dims),
              *Sum<Typed<float>>::create(typed(Source<float>(shape, narrowed)), dims));
        check(*Max<Typed<float>>::create(cast(), dims),
              *Max<Typed<float>>::create(typed(Source<float>(shape, narrowed)), dims));
    }
}

// A reshape of a table stored a whole column a block (8192 x 64 f64 as 4096 x 128), a block row (4 MiB) past the
// largest budget (lowered to 1 MiB): its reduction reads bands of the reshape's rows, and the reshape declares the
// input rows under each band, so the table keeps only the parts of its blocks under the band and each block is decoded
// once per band, where each piece of the read size decoded every block again.
TEST(ReductionDecodes, AReshapePastTheLargestBudgetDecodesEachBlockOncePerBand) {
    using qel::ops::shape_ops::reshape::Reshape;
    const U64s shape{8192, 64};
    const U64s reshaped{4096, 128};
    const auto values = random_values<double>(8192 * 64, 23);
    const ArrayStorageAny input = compacted<double>(shape, values, {8192, 1}, 4096);
    const auto view = [&](ArrayStorageAny of) {
        return typed_any<double>(ArrayStorageAny::create(*Reshape::create(std::move(of), reshaped)));
    };
    const std::uint64_t largest = 1 << 20;
    const std::uint64_t bands = 4;
    for (const Dims& dims : {Dims{0, 1}, Dims{1}, Dims{0}}) {
        SCOPED_TRACE(::testing::Message() << dims.size() << " dims from " << dims[0]);
        const auto check = [&](const auto& node, const auto& in_memory) {
            check_bands_past_budget<double>(node, in_memory, largest, 64u * bands);
        };
        check(*Sum<Typed<double>>::create(view(input), dims),
              *Sum<Typed<double>>::create(typed(Source<double>(reshaped, values)), dims));
        check(*Max<Typed<double>>::create(view(input), dims),
              *Max<Typed<double>>::create(typed(Source<double>(reshaped, values)), dims));
    }
}

// An expression (a cast) over 30,000 x 200 f64 in blocks of one whole column, whose block row (48 MB) passes a largest
// budget above the least (40 MiB): the read takes two bands of 26,214 rows, keeps the part of each block under the
// band (the band's block row, within the largest budget, past the least) and gives it up for the next band's part, so
// a sum over every dim decodes each block exactly once per band (400), over dim 1 at most that, and along the columns
// (each read down a whole column) once; the read keeps no more than the largest budget, and the sums are the bits of
// the same sums in memory. Planning the reads over blocks of the stored height, or a band's part that does not give
// way to the next band's, decodes blocks again: 440 to 1,600 where 400 are needed, at the default read size or 4096.
TEST(ReductionDecodes, AnExpressionPastALargestBudgetAboveTheLeastDecodesEachBlockOncePerBand) {
    const U64s shape{30000, 200};
    std::vector<double> values(30000 * 200);
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<double>(k % 1013) * 0.5 - 100.0;
    using CastD = qel::ops::op1::Op1<Typed<double>, qel::ops::cast::CastKernel<double>>;
    const std::uint64_t largest = std::uint64_t{40} << 20;
    const std::uint64_t blocks = 200, bands = 2;
    // At 4096 and at a block's bytes (the default read size of such a table).
    const std::vector<Dims> every{Dims{0, 1}, Dims{1}, Dims{0}};
    std::vector<std::vector<double>> in_memory;
    for (const Dims& dims : every) {
        in_memory.push_back(read_all<double>(*Sum<Typed<double>>::create(typed(Source<double>(shape, values)), dims)));
    }
    for (const std::uint64_t read_size : {std::uint64_t{4096}, std::uint64_t{30000} * sizeof(double)}) {
        const ArrayStorageAny input = compacted<double>(shape, values, {30000, 1}, read_size);
        for (std::size_t i = 0; i < every.size(); ++i) {
            const Dims& dims = every[i];
            SCOPED_TRACE(::testing::Message()
                         << "read size " << read_size << ", " << dims.size() << " dims from " << dims[0]);
            auto sum = Sum<Typed<double>>::create(
                typed_any<double>(ArrayStorageAny::create(CastD(typed_any<double>(input), {}))), dims);
            ASSERT_TRUE(sum.has_value());
            ReadContext ctx = make_ctx();
            ctx.set_largest_budget(largest);
            const std::uint64_t before = decoded();
            const auto out = read_all<double>(*sum, ctx);
            const std::uint64_t n = decoded() - before;
            if (dims.size() == 2) {
                EXPECT_EQ(n, blocks * bands);
            } else if (dims[0] == 1) {
                EXPECT_LE(n, blocks * bands);
            } else {
                EXPECT_EQ(n, blocks);
            }
            EXPECT_LE(ctx.kept_blocks().peak_bytes(), largest);
            ASSERT_EQ(out.size(), in_memory[i].size());
            for (std::size_t k = 0; k < out.size(); ++k) ASSERT_EQ(bits_of(out[k]), bits_of(in_memory[i][k])) << k;
        }
    }
}

// A tile holds no more than the least bound whatever the read size, beside the blocks the read keeps: reductions of an
// expression (a cast) over a source of 65,536 x 64 f64 whose hints make one tile of the whole array (a read size of 32
// MiB), under a least bound of 1 MiB, ask the source for no box past that bound, where tiles of the read size would
// each hold the whole array beside the blocks under it.
TEST(ReductionReadPlan, TilesOfAnExpressionHoldNoMoreThanTheLeastBoundWhateverTheReadSize) {
    const U64s shape{65536, 64};
    std::vector<double> values(65536 * 64);
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<double>(k % 1013) * 0.5;
    const std::uint64_t least = 1 << 20;
    using CastD = qel::ops::op1::Op1<Typed<double>, qel::ops::cast::CastKernel<double>>;
    using Var = qel::ops::reduction::Reduction<Typed<double>, qel::ops::reduction::VarianceKernel>;
    auto stats = std::make_shared<SourceStats>();
    const Typed<double> cast = typed_any<double>(
        ArrayStorageAny::create(CastD(typed(Source<double>(shape, values, tiled(shape), stats)), {})));
    for (const Dims& dims : {Dims{0, 1}, Dims{1}, Dims{0}}) {
        const std::vector<std::pair<const char*, ArrayStorageAny>> nodes{
            {"sum", ArrayStorageAny::create(*Sum<Typed<double>>::create(cast, dims))},
            {"max", ArrayStorageAny::create(*Max<Typed<double>>::create(cast, dims))},
            {"var", ArrayStorageAny::create(*Var::create(cast, dims))}};
        for (const auto& [what, node] : nodes) {
            SCOPED_TRACE(::testing::Message() << what << " over " << dims.size() << " dims from " << dims[0]);
            stats->requests.clear();
            ReadContext ctx = make_ctx();
            ctx.set_read_bound_min(least);
            read_all<double>(node.storage(), ctx);
            ASSERT_FALSE(stats->requests.empty());
            for (const std::vector<qel::Range>& box : stats->requests) {
                std::uint64_t bytes = sizeof(double);
                for (const qel::Range& r : box) bytes *= r.len();
                ASSERT_LE(bytes, least) << box[0].start << ".." << box[0].end << " x " << box[1].start << ".."
                                        << box[1].end;
            }
        }
    }
}

// Read-outs of part of a compact array keep a block decoded only until the read's last piece of it (counted inside the
// read's box, not the array), and only the part of it inside the box, so that a column or a window holds a block or
// two of its part, not a copy of the array, whether read directly or through an element-wise node; and the context
// keeps few pooled bytes once the read is over.
// Each case read directly and through an element-wise node.
template <class Case>
std::vector<std::pair<Case, bool>> cases_through(const std::vector<Case>& cases) {
    std::vector<std::pair<Case, bool>> both;
    for (const Case& c : cases) {
        both.emplace_back(c, false);
        both.emplace_back(c, true);
    }
    return both;
}

TEST(ReadOutMemory, PartsOfAnArrayKeepAFewBlocks) {
    const U64s shape{4096, 16};
    const auto values = random_values<double>(4096 * 16, 13);
    struct Case {
        const char* what;
        std::vector<std::uint32_t> block;
        std::vector<qel::Range> box;
        std::uint64_t blocks;
        std::size_t kept_blocks;
    };
    const std::vector<Case> cases{
        {"a column of row blocks", {256, 16}, {{0, 4096}, {5, 6}}, 16, 1},
        {"a window of column blocks", {4096, 1}, {{1000, 1100}, {0, 16}}, 16, 2},
        {"columns of row blocks", {512, 16}, {{0, 4096}, {3, 9}}, 8, 1},
    };
    using Cast = qel::ops::op1::Op1<Typed<double>, qel::ops::cast::CastKernel<double>>;
    for (const auto& [c, through] : cases_through(cases)) {
        SCOPED_TRACE(::testing::Message() << c.what << (through ? ", through a cast" : ""));
        const ArrayStorageAny stored = compacted<double>(shape, values, c.block, 1024);
        const ArrayStorageAny input = through ? ArrayStorageAny::create(Cast(typed_any<double>(stored), {})) : stored;
        ReadContext ctx = make_ctx();
        const std::uint64_t before = decoded();
        auto out = qel::array::to_ndarray_buf_slow_dyn(input, c.box, ctx, nullptr);
        ASSERT_TRUE(out.has_value()) << out.error().message();
        EXPECT_EQ(decoded() - before, c.blocks);
        // A block's part inside the box.
        const std::size_t part_bytes = std::min<std::size_t>(c.block[0], c.box[0].len()) *
                                       std::min<std::size_t>(c.block[1], c.box[1].len()) * sizeof(double);
        EXPECT_LE(ctx.kept_blocks().peak_bytes(), c.kept_blocks * part_bytes);
        EXPECT_TRUE(ctx.kept_blocks().empty());
        EXPECT_LE(ctx.pool().kept_bytes(), qel::storage::POOL_KEPT_BYTES);
        const std::span<const std::uint8_t> got = out->data();
        for (std::uint64_t r = c.box[0].start; r < c.box[0].end; ++r) {
            for (std::uint64_t k = c.box[1].start; k < c.box[1].end; ++k) {
                const std::size_t at = static_cast<std::size_t>(
                    ((r - c.box[0].start) * c.box[1].len() + (k - c.box[1].start)) * sizeof(double));
                double v;
                std::memcpy(&v, got.data() + at, sizeof v);
                ASSERT_EQ(v, values[r * 16 + k]) << r << ", " << k;
            }
        }
    }
}

// A piece read outside the box its reader declared (a box is a promise the reads may break, whose cost is decodes, not
// values) comes from its block, not from the part of it kept for the box; the pieces inside still come from the part.
TEST(ReadOutMemory, APieceOutsideTheBoxDeclaredIsReadFromItsBlock) {
    const U64s shape{4096, 16};
    const auto values = random_values<double>(4096 * 16, 19);
    const ArrayStorageAny input = compacted<double>(shape, values, {4096, 1}, 1024);
    const qel::storage::ArrayStorage& node = input.storage();
    ReadContext ctx = make_ctx();
    const ReadContext::ReadScope read(ctx);
    const std::vector<qel::Range> box{{0, 100}, {0, 16}};
    const ReadContext::BoxScope declared(ctx, node.read_target(), box);
    const std::uint64_t before = decoded();
    for (const auto& [first, last] : {std::pair{0, 50}, {1200, 1250}, {4000, 4096}, {50, 100}}) {
        SCOPED_TRACE(first);
        const std::vector<qel::Range> rows{{std::uint64_t(first), std::uint64_t(last)}, {0, 16}};
        auto got = node.read_data(rows, ctx, nullptr);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        const std::span<const std::uint8_t> bytes = got->data();
        for (int r = first; r < last; ++r) {
            for (int k = 0; k < 16; ++k) {
                double v;
                std::memcpy(&v, bytes.data() + ((r - first) * 16 + k) * sizeof v, sizeof v);
                ASSERT_EQ(v, values[std::size_t(r) * 16 + k]) << r << ", " << k;
            }
        }
    }
    // The box's blocks once, and again for each of the two pieces outside it.
    EXPECT_EQ(decoded() - before, 3u * 16u);
    EXPECT_TRUE(ctx.kept_blocks().empty());
}

// A read-out of a node over compact storage (a cast) declares its own box, not the storage's: the storage's blocks are
// then counted inside the whole array, an edge block as its part inside the array. Regions take pieces of every block,
// edge blocks included, so a block is kept until its last piece is taken: one at a time, each decoded once.
// A broadcast read out in regions that each span all its repeats takes each block's elements every time at once: the
// blocks are decoded once and none is kept for repeats to come.
TEST(ReadOutMemory, RegionsSpanningEveryRepeatOfABroadcastKeepNoBlock) {
    const U64s shape{1, 64, 64};
    const auto values = random_values<double>(64 * 64, 16);
    const ArrayStorageAny row = compacted<double>(shape, values, {1, 16, 64}, 1 << 20);
    const std::vector<std::uint64_t> target{3, 64, 64};
    const ArrayStorageAny repeated = ArrayStorageAny::create(
        qel::ops::shape_ops::broadcast::Broadcast<ArrayStorageAny>::create(row, target).value());
    const std::vector<qel::Range> all{{0, 3}, {0, 64}, {0, 64}};
    ReadContext ctx = make_ctx();
    const std::uint64_t before = decoded();
    auto out = qel::array::to_ndarray_buf_slow_dyn(repeated, all, ctx, nullptr);
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(decoded() - before, 4u);
    EXPECT_EQ(ctx.kept_blocks().peak_bytes(), 0u);
    const std::span<const std::uint8_t> got = out->data();
    ASSERT_EQ(got.size(), 3 * values.size() * sizeof(double));
    EXPECT_EQ(
        std::memcmp(got.data() + 2 * values.size() * sizeof(double), values.data(), values.size() * sizeof(double)), 0);
}

TEST(ReadOutMemory, ANodeOverCompactStorageDropsItsEdgeBlocks) {
    struct Case {
        const char* what;
        U64s shape;
        std::vector<std::uint32_t> block;
    };
    const std::vector<Case> cases{
        {"edge blocks closing each row of blocks", {512, 20}, {256, 16}},
        {"a row of edge blocks", {20, 512}, {16, 256}},
    };
    using Cast = qel::ops::op1::Op1<Typed<double>, qel::ops::cast::CastKernel<float>>;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto values = random_values<double>(c.shape[0] * c.shape[1], 15);
        const ArrayStorageAny cast =
            ArrayStorageAny::create(Cast(typed_any<double>(compacted<double>(c.shape, values, c.block, 1024)), {}));
        const std::vector<qel::Range> all{{0, c.shape[0]}, {0, c.shape[1]}};
        ReadContext ctx = make_ctx();
        const std::uint64_t before = decoded();
        auto out = qel::array::to_ndarray_buf_slow_dyn(cast, all, ctx, nullptr);
        ASSERT_TRUE(out.has_value()) << out.error().message();
        EXPECT_EQ(decoded() - before, 4u);
        EXPECT_LE(ctx.kept_blocks().peak_bytes(), std::size_t{c.block[0]} * c.block[1] * sizeof(double));
        const std::span<const std::uint8_t> got = out->data();
        ASSERT_EQ(got.size(), values.size() * sizeof(float));
        for (std::size_t k = 0; k < values.size(); ++k) {
            float v;
            std::memcpy(&v, got.data() + k * sizeof v, sizeof v);
            ASSERT_EQ(v, static_cast<float>(values[k])) << k;
        }
    }
}

// The plans of reads, the bound a parameter: which planner plans a read (see ReadStrategy), which reads take their
// tiles in block order (pieces of runs kept apart) and which in stretches of whole rows, each read within its bound
// and, where asked, of whole blocks (a read under a block would decode it once per piece), whether the reads cut stored
// blocks along a reduced dimension (bands), and the memory the reads hold: a read, a tile's copy, the cursors.
enum class PlanInput : std::uint8_t {
    // Compact storage of the row's blocks.
    compact,
    // A leaf read in place at row-major strides (a NumPy array), the row's blocks its hints.
    in_place,
    // An expression of the row's block hints, repeating the row's `repeated` dimensions (a broadcast).
    expression,
};

struct PlanCase {
    const char* what = "";
    U64s shape;
    std::vector<std::uint32_t> block;
    std::uint64_t read_size;
    qel::ops::reduction::ReadPlanKernel kernel;
    std::uint64_t bound;
    bool block_order = false;
    bool whole_block_reads = false;
    // How the runs that tiles cut are continued, and whether reads in block order are read block by block.
    qel::ops::reduction::RunsCut runs_cut = {};
    bool pieces = false;
    std::uint64_t held = 0;
    qel::ops::reduction::ReadStrategy strategy = {};
    bool bands = false;
    // The reduced dimensions (empty: every one), the box read (empty: the whole input) and the input.
    Dims dims = {};
    U64s region = {};
    PlanInput input = PlanInput::compact;
    Dims repeated = {};
    // The blocks of the compact storage under an expression, and the bytes of their elements (0: the kernel's).
    std::vector<std::uint32_t> blocks_under = {};
    std::uint16_t under_item = 0;
    // Those blocks seen through a reshape.
    bool under_reshaped = false;
};

// The spec of an input that is not compact storage, with the hints of `c` (see PlanInput).
qel::storage::params::ArraySpecOwned spec_of(const PlanCase& c) {
    namespace params = qel::storage::params;
    params::BlockShape block;
    params::Weights weights;
    params::DimOrder layout;
    for (std::size_t d = 0; d < c.shape.size(); ++d) {
        block.push(c.block[d]);
        const bool repeats = std::find(c.repeated.begin(), c.repeated.end(), d) != c.repeated.end();
        weights.push(repeats ? std::numeric_limits<params::ScaleWeight>::max() : 0);
        layout.push(static_cast<std::uint8_t>(d));
    }
    return params::ArraySpecOwned(
        std::make_shared<const params::ArraySpecShared>(params::ArraySpecShared{{c.read_size, c.read_size}, 1, {}}),
        params::ArraySpecDynamic(block, qel::DimBitmap{}, 1.0f, weights, layout),
        c.input == PlanInput::in_place ? params::SPEC_TAG_LEAF : params::SPEC_TAG_DERIVED);
}

// The plan of the read of `c`, with `tuning`.
qel::ops::reduction::WalkPlan plan_of(
    const PlanCase& c, const qel::ops::reduction::ReadTuning& tuning = qel::ops::reduction::READ_TUNING) {
    std::uint64_t n = 1;
    for (std::uint64_t e : c.shape) n *= e;
    std::optional<ArrayStorageAny> input;
    std::optional<qel::storage::params::ArraySpecOwned> spec;
    if (c.input == PlanInput::compact) {
        input = c.kernel.item_size == 8 ? compacted<double>(c.shape, std::vector<double>(n, 1.0), c.block, c.read_size)
                                        : compacted<float>(c.shape, std::vector<float>(n, 1.0f), c.block, c.read_size);
    } else {
        spec = spec_of(c);
    }
    std::vector<std::size_t> strides(c.shape.size());
    std::optional<std::span<const std::size_t>> in_place;
    if (c.input == PlanInput::in_place) {
        std::size_t stride = c.kernel.item_size;
        for (std::size_t d = c.shape.size(); d-- > 0;) {
            strides[d] = stride;
            stride *= c.shape[d];
        }
        in_place = strides;
    }
    qel::ops::reduction::ReducedDims reduced;
    for (std::size_t d = 0; d < c.shape.size(); ++d) {
        reduced.push(c.dims.empty() || std::find(c.dims.begin(), c.dims.end(), d) != c.dims.end());
    }
    return qel::ops::reduction::plan_read(
        input ? input->storage().spec() : spec->as_spec(), c.shape, reduced, in_place,
        c.region.empty() ? c.shape : c.region, c.kernel, c.bound,
        {c.blocks_under, c.under_item != 0 ? c.under_item : c.kernel.item_size, c.under_reshaped}, tuning);
}

TEST(ReductionReadPlan, Table) {
    using qel::ops::reduction::ReadPlanKernel;
    // A run's cursor: its state alone under a fold block, 256 bytes from there on.
    constexpr auto cursor = [](std::uint64_t run_len) -> std::size_t { return run_len < 64 ? 8 : 256; };
    using qel::ops::reduction::Tiling;
    constexpr ReadPlanKernel F64_SUM{8, Tiling::paused_tree_any_line_order, cursor},
        F32_SUM{4, Tiling::paused_tree_any_line_order, cursor};
    constexpr ReadPlanKernel F32_MAX{4, Tiling::any_grouping}, F32_VAR{4, Tiling::fixed_groups},
        F32_PRODUCT{4, Tiling::paused_tree, cursor};
    constexpr auto NONE = qel::ops::reduction::RunsCut::none, CURSOR = qel::ops::reduction::RunsCut::cursor,
                   STORE = qel::ops::reduction::RunsCut::store;
    using Strategy = qel::ops::reduction::ReadStrategy;
    constexpr auto IN_PLACE = Strategy::in_place, STRETCHES = Strategy::stretches, BLOCK_ORDER = Strategy::block_order,
                   REPEATS = Strategy::repeats, WHOLE_READ = Strategy::whole_read_cuts, BANDS = Strategy::bands;
    constexpr auto VIEW = PlanInput::in_place, EXPRESSION = PlanInput::expression;
    // clang-format off: one row a line
    const std::vector<PlanCase> cases{
        // Tiles of whole blocks in block order would cut each row's run into segments of a few positions.
        // (The block cache keeps the blocks under a stretch for the stretches that come back to them.)
        {"column blocks of 20,000 rows by 200", {20000, 200}, {20000, 1}, 1 << 20, F64_SUM, 32 << 20, false, true, CURSOR, false, 32'000'000 + 960'000 + 256, STRETCHES, false},
        // Rows of 2^16 f32 under blocks 256 tall: a stripe of whole rows outgrows the bound.
        {"tall blocks past the bound", {256, 1 << 16}, {256, 1024}, 1 << 20, F32_SUM, 16 << 20, true, true, STORE, false, (1 << 20) + (1 << 20), BLOCK_ORDER, false},
        // A stripe of whole rows that stays small enough is read as stretches.
        {"tall blocks, short rows", {256, 4096}, {256, 1024}, 1 << 20, F32_SUM, 16 << 20, false, true, CURSOR, false, (4 << 20) + (1 << 20) + 256, STRETCHES, false},
        // A comparison at a read size far under a block: tiles of whole blocks, each block read once.
        {"max at read size 64 in column blocks", {40000, 4}, {40000, 1}, 64, F32_MAX, 32 << 20, false, true, NONE, false, 160'000, WHOLE_READ, false},
        {"sum at read size 64 in column blocks", {40000, 4}, {40000, 1}, 64, F32_SUM, 32 << 20, false, true, CURSOR, false, 640'000 + 160'000 + 256, STRETCHES, false},
        // A comparison whose read size's tiles, not small, cut blocks larger than it: tiles of whole blocks as well,
        // so that the read keeps no block for the tiles that come back to it.
        {"max at a read size under a column block", {32768, 16}, {32768, 1}, 64 << 10, F32_MAX, 32 << 20, false, true, NONE, false, 32768 * 4, WHOLE_READ, false},
        // A variance, whose value depends on its tiles, as well: a tile of 16 elements would cost a region and a walk.
        {"var at read size 64 in column blocks", {40000, 4}, {40000, 1}, 64, F32_VAR, 32 << 20, false, true, NONE, false, 160'000, WHOLE_READ, false},
        // Tall blocks over every dim: tiles of whole blocks in block order. A block's piece of a line of 64 f64 (a
        // power of two of positions) folds where the block is decoded; pieces of 48 f32 are copied into one tile.
        {"f32 2048 x 2048 in 2048 x 48 blocks", {2048, 2048}, {2048, 48}, 1 << 20, F32_SUM, 32 << 20, true, true, STORE, false, 2 * 2048 * 1056 * 4, BLOCK_ORDER, false},
        {"f64 1024 x 8192 in 1024 x 64 blocks", {1024, 8192}, {1024, 64}, 1 << 20, F64_SUM, 32 << 20, true, true, STORE, true, 3 * 1024 * 1024 * 8, BLOCK_ORDER, false},
        // Column blocks each past the bound: reads are bands of as many rows of every column as the bound holds; the
        // runs of a kernel that pauses continued in cursors. The blocks under a band are fewer bytes than a read keeps:
        // kept for the bands that come back to them.
        {"sum, column blocks past the bound", {40000, 4}, {40000, 1}, 4096, F32_SUM, 64 << 10, false, false, CURSOR, false, 65536 + 4096 + 256, BANDS, false},
        {"max, column blocks past the bound", {40000, 4}, {40000, 1}, 4096, F32_MAX, 64 << 10, false, false, NONE, false, 65536, BANDS, false},
        // Past what a read keeps (200 blocks of 800 KB under each band of 21,000 rows): each block decoded once per
        // band instead.
        {"sum, column blocks past what a read keeps", {100000, 200}, {100000, 1}, 1 << 20, F64_SUM, 32 << 20, false, false, CURSOR, false, 21000 * 1600 + 256, STRETCHES, true},
        // Rows too short for tiles in block order (40 f32) under blocks a quarter of a row wide: tiles of 256 whole rows,
        // and the stretches of a block's rows (1024 whole rows, 160 KiB) past the bound. Reads hold as many tiles as
        // the bound does (2 in 96 KiB), down to one (in 64 KiB).
        {"short rows, a block's rows past the bound", {4096, 40}, {1024, 10}, 4096, F32_SUM, 96 << 10, false, false, CURSOR, false, 512 * 160 + 256 * 160 + 256, STRETCHES, false},
        {"short rows, a block's rows past the bound, one tile a read", {4096, 40}, {1024, 10}, 4096, F32_SUM, 64 << 10, false, false, CURSOR, false, 256 * 160 + 256 * 160 + 256, STRETCHES, false},
        // The same rows under an outer dim whose blocks hold 2 of its 4: cut to one along it, a read still holds 4096
        // rows (640 KiB), so it is cut along the rows as well, to 3 tiles of 512.
        {"short rows in 3-d, past the bound along two dims", {4, 4096, 40}, {2, 1024, 10}, 4096, F32_SUM, 256 << 10, false, false, CURSOR, false, 1536 * 160 + 512 * 160 + 256, STRETCHES, false},
        // Kept dimensions: the rows' sums of a 2-d array (each row's run cut into stretches, a cursor per row of a
        // tile), its columns' sums (a kept dimension innermost: every output takes its elements in order, no run to
        // pause); over one dimension of a 3-d array, by each kind of kernel.
        {"sum over dim 1 of 2-d", {4096, 4096}, {256, 256}, 1 << 20, F32_SUM, 16 << 20, false, true, CURSOR, false, 2 * (1 << 20) + 256 * 256, STRETCHES, false, {1}},
        {"sum over dim 0 of 2-d", {4096, 4096}, {256, 256}, 1 << 20, F32_SUM, 16 << 20, false, true, NONE, false, 2 * (1 << 20), STRETCHES, false, {0}},
        {"max over dim 1 of 3-d", {64, 512, 512}, {16, 64, 512}, 1 << 20, F32_MAX, 16 << 20, false, true, NONE, false, 2 * (2 << 20), WHOLE_READ, false, {1}},
        {"var over dim 0 of 3-d", {64, 512, 512}, {16, 64, 512}, 1 << 20, F32_VAR, 16 << 20, false, true, NONE, false, 2 * (2 << 20), WHOLE_READ, false, {0}},
        {"product over dim 2 of 3-d", {64, 512, 512}, {16, 64, 512}, 1 << 20, F32_PRODUCT, 16 << 20, false, true, NONE, false, 2 * (2 << 20), STRETCHES, false, {2}},
        // The inner dims of a 3-d array past the stripe: each output's run kept in the store, its blocks in pieces.
        {"sum over dims 1 and 2 of 3-d, in block order", {8, 512, 4096}, {8, 256, 64}, 1 << 20, F32_SUM, 16 << 20, true, true, STORE, true, (16 << 20) + (8 << 20), BLOCK_ORDER, false, {1, 2}},
        // A product pauses in order alone: its reads of stretches stay, however large, and are cut to the bound.
        {"product over every dim", {4096, 4096}, {256, 256}, 1 << 20, F32_PRODUCT, 16 << 20, false, true, CURSOR, false, (4 << 20) + (1 << 20) + 256, STRETCHES, false},
        {"product over every dim, reads cut to the bound", {4096, 4096}, {256, 256}, 1 << 20, F32_PRODUCT, 2 << 20, false, false, CURSOR, false, (2 << 20) + (1 << 20) + 256, STRETCHES, false},
        // Inputs read in place: tiles are views, no memory but the cursors, and a kernel that pauses takes 16 times the
        // heuristic's rows in each.
        {"sum of an array read in place", {2000, 3000}, {2000, 3000}, 1 << 20, F64_SUM, 16 << 20, false, false, CURSOR, false, 256, IN_PLACE, false, {}, {}, VIEW},
        {"var over dim 1 of a window of an array read in place", {2000, 3000}, {2000, 3000}, 1 << 20, F32_VAR, 16 << 20, false, false, NONE, false, 0, IN_PLACE, false, {1}, {100, 3000}, VIEW},
        // A broadcast along dim 0: a sum cuts the repeats into stretches, read whole along them (16 a read) so that
        // the blocks under a stretch are read once for all its repeats; a comparison reads them whole.
        {"sum of a broadcast", {64, 1000, 4096}, {64, 1000, 4096}, 64 << 10, F32_SUM, 1 << 20, true, false, STORE, false, (1 << 20) + (64 << 10), REPEATS, false, {}, {}, EXPRESSION, {0}},
        {"max of a broadcast", {1000, 4096}, {1000, 4096}, 64 << 10, F32_MAX, 1 << 20, false, false, NONE, false, 64'000, WHOLE_READ, false, {}, {}, EXPRESSION, {0}},
        // A window of 1024 rows of a variance over dim 1: its tiles are the stored blocks (256 x 256, read straight
        // from each decoded block), not cut by the window or the read size.
        {"var over dim 1 of a window", {4096, 4096}, {256, 256}, 1 << 20, F32_VAR, 16 << 20, false, true, NONE, false, 2 * (256 << 10), WHOLE_READ, false, {1}, {1024, 4096}},
        // Tall column blocks under a sum over dim 1: a cursor per row of a tile of whole blocks (40,000 rows) is past
        // half the bound, so tiles hold the rows' runs whole, as many rows as the bound holds: each row's run is one
        // line of the read, folded where it lies, with no copy.
        {"sum over dim 1 of column blocks, in bands", {40000, 64}, {40000, 1}, 4096, F32_SUM, 1 << 20, false, false, NONE, false, 1 << 20, BANDS, false, {1}},
        // One column of column blocks (a statistic read a column at a time, as a broadcast of it is): the heuristic's
        // tile, as wide as the whole input, is taken within the box, so the tile is the column's block, not a band of it.
        {"sum over dim 0 of one column of column blocks", {40000, 16}, {40000, 1}, 64 << 10, F32_SUM, 1 << 20, false, true, NONE, false, 2 * 160'000, STRETCHES, false, {0}, {40000, 1}},
        // An expression over column blocks (its hints as wide as a scalar operand's): tiles of the storage's blocks
        // under it, its kept dim narrowed to one column, each tile cut along the rows to the bound.
        {"max over dim 0 of an expression over column blocks", {40000, 16}, {40000, 16}, 64 << 10, F32_MAX, 256 << 10, false, false, NONE, false, 2 * 160'000, WHOLE_READ, false, {0}, {}, EXPRESSION, {}, {40000, 1}},
        // An expression whose reads hold its operands' beside it, at a bound under the heuristic's tile: the tile is
        // cut to the bound along the rows, at whole blocks.
        {"max over dim 0 of an expression, tiles cut to the bound", {40000, 16}, {1024, 16}, 1 << 20, F32_MAX, 64 << 10, false, true, NONE, false, 2 * (64 << 10), WHOLE_READ, false, {0}, {}, EXPRESSION},
        {"max over dim 0 of an expression over column blocks, past the bound", {40000, 16}, {40000, 16}, 64 << 10, F32_MAX, 64 << 10, false, false, NONE, false, 2 * 16'384 * 4, WHOLE_READ, false, {0}, {}, EXPRESSION, {}, {40000, 1}},
    };
    // clang-format on
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.what);
        const qel::ops::reduction::WalkPlan plan = plan_of(c);
        EXPECT_EQ(plan.strategy, c.strategy);
        EXPECT_EQ(plan.bands, c.bands);
        EXPECT_EQ(plan.memory.store != 0, plan.runs_cut == STORE);
        EXPECT_EQ(plan.line_len != 0, c.block_order);
        std::uint64_t read_bytes = c.kernel.item_size, tile_bytes = c.kernel.item_size;
        bool whole_blocks = true;
        for (std::size_t d = 0; d < c.shape.size(); ++d) {
            read_bytes *= plan.read_extents[d];
            tile_bytes *= plan.tile_extents[d];
            whole_blocks =
                whole_blocks && (plan.read_extents[d] % c.block[d] == 0 || plan.read_extents[d] == c.shape[d]);
            EXPECT_EQ(plan.read_extents[d] % plan.tile_extents[d] == 0 || plan.read_extents[d] == c.shape[d], true)
                << d;
        }
        EXPECT_TRUE(read_bytes <= c.bound || read_bytes == tile_bytes) << read_bytes;
        EXPECT_EQ(whole_blocks, c.whole_block_reads);
        EXPECT_EQ(plan.runs_cut, c.runs_cut);
        EXPECT_EQ(plan.pieces.has_value(), c.pieces);
        EXPECT_EQ(plan.memory.read + plan.memory.copy + plan.memory.cursors, c.held);
        // The decoded blocks the plan counts on: the read's budget, over stored blocks alone.
        const bool stored =
            c.input == PlanInput::compact || (c.input == PlanInput::expression && !c.blocks_under.empty());
        EXPECT_EQ(plan.memory.kept, stored ? qel::ops::reduction::READ_TUNING.kept_blocks_bytes : 0u);
    }
}

// One constant of the read path's tuning changes the plans it decides: a read of stretches of whole rows (4 MiB) past a
// lower stripe is folded in block order; a comparison over an expression at a read size of 16 KiB takes tiles of whole
// blocks (64 rows, 1 MiB) under regroup_tile_min, the heuristic's tiles without it; a block's piece of a line of 64 f64
// folds where the block is decoded, unless pieces must be longer.
TEST(ReductionReadPlan, ATuningConstantChangesThePlan) {
    using qel::ops::reduction::ReadPlanKernel;
    using qel::ops::reduction::ReadTuning;
    using qel::ops::reduction::Tiling;
    using Strategy = qel::ops::reduction::ReadStrategy;
    constexpr auto cursor = [](std::uint64_t run_len) -> std::size_t { return run_len < 64 ? 8 : 256; };
    constexpr ReadPlanKernel F32_SUM{4, Tiling::paused_tree_any_line_order, cursor},
        F64_SUM{8, Tiling::paused_tree_any_line_order, cursor}, F32_MAX{4, Tiling::any_grouping};
    // The plan's strategy, tile bytes and pieces, with the library's tuning and with the case's.
    struct Outcome {
        Strategy strategy;
        std::uint64_t tile_bytes;
        bool pieces;
        bool operator==(const Outcome&) const = default;
    };
    struct Case {
        const char* what;
        // The read (its shape, blocks, read size, kernel, bound and input).
        PlanCase input;
        void (*tune)(ReadTuning&);
        Outcome plain, tuned;
    };
    // clang-format off: one row a line
    const std::vector<Case> cases{
        {"stripe", {.shape = {256, 4096}, .block = {256, 1024}, .read_size = 1 << 20, .kernel = F32_SUM, .bound = 16 << 20}, [](ReadTuning& t) { t.scatter_stripe_bytes = 2 << 20; }, {Strategy::stretches, 1 << 20, false}, {Strategy::block_order, 1 << 20, false}},
        {"regroup", {.shape = {4096, 4096}, .block = {64, 4096}, .read_size = 16 << 10, .kernel = F32_MAX, .bound = 16 << 20, .input = PlanInput::expression}, [](ReadTuning& t) { t.regroup_tile_min = 0; }, {Strategy::whole_read_cuts, 1 << 20, false}, {Strategy::whole_read_cuts, 16 << 10, false}},
        {"pieces", {.shape = {1024, 8192}, .block = {1024, 64}, .read_size = 1 << 20, .kernel = F64_SUM, .bound = 32 << 20}, [](ReadTuning& t) { t.piece_min_positions = 128; }, {Strategy::block_order, 8 << 20, true}, {Strategy::block_order, 8 << 20, false}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = [&](const ReadTuning& tuning) {
            const qel::ops::reduction::WalkPlan plan = plan_of(c.input, tuning);
            std::uint64_t bytes = c.input.kernel.item_size;
            for (std::uint64_t e : plan.tile_extents) bytes *= e;
            return Outcome{plan.strategy, bytes, plan.pieces.has_value()};
        };
        ReadTuning tuning;
        c.tune(tuning);
        EXPECT_TRUE(outcome(qel::ops::reduction::READ_TUNING) == c.plain);
        EXPECT_TRUE(outcome(tuning) == c.tuned);
    }
}

// Reads that come back to stored blocks past what a read keeps (tall column blocks under tiles of a few rows, at a
// small read size) would decode them again, read after read: they are bands as large as the bound, over compact
// storage or an expression over it, for every kind of kernel but a variance over an expression (below). A band of a
// sum along the rows holds each row's run whole; a comparison's tiles hold a column's piece of the band. The stored
// blocks are counted in their own elements: an expression's booleans over them do not hide what a read would keep.
TEST(ReductionReadPlan, ReadsThatComeBackToBlocksPastWhatAReadKeepsAreBands) {
    using qel::ops::reduction::ReadPlanKernel;
    using qel::ops::reduction::Tiling;
    constexpr auto cursor = [](std::uint64_t run_len) -> std::size_t { return run_len < 64 ? 8 : 256; };
    constexpr ReadPlanKernel F32_SUM{4, Tiling::paused_tree_any_line_order, cursor}, F32_MAX{4, Tiling::any_grouping},
        F32_VAR{4, Tiling::fixed_groups}, BOOL_COUNT{1, Tiling::any_grouping};
    constexpr auto EXPRESSION = PlanInput::expression;
    // 4 column blocks of 160 KB, past what a read keeps in this tuning (256 KiB), read at 4 KiB in a bound of 64 KiB
    // (32 KiB for booleans, whose column of 40 KB would otherwise be one tile).
    qel::ops::reduction::ReadTuning tuning;
    tuning.kept_blocks_bytes = 256 << 10;
    const auto with = [&](ReadPlanKernel kernel, Dims dims, PlanInput input, std::uint16_t under_item = 0,
                          std::uint64_t bound = 64 << 10) {
        PlanCase c{.shape = {40000, 4}, .block = {40000, 1}, .read_size = 4096, .kernel = kernel, .bound = bound};
        c.dims = std::move(dims);
        c.input = input;
        if (input == EXPRESSION) c.blocks_under = {40000, 1};
        c.under_item = under_item;
        return c;
    };
    struct Case {
        const char* what;
        PlanCase input;
        U64s tile, read;
    };
    // clang-format off: one row a line
    const std::vector<Case> cases{
        {"sum over dim 1", with(F32_SUM, {1}, PlanInput::compact), {4096, 4}, {4096, 4}},
        {"sum over dim 1 of an expression", with(F32_SUM, {1}, EXPRESSION), {4096, 4}, {4096, 4}},
        {"max over dim 1", with(F32_MAX, {1}, PlanInput::compact), {4096, 1}, {4096, 4}},
        {"max over dim 1 of an expression", with(F32_MAX, {1}, EXPRESSION), {4096, 1}, {4096, 4}},
        {"count over dim 1 of a comparison", with(BOOL_COUNT, {1}, EXPRESSION, 4, 32 << 10), {8192, 1}, {8192, 4}},
        {"sum over every dim of an expression", with(F32_SUM, {}, EXPRESSION), {256, 4}, {4096, 4}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qel::ops::reduction::WalkPlan plan = plan_of(c.input, tuning);
        EXPECT_EQ(U64s(plan.tile_extents.begin(), plan.tile_extents.end()), c.tile);
        EXPECT_EQ(U64s(plan.read_extents.begin(), plan.read_extents.end()), c.read);
        EXPECT_EQ(plan.strategy, qel::ops::reduction::ReadStrategy::bands);
        // With the library's tuning the blocks under a read are fewer bytes than it keeps: no band. (A kernel that does
        // not pause over an expression then reads a column's piece of its block as large as the bound, the block kept
        // for the pieces that follow.)
        const qel::ops::reduction::WalkPlan kept = plan_of(c.input);
        if (c.input.input == EXPRESSION && !qel::ops::reduction::pauses(c.input.kernel.tiling)) {
            EXPECT_NE(kept.strategy, qel::ops::reduction::ReadStrategy::bands);
            EXPECT_LE(kept.memory.read, c.input.bound);
        } else {
            EXPECT_LT(kept.read_extents[0], c.read[0]);
        }
    }
    // Counted in the comparison's booleans, the blocks under a read would be fewer bytes than a read keeps.
    const qel::ops::reduction::WalkPlan in_bools = plan_of(with(BOOL_COUNT, {1}, EXPRESSION, 1, 32 << 10), tuning);
    EXPECT_NE(in_bools.strategy, qel::ops::reduction::ReadStrategy::bands);
    // A variance groups an output's elements by its stored blocks wherever the largest budget holds a block row of
    // them, whatever this read keeps, so that every box folds an output alike: its tiles are a column's piece of a
    // block as large as the bound, read a column at a time, each block decoded once per 16,384 rows (12 decodes) where
    // bands of every column decoded it once per 4,096 (40).
    const qel::ops::reduction::WalkPlan var = plan_of(with(F32_VAR, {1}, EXPRESSION), tuning);
    EXPECT_EQ(U64s(var.tile_extents.begin(), var.tile_extents.end()), (U64s{16384, 1}));
    EXPECT_EQ(var.read_extents, var.tile_extents);
}

// A read that keeps the block row of the stored blocks under it (a budget past the least, as the read context sets it
// for column blocks of 62.5 MiB) lets its pieces walk down the rows: a sum across the columns of an expression over
// column blocks takes tiles of whole rows (each run whole, no cursor) where it took one column's block (a cursor per
// row fed one element a tile); a sum over every dim reads a few tiles at a time (at most kept_stripe_bytes) where it
// read bands as large as the bound; so does a comparison over tall blocks. A block row past the largest budget (976
// MiB) leaves the reads bands of rows as large as the bound. Under the least budget the plans stay as they were.
TEST(ReductionReadPlan, ABlockRowKeptDecodedLetsPiecesWalkDownTheRows) {
    using qel::ops::reduction::ReadPlanKernel;
    using qel::ops::reduction::ReadTuning;
    using qel::ops::reduction::RunsCut;
    using qel::ops::reduction::Tiling;
    using qel::storage::block_cache::block_row_budget;
    constexpr auto cursor = [](std::uint64_t run_len) -> std::size_t { return run_len < 64 ? 8 : 256; };
    constexpr ReadPlanKernel F64_SUM{8, Tiling::paused_tree, cursor}, F64_MAX{8, Tiling::any_grouping};
    struct Case {
        const char* what;
        PlanCase input;
        std::uint64_t block_row;
        // With the block row kept: every run whole in a tile, and reads that stay in the core's cache.
        bool runs_whole, reads_in_cache;
    };
    const auto expression = [](U64s shape, std::uint32_t rows, ReadPlanKernel kernel, Dims dims, std::uint64_t bound) {
        PlanCase c{.shape = shape, .block = {rows, 1}, .read_size = 1 << 20, .kernel = kernel, .bound = bound};
        c.dims = std::move(dims);
        c.input = PlanInput::expression;
        c.blocks_under = {rows, 1};
        return c;
    };
    // clang-format off: one row a line
    const std::vector<Case> cases{
        {"sum over dim 1 of an expression over column blocks", expression({200000, 200}, 40960, F64_SUM, {1}, 11184808), 40960ull * 200 * 8, true, true},
        {"sum over every dim of an expression over column blocks", expression({200000, 200}, 40960, F64_SUM, {}, 11184808), 40960ull * 200 * 8, false, true},
        {"max over every dim of an expression over tall blocks", expression({2300000, 2}, 2300000, F64_MAX, {}, 11184808), 2300000ull * 2 * 8, false, true},
        {"sum over dim 1 past the largest budget", expression({4000000, 32}, 4000000, F64_SUM, {1}, 11184808), 4000000ull * 32 * 8, true, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReadTuning row;
        row.kept_blocks_bytes = qel::storage::block_cache::kept_row_budget(c.block_row);
        const qel::ops::reduction::WalkPlan kept = plan_of(c.input, row);
        EXPECT_EQ(kept.tile_extents[1] == c.input.shape[1] && kept.runs_cut == RunsCut::none, c.runs_whole);
        EXPECT_EQ(kept.memory.read <= qel::ops::reduction::READ_TUNING.kept_stripe_bytes, c.reads_in_cache);
        EXPECT_LE(kept.memory.read, c.input.bound);
        // Under the least budget, tiles of one column's blocks along the rows, or reads of many tiles; past the
        // largest, the bands of rows that hold each run whole, as under the least.
        const qel::ops::reduction::WalkPlan least = plan_of(c.input);
        if (c.block_row > qel::storage::block_cache::MAX_BUDGET) {
            EXPECT_EQ(kept.tile_extents, least.tile_extents);
            EXPECT_EQ(kept.read_extents, least.read_extents);
        } else {
            EXPECT_TRUE(least.tile_extents[1] < c.input.shape[1] || least.read_extents != least.tile_extents);
        }
    }
    EXPECT_EQ(block_row_budget(1), qel::storage::block_cache::DEFAULT_BUDGET);
    EXPECT_EQ(block_row_budget(UINT64_MAX), qel::storage::block_cache::MAX_BUDGET);
    // A block row past the largest budget is not kept: a pass across it would drop each block before coming back.
    EXPECT_EQ(qel::storage::block_cache::kept_row_budget(100 << 20), 100u << 20);
    EXPECT_EQ(qel::storage::block_cache::kept_row_budget(UINT64_MAX), qel::storage::block_cache::DEFAULT_BUDGET);
}

// Over a kept block row, the tiles of a kernel that pauses do not follow the read size: at every read size a sum across
// the columns of an expression over column blocks takes tiles of whole rows, at least kept_runs_min_outputs of them (a
// piece of each block serves that many rows); rows too long for the bound at that many are cut, each tile a few
// columns' pieces, as many rows as their cursors fit in cursor_tile_bytes.
TEST(ReductionReadPlan, TilesOverAKeptBlockRowDoNotFollowTheReadSize) {
    using qel::ops::reduction::ReadPlanKernel;
    using qel::ops::reduction::ReadTuning;
    using qel::ops::reduction::RunsCut;
    using qel::ops::reduction::Tiling;
    constexpr auto cursor = [](std::uint64_t run_len) -> std::size_t { return run_len < 64 ? 8 : 520; };
    const ReadTuning& t = qel::ops::reduction::READ_TUNING;
    for (std::uint64_t read_size : {64ull, 512ull, 4096ull, 32768ull, 1ull << 20}) {
        for (std::uint64_t cols : {200ull, 20000ull}) {
            SCOPED_TRACE(fmt::format("read size {}, {} columns", read_size, cols));
            // Blocks of 1,024 rows at 20,000 columns: a block row of 156 MiB, within the largest budget.
            const std::uint32_t rows = cols > 1000 ? 1024 : 40960;
            PlanCase c{.shape = {200000, cols},
                       .block = {rows, 1},
                       .read_size = read_size,
                       .kernel = ReadPlanKernel{8, Tiling::paused_tree_any_line_order, cursor},
                       .bound = 11184808};
            c.dims = {1};
            c.input = PlanInput::expression;
            c.blocks_under = {rows, 1};
            ReadTuning row;
            row.kept_blocks_bytes = qel::storage::block_cache::kept_row_budget(std::uint64_t{rows} * cols * 8);
            const qel::ops::reduction::WalkPlan plan = plan_of(c, row);
            EXPECT_LE(plan.memory.read, c.bound);
            if (cols * 8 * t.kept_runs_min_outputs <= c.bound) {
                EXPECT_EQ(plan.tile_extents[1], cols);
                EXPECT_GE(plan.tile_extents[0], t.kept_runs_min_outputs);
                EXPECT_EQ(plan.runs_cut, RunsCut::none);
            } else {
                EXPECT_LT(plan.tile_extents[1], cols);
                EXPECT_EQ(plan.runs_cut, RunsCut::cursor);
                EXPECT_EQ(plan.tile_extents[0], t.cursor_tile_bytes / 520);
                EXPECT_LE(plan.memory.cursors, t.cursor_tile_bytes);
            }
        }
    }
}

// A reshape of 100,000 x 100 f64 stored in blocks of one whole column, as (50,000, 200): its hints are blocks of one
// element, but the reads decode the table's block row (80 MB, kept), which the reshape sees as 50,000 rows whole
// across. Tiles take many of those rows, a kept stripe's worth, whatever the read size, where they followed the
// hints to two rows a tile (a piece of each of the 100 blocks per 400 elements). So does a kernel whose value depends
// on its tiles: the same tiles at every read size, and so the same value.
TEST(ReductionReadPlan, TilesOverAReshapedTableTakeItsKeptRows) {
    using qel::ops::reduction::ReadPlanKernel;
    using qel::ops::reduction::ReadTuning;
    using qel::ops::reduction::Tiling;
    constexpr auto cursor = [](std::uint64_t run_len) -> std::size_t { return run_len < 64 ? 8 : 520; };
    const ReadTuning& t = qel::ops::reduction::READ_TUNING;
    ReadTuning row;
    row.kept_blocks_bytes = qel::storage::block_cache::kept_row_budget(std::uint64_t{100000} * 100 * 8);
    for (const Dims& dims : {Dims{0}, Dims{1}, Dims{0, 1}}) {
        for (Tiling tiling : {Tiling::paused_tree_any_line_order, Tiling::any_grouping, Tiling::fixed_groups}) {
            std::optional<qel::DimDyn> first;
            for (std::uint64_t read_size : {64ull, 4096ull, 32768ull}) {
                SCOPED_TRACE(fmt::format("read size {}, {} dims, tiling {}", read_size, dims.size(), int(tiling)));
                PlanCase c{.shape = {50000, 200},
                           .block = {1, 1},
                           .read_size = read_size,
                           .kernel = ReadPlanKernel{8, tiling, cursor},
                           .bound = 33554432};
                c.dims = dims;
                c.input = PlanInput::expression;
                c.blocks_under = {50000, 200};
                c.under_reshaped = true;
                const qel::ops::reduction::WalkPlan plan = plan_of(c, row);
                EXPECT_LE(plan.memory.read, c.bound);
                EXPECT_EQ(plan.tile_extents[1], 200u);
                EXPECT_GE(plan.tile_extents[0] * 200 * 8, t.kept_stripe_bytes / 2);
                if (tiling != Tiling::fixed_groups) continue;
                if (!first) first = plan.tile_extents;
                EXPECT_EQ(plan.tile_extents, *first);
            }
        }
    }
}

// A kernel that does not pause takes its tiles from the stored blocks its reads decode, not from the read size. Over an
// expression of 150,000 x 120 f64 stored in blocks of 40,960 rows of one column (a block row of 37.5 MiB, kept), an
// extremum or an index reduction along the rows (bounded as an expression beside its operands) and a count of a
// comparison over it take one column's block a tile, folded across its rows' states; a variance of a reshape of it as
// 75,000 x 240 (whole rows over a block row) takes a kept stripe of those rows, along every dim or dim 0. The same
// tiles at read sizes from 64 bytes to the default, where they followed the read size down to 4 rows across every
// column (a piece of each of the 120 blocks for 480 elements) and a variance's groups to 8 elements.
TEST(ReductionReadPlan, TilesOfAKernelThatDoesNotPauseFollowTheStoredBlocks) {
    using qel::ops::reduction::ReadPlanKernel;
    using qel::ops::reduction::Tiling;
    constexpr ReadPlanKernel F64_MAX{8, Tiling::any_grouping}, BOOL_ANY{1, Tiling::any_grouping},
        F64_VAR{8, Tiling::fixed_groups};
    qel::ops::reduction::ReadTuning row;
    row.kept_blocks_bytes = qel::storage::block_cache::kept_row_budget(std::uint64_t{40960} * 120 * 8);
    struct Case {
        const char* what;
        PlanCase input;
        U64s tile;
    };
    const auto over = [](U64s shape, ReadPlanKernel kernel, Dims dims, std::uint64_t bound,
                         std::vector<std::uint32_t> under, bool reshaped) {
        PlanCase c{.shape = shape,
                   .block = {1, static_cast<std::uint32_t>(shape[1])},
                   .read_size = 0,
                   .kernel = kernel,
                   .bound = bound};
        c.dims = std::move(dims);
        c.input = PlanInput::expression;
        c.blocks_under = std::move(under);
        c.under_item = 8;
        c.under_reshaped = reshaped;
        return c;
    };
    const auto columns = [](ReadPlanKernel kernel, std::uint32_t rows) {
        PlanCase c{.shape = {40000, 64}, .block = {rows, 1}, .read_size = 0, .kernel = kernel, .bound = 32 << 20};
        c.dims = {0};
        return c;
    };
    const auto tall_columns = [](ReadPlanKernel kernel) {
        PlanCase c{.shape = {150000, 120}, .block = {150000, 1}, .read_size = 0, .kernel = kernel, .bound = 32 << 20};
        c.dims = {0};
        return c;
    };
    // clang-format off: one row a line
    const std::vector<Case> cases{
        {"max along the rows of an expression", over({150000, 120}, F64_MAX, {1}, 8 << 20, {40960, 1}, false), {122880, 1}},
        {"any along the rows of a comparison", over({150000, 120}, BOOL_ANY, {1}, 818400, {40960, 1}, false), {122880, 1}},
        {"var of a reshape", over({75000, 240}, F64_VAR, {}, 32 << 20, {20480, 240}, true), {546, 240}},
        {"var along dim 0 of a reshape", over({75000, 240}, F64_VAR, {0}, 32 << 20, {20480, 240}, true), {546, 240}},
        // Compact column blocks along the columns: a comparison's tile is one block, read where it is decoded; the
        // variance steps each column's state in order, so its tiles take several columns, stepped side by side.
        {"max along the columns of column blocks", columns(F64_MAX, 8192), {8192, 1}},
        // So is an expression's over them: a tile across column blocks gathered their pieces side by side.
        {"max along the columns of an expression over column blocks", over({150000, 120}, F64_MAX, {0}, 32 << 20, {65536, 1}, false), {65536, 1}},
        {"var along the columns of column blocks", columns(F64_VAR, 8192), {8192, 16}},
        // Blocks of whole columns: the variance's tiles cut them along the rows to take 16 columns side by side.
        {"var along the columns of whole-column blocks", columns(F64_VAR, 40000), {8192, 16}},
        // Whole columns past what a tile holds (1.2 MB a block), and an expression over them: cut along the rows too,
        // where a tile of one block stepped one column's state an element at a time.
        {"var along the columns of whole-column blocks past a tile", tall_columns(F64_VAR), {8192, 16}},
        {"var along the columns of an expression over them", over({150000, 120}, F64_VAR, {0}, 32 << 20, {150000, 1}, false), {8192, 16}},
    };
    // clang-format on
    for (const Case& c : cases) {
        for (std::uint64_t read_size : {64ull, 512ull, 4096ull, 512ull << 10}) {
            SCOPED_TRACE(fmt::format("{}, read size {}", c.what, read_size));
            PlanCase input = c.input;
            input.read_size = read_size;
            const qel::ops::reduction::WalkPlan plan = plan_of(input, row);
            EXPECT_EQ(U64s(plan.tile_extents.begin(), plan.tile_extents.end()), c.tile);
            EXPECT_EQ(plan.read_extents, plan.tile_extents);
            EXPECT_NE(plan.strategy, qel::ops::reduction::ReadStrategy::bands);
        }
    }
}

// A reduction's reads never pass its budget, whatever the read size, and over a block row past the largest budget
// they are bands of that budget: the sum of 4,000,000 x 32 f64 in blocks of one column (976 MiB a block row) reads
// bands of every column's rows, each decoding the blocks under it once, 4 bands at any read size, where it read bands
// as large as the read size let it (16 blocks of 30.5 MiB at the default, 32 times 32 MiB at 4096).
// Cursors of compact storage past half the bound (a cursor per row of tall column blocks) give way to bands of whole
// runs, no cursor: the other half of the bound is the tile's copy into runs. Planned once with a bound far past the
// cursors, then with one that holds them but not twice over.
TEST(ReductionReadPlan, CursorsPastHalfTheBoundGiveWayToBands) {
    using qel::ops::reduction::RunsCut;
    using qel::ops::reduction::Tiling;
    constexpr auto cursor = [](std::uint64_t run_len) -> std::size_t { return run_len < 64 ? 8 : 256; };
    PlanCase sum{.shape = {20000, 64},
                 .block = {20000, 1},
                 .read_size = 1 << 20,
                 .kernel = {4, Tiling::paused_tree, cursor},
                 .bound = std::uint64_t{1} << 40};
    sum.dims = {1};
    const qel::ops::reduction::WalkPlan wide = plan_of(sum);
    ASSERT_EQ(wide.runs_cut, RunsCut::cursor);
    ASSERT_GT(wide.memory.cursors, 0u);
    sum.bound = wide.memory.cursors * 3 / 2;
    const qel::ops::reduction::WalkPlan bands = plan_of(sum);
    EXPECT_EQ(bands.runs_cut, RunsCut::none);
    EXPECT_EQ(bands.memory.cursors, 0u);
    EXPECT_EQ(bands.tile_extents[1], 64u);
}

// The room of the cursors is half the lesser of the bound and the decoded blocks the read keeps: over a block row past
// the largest budget the bound is that budget (256 MiB) while the read keeps the least (32 MiB), so the cursors of
// 100,000 rows of column blocks (a cursor of 256 bytes a row, 25.6 MB) give way to bands of whole runs, as under a
// bound of 32 MiB, where half the bound alone would leave them beside the kept blocks.
TEST(ReductionReadPlan, CursorsPastHalfTheKeptBlocksGiveWayToBandsWhateverTheBound) {
    using qel::ops::reduction::RunsCut;
    using qel::ops::reduction::Tiling;
    using qel::storage::block_cache::DEFAULT_BUDGET;
    using qel::storage::block_cache::MAX_BUDGET;
    constexpr auto cursor = [](std::uint64_t run_len) -> std::size_t { return run_len < 64 ? 8 : 256; };
    PlanCase sum{.shape = {100000, 64},
                 .block = {100000, 1},
                 .read_size = 1 << 20,
                 .kernel = {4, Tiling::paused_tree, cursor},
                 .bound = MAX_BUDGET};
    sum.dims = {1};
    ASSERT_EQ(qel::ops::reduction::READ_TUNING.kept_blocks_bytes, DEFAULT_BUDGET);
    for (const std::uint64_t bound : {std::uint64_t{MAX_BUDGET}, std::uint64_t{DEFAULT_BUDGET}}) {
        SCOPED_TRACE(bound);
        sum.bound = bound;
        const qel::ops::reduction::WalkPlan plan = plan_of(sum);
        EXPECT_EQ(plan.strategy, qel::ops::reduction::ReadStrategy::bands);
        EXPECT_EQ(plan.runs_cut, RunsCut::none);
        EXPECT_EQ(plan.memory.cursors, 0u);
        EXPECT_EQ(plan.tile_extents[1], 64u);
    }
}

// A read never holds more than its bound unless it is one tile: where cutting the stretches of several tiles still
// leaves it past the bound, it holds one tile alone. Across shapes, blocks, kernels, bounds and reduced dims.
TEST(ReductionReadPlan, AReadPastItsBoundIsOneTile) {
    using qel::ops::reduction::ReadPlanKernel;
    const auto kernels = every_tiling(4);
    struct Layout {
        U64s shape;
        std::vector<std::uint32_t> block;
    };
    const Layout layouts[] = {{{4096, 4096}, {4096, 1}},
                              {{4096, 4096}, {64, 64}},
                              {{1000, 700}, {1000, 3}},
                              {{64, 1000, 700}, {64, 100, 64}},
                              {{64, 1000, 700}, {1, 1000, 700}}};
    int checked = 0;
    for (const Layout& l : layouts) {
        for (const ReadPlanKernel& kernel : kernels) {
            for (const std::uint64_t bound :
                 {std::uint64_t{16} << 10, std::uint64_t{256} << 10, std::uint64_t{4} << 20}) {
                for (std::size_t reduced = 0; reduced <= l.shape.size(); ++reduced) {
                    for (const std::uint64_t read_size : {std::uint64_t{4096}, std::uint64_t{1} << 20}) {
                        PlanCase c{.shape = l.shape,
                                   .block = l.block,
                                   .read_size = read_size,
                                   .kernel = kernel,
                                   .bound = bound};
                        if (reduced < l.shape.size()) c.dims = {reduced};
                        c.input = PlanInput::expression;
                        c.blocks_under = l.block;
                        const qel::ops::reduction::WalkPlan plan = plan_of(c);
                        const bool one_tile = plan.read_extents == plan.tile_extents;
                        EXPECT_TRUE(one_tile || plan.memory.read <= bound)
                            << l.shape.size() << " dims, block " << l.block[0] << ", bound " << bound << ", dim "
                            << reduced << ", read size " << read_size << ": " << plan.memory.read;
                        ++checked;
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 0);
}

TEST(ReductionReadPlan, ReadsNeverPassTheBudgetAndAreItsBandsPastTheLargest) {
    using qel::ops::reduction::read_bytes_bound;
    using qel::storage::block_cache::MAX_BUDGET;
    constexpr std::uint64_t MIB = 1 << 20;
    const auto spec_read_size = [](std::uint64_t read_size) {
        PlanCase c{.shape = {4, 4}, .block = {4, 1}, .read_size = read_size, .kernel = {8, {}}, .bound = 0};
        c.input = PlanInput::expression;
        return spec_of(c);
    };
    struct Case {
        std::uint64_t read_size, block_row, least, bound;
    };
    const Case cases[] = {
        {4096, 0, 32 * MIB, 32 * MIB},               // nothing stored under it: the least bound
        {4 * MIB, 0, 32 * MIB, 32 * MIB},            // read sizes past the budget: cut to it
        {4 * MIB, 100 * MIB, 32 * MIB, 64 * MIB},    // a kept row: 16 read sizes, under its budget
        {16 * MIB, 100 * MIB, 32 * MIB, 100 * MIB},  // cut to the row
        {4096, 0, 0, 16 * 4096},                     // no least bound: the read sizes alone
        {4096, 976 * MIB, 32 * MIB, MAX_BUDGET},     // a row past the largest budget: bands of it
        {32 * MIB, 976 * MIB, 32 * MIB, MAX_BUDGET},
    };
    for (const Case& c : cases) {
        const qel::storage::params::ArraySpecOwned spec = spec_read_size(c.read_size);
        EXPECT_EQ(read_bytes_bound(spec.as_spec(), c.least, c.block_row), c.bound) << c.read_size << " " << c.block_row;
    }
    // Beside a kept block row, the reads hold what the largest budget leaves and the least bound.
    qel::ops::reduction::ReadTuning kept_row;
    for (const auto& [row, bound] : {std::pair{244 * MIB, 44 * MIB}, {200 * MIB, 88 * MIB}, {100 * MIB, 100 * MIB}}) {
        kept_row.kept_blocks_bytes = row;
        const qel::storage::params::ArraySpecOwned spec = spec_read_size(64 * MIB);
        EXPECT_EQ(read_bytes_bound(spec.as_spec(), 32 * MIB, row, kept_row), bound) << row;
    }

    // Such a sum over an expression of those blocks, planned with that bound: each block under 4 reads at most.
    using qel::ops::reduction::Tiling;
    constexpr auto cursor = [](std::uint64_t run_len) -> std::size_t { return run_len < 64 ? 8 : 256; };
    for (const qel::ops::reduction::ReadPlanKernel kernel :
         {qel::ops::reduction::ReadPlanKernel{8, Tiling::paused_tree, cursor}, {8, Tiling::any_grouping}}) {
        PlanCase sum{
            .shape = {4000000, 32}, .block = {4000000, 1}, .read_size = 4096, .kernel = kernel, .bound = MAX_BUDGET};
        sum.input = PlanInput::expression;
        sum.blocks_under = {4000000, 1};
        const qel::ops::reduction::WalkPlan plan = plan_of(sum);
        EXPECT_LE(plan.memory.read, MAX_BUDGET);
        EXPECT_LE((4000000 + plan.read_extents[0] - 1) / plan.read_extents[0], 4u);
    }
}

// A read size past the least bound makes tiles of that bound, not of the read size: a tile is the least a read holds,
// beside the blocks the read keeps. Across layouts, kernels, reduced dims and inputs, at read sizes past it.
TEST(ReductionReadPlan, ATileHoldsNoMoreThanItsBoundWhateverTheReadSize) {
    using qel::ops::reduction::ReadPlanKernel;
    constexpr std::uint64_t MIB = 1 << 20;
    const auto kernels = every_tiling(8);
    struct Layout {
        U64s shape;
        std::vector<std::uint32_t> block;
        PlanInput input;
        std::uint64_t tile_max;
    };
    // Tables too large to build are expressions over their blocks; compact storage is built small, its bound lowered.
    const Layout layouts[] = {{{4000000, 32}, {4000000, 1}, PlanInput::expression, 32 * MIB},
                              {{200000, 160}, {200000, 1}, PlanInput::expression, 32 * MIB},
                              {{8192, 8192}, {512, 512}, PlanInput::expression, 32 * MIB},
                              {{64, 1000, 700}, {64, 100, 64}, PlanInput::expression, 32 * MIB},
                              {{4096, 64}, {4096, 1}, PlanInput::compact, 64 << 10},
                              {{512, 512}, {64, 64}, PlanInput::compact, 64 << 10}};
    for (const Layout& l : layouts) {
        qel::ops::reduction::ReadTuning tuning;
        tuning.tile_bytes_max = l.tile_max;
        for (const ReadPlanKernel& kernel : kernels) {
            for (std::size_t reduced = 0; reduced <= l.shape.size(); ++reduced) {
                for (const std::uint64_t read_size : {l.tile_max * 2, l.tile_max << 5}) {
                    PlanCase c{.shape = l.shape,
                               .block = l.block,
                               .read_size = read_size,
                               .kernel = kernel,
                               .bound = l.tile_max};
                    if (reduced < l.shape.size()) c.dims = {reduced};
                    c.input = l.input;
                    if (l.input == PlanInput::expression) c.blocks_under = l.block;
                    const qel::ops::reduction::WalkPlan plan = plan_of(c, tuning);
                    std::uint64_t tile = kernel.item_size;
                    for (std::uint64_t e : plan.tile_extents) tile *= e;
                    EXPECT_LE(tile, l.tile_max)
                        << l.shape.size() << " dims, block " << l.block[0] << ", dim " << reduced << ", read size "
                        << read_size << ", kernel " << static_cast<int>(kernel.tiling);
                }
            }
        }
    }
}

// A read context whose reductions bound their reads by their inputs' read sizes alone (16 of them), so that small
// arrays reach reads over their bound.
ReadContext low_bound_ctx() {
    ReadContext ctx = make_ctx();
    ctx.set_read_bound_min(0);
    return ctx;
}

// Every output of `node`, read in a context of low_bound_ctx.
template <class T>
std::vector<T> read_all_low_bound(const qel::storage::ArrayStorage& node) {
    ReadContext ctx = low_bound_ctx();
    return read_all<T>(node, ctx);
}

// Reads over their bound fold their tiles in block order, each output's run keeping its pieces apart (leaves inside
// a line, leaves across lines, finished nodes): every block decoded once, and every output the bits of the same
// reduction read in one tile. Over every dim (one output) and over the inner dims (several), with rows longer and
// shorter than a leaf, blocks narrower than a cache line (their tiles kept small, their segments short), and one
// output alone.
TEST(ReductionScatteredRun, GivesTheWholeRunsBitsAndDecodesEachBlockOnce) {
    struct Case {
        U64s shape;
        Dims dims;
        std::vector<std::vector<std::uint32_t>> blocks;
    };
    const std::vector<Case> cases{
        {{40, 5000}, {0, 1}, {{40, 64}, {16, 100}, {7, 5000}, {40, 16}, {40, 256}, {40, 1}, {13, 3}}},
        {{6, 40, 300}, {0, 1, 2}, {{3, 7, 64}, {6, 40, 16}, {2, 40, 300}, {6, 5, 100}, {6, 40, 1}, {3, 7, 2}}},
        {{5, 30, 700}, {1, 2}, {{5, 30, 64}, {2, 7, 100}, {1, 30, 350}, {5, 30, 1}}},
        // 127 rows of 4097: a run one short of a multiple of every level's fold block (its tail a fold block less one),
        // whose last tile holds one column, so that the tail reaches the store with its last element alone.
        {{127, 4097}, {0, 1}, {{127, 64}}},
    };
    for (const Case& c : cases) {
        std::uint64_t n = 1;
        for (std::uint64_t e : c.shape) n *= e;
        const auto f = random_values<float>(n, 11);
        const auto d = random_values<double>(n, 12);
        const auto whole_f = read_all<float>(*Sum<Typed<float>>::create(typed(Source<float>(c.shape, f)), c.dims));
        const auto whole_d = read_all<double>(*Mean<Typed<double>>::create(typed(Source<double>(c.shape, d)), c.dims));
        for (const auto& block : c.blocks) {
            std::uint64_t block_bytes = sizeof(float);
            for (std::uint32_t b : block) block_bytes *= b;
            for (std::uint64_t read_size : {block_bytes, 4 * block_bytes}) {
                SCOPED_TRACE(::testing::Message() << c.shape.size() << "-d, " << c.dims.size() << " dims, block "
                                                  << block[0] << " x " << block[1] << ", read size " << read_size);
                auto sum =
                    Sum<Typed<float>>::create(typed_any<float>(compacted<float>(c.shape, f, block, read_size)), c.dims);
                auto mean = Mean<Typed<double>>::create(
                    typed_any<double>(compacted<double>(c.shape, d, block, read_size)), c.dims);
                ASSERT_TRUE(sum.has_value() && mean.has_value());
                std::vector<qel::Range> all;
                for (std::uint64_t e : sum->shape()) all.push_back({0, e});
                const std::uint64_t before = decoded();
                const auto s = read_all_low_bound<float>(*sum);
                EXPECT_EQ(decoded() - before, blocks_under(c.shape, block, c.dims, all));
                const auto m = read_all_low_bound<double>(*mean);
                ASSERT_EQ(s.size(), whole_f.size());
                ASSERT_EQ(m.size(), whole_d.size());
                for (std::size_t k = 0; k < s.size(); ++k) EXPECT_EQ(bits_of(s[k]), bits_of(whole_f[k])) << k;
                for (std::size_t k = 0; k < m.size(); ++k) EXPECT_EQ(bits_of(m[k]), bits_of(whole_d[k])) << k;
                if (all.empty()) continue;
                // One output alone.
                const std::vector<qel::Range> one{{all[0].end / 2, all[0].end / 2 + 1}};
                ReadContext ctx = low_bound_ctx();
                auto got = sum->read_data(one, ctx, nullptr);
                ASSERT_TRUE(got.has_value());
                float v = 0;
                std::memcpy(&v, got->data().data(), sizeof v);
                EXPECT_EQ(bits_of(v), bits_of(whole_f[all[0].end / 2]));
            }
        }
    }
}

// Narrow blocks of many rows, whose tiles in block order could hold only a few of them side by side, are read as
// stretches of whole rows (the blocks kept for the rows that come back to them): each output's run would otherwise be
// cut into segments of a few positions, as many as its elements over a few, each paying for a walk and a look-up in
// the store. Each block is still decoded once, and the bits are the whole run's.
TEST(ReductionScatteredRun, NarrowBlocksThatLeaveShortSegmentsAreReadAsStretches) {
    const U64s shape{1000, 200};
    const auto d = random_values<double>(1000 * 200, 13);
    const std::vector<std::uint32_t> block{1000, 1};
    const auto whole = read_all<double>(*Sum<Typed<double>>::create(typed(Source<double>(shape, d)), Dims{0, 1}));
    // Reads bounded to 16 read sizes: tiles in block order of 8 one-column blocks at most.
    auto sum = Sum<Typed<double>>::create(typed_any<double>(compacted<double>(shape, d, block, 4096)), Dims{0, 1});
    ASSERT_TRUE(sum.has_value());
    const std::uint64_t decodes = decoded();
    const std::uint64_t store = TreeStore::bytes_made_on_this_thread();
    const auto out = read_all_low_bound<double>(*sum);
    EXPECT_EQ(decoded() - decodes, 200u);
    EXPECT_EQ(TreeStore::bytes_made_on_this_thread() - store, 0u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(bits_of(out[0]), bits_of(whole[0]));
}

// What a run folded in block order keeps in the store: the accumulators of the leaves that tiles cut inside a line,
// the leaves across lines (at most one per line boundary) and finished nodes waiting for their siblings; never the
// run's elements beyond those leaves. Runs with a tail after their last whole fold block, split over two segments.
TEST(ReductionScatteredRun, KeepsNoMoreThanTheLeavesAcrossLines) {
    struct Case {
        U64s shape;
        std::vector<std::uint32_t> block;
    };
    for (const Case& c : {Case{{40, 5000}, {40, 64}}, Case{{41, 4101}, {41, 16}}, Case{{41, 4101}, {7, 100}}}) {
        const std::uint64_t rows = c.shape[0], line = c.shape[1];
        const auto f = random_values<float>(rows * line, 14);
        const auto whole = read_all<float>(*Sum<Typed<float>>::create(typed(Source<float>(c.shape, f)), Dims{0, 1}));
        std::uint64_t block_bytes = sizeof(float) * c.block[0] * c.block[1];
        SCOPED_TRACE(::testing::Message()
                     << c.shape[0] << " x " << c.shape[1] << ", block " << c.block[0] << " x " << c.block[1]);
        auto sum =
            Sum<Typed<float>>::create(typed_any<float>(compacted<float>(c.shape, f, c.block, block_bytes)), Dims{0, 1});
        ASSERT_TRUE(sum.has_value());
        const std::uint64_t store = TreeStore::bytes_made_on_this_thread();
        const auto out = read_all_low_bound<float>(*sum);
        const std::uint64_t kept = TreeStore::bytes_made_on_this_thread() - store;
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(bits_of(out[0]), bits_of(whole[0]));
        // Lines of at least two leaves: one leaf gathered per line boundary is at most half of each line.
        EXPECT_GT(kept, 0u);
        EXPECT_LE(kept, rows * line * sizeof(float) / 2);
    }
}

// A float sum over a run that the tiles cut pauses its tree between tiles: at every read size and block shape it
// gives the bits of the same sum read in one tile, over every dim (one output) and over the last (several).
TEST(ReductionPausedRun, GivesTheWholeRunsBitsAtEveryTileSize) {
    const U64s shape{24, 700};
    const auto f = random_values<float>(24 * 700, 5);
    const auto d = random_values<double>(24 * 700, 6);
    for (const Dims& dims : {Dims{0, 1}, Dims{1}}) {
        SCOPED_TRACE(dims.size());
        const auto whole_f = read_all<float>(*Sum<Typed<float>>::create(typed(Source<float>(shape, f)), dims));
        const auto whole_d = read_all<double>(*Mean<Typed<double>>::create(typed(Source<double>(shape, d)), dims));
        for (const std::vector<std::uint32_t>& block :
             {std::vector<std::uint32_t>{24, 8}, {3, 700}, {1, 64}, {16, 16}, {24, 1}}) {
            for (std::uint64_t read_size : {std::uint64_t{64}, std::uint64_t{4096}, std::uint64_t{1} << 20}) {
                SCOPED_TRACE(::testing::Message() << block[0] << " x " << block[1] << ", read size " << read_size);
                const auto sum = read_all<float>(
                    *Sum<Typed<float>>::create(typed_any<float>(compacted<float>(shape, f, block, read_size)), dims));
                const auto mean = read_all<double>(*Mean<Typed<double>>::create(
                    typed_any<double>(compacted<double>(shape, d, block, read_size)), dims));
                ASSERT_EQ(sum.size(), whole_f.size());
                for (std::size_t k = 0; k < sum.size(); ++k) EXPECT_EQ(bits_of(sum[k]), bits_of(whole_f[k])) << k;
                ASSERT_EQ(mean.size(), whole_d.size());
                for (std::size_t k = 0; k < mean.size(); ++k) EXPECT_EQ(bits_of(mean[k]), bits_of(whole_d[k])) << k;
            }
        }
    }
}

// A stop check asked at every poll (each question makes the next poll due at once) that never stops the work: at each
// question it takes how much of the work is done (`done`, a count that only grows), and keeps the most done between
// two questions.
struct AskedAtEveryPoll {
    std::function<std::uint64_t()> done;
    std::uint64_t last = 0;
    std::uint64_t most = 0;
    std::uint64_t asked = 0;

    static qel::util::cancel::Verdict check(void* data) {
        auto* self = static_cast<AskedAtEveryPoll*>(data);
        const std::uint64_t now = self->done();
        self->most = std::max(self->most, now - std::min(now, self->last));
        self->last = now;
        ++self->asked;
        qel::util::per_thread<qel::util::cancel::Record>().due_ns = 0;
        return qel::util::cancel::Verdict::Continue;
    }

    // Runs `work` with this check installed and due at once; then takes what was done after the last question.
    template <class F>
    void run(F&& work) {
        {
            const qel::util::cancel::Scope scope(&AskedAtEveryPoll::check, this);
            qel::util::per_thread<qel::util::cancel::Record>().due_ns = 0;
            work();
        }
        const std::uint64_t now = done();
        most = std::max(most, now - std::min(now, last));
    }
};

constexpr std::uint64_t MIB = std::uint64_t{1} << 20;
// The most work a read does between two polls: a stretch of about a MiB, with room for the block or stretch that
// reaches past it.
constexpr std::uint64_t UNPOLLED_MAX = 2 * MIB;

// Elements of `out` no longer holding the bits they were filled with (all ones, a NaN no read writes).
std::uint64_t written(const std::vector<std::uint64_t>& out) {
    return static_cast<std::uint64_t>(
        std::ranges::count_if(out, [](std::uint64_t b) { return b != ~std::uint64_t{0}; }));
}

// Tall column blocks are gathered into the rows of a read a group at a time, each group reaching over every row of the
// destination (16 columns of 65,536 rows of f64: 8 MiB, each page of a 16 MiB destination, as a band past the largest
// budget brings in each page of 256 MiB): the gather asks the stop check before each MiB or so of the destination it
// writes, as the decodes do between the blocks, and gives the table's values.
TEST(ReadStops, AGatherOfColumnBlocksIntoRowsPollsAboutOnceAMiB) {
    const U64s shape{65536, 32};
    const auto values = random_values<double>(65536 * 32, 18);
    const ArrayStorageAny input = compacted<double>(shape, values, {65536, 1}, 1 << 20);
    std::vector<std::uint64_t> out(values.size(), ~std::uint64_t{0});
    const std::array<std::size_t, 2> extents{65536, 32};
    StridedBuf dst = StridedBuf::writable(out.data(), out.size() * sizeof(double),
                                          qel::storage::buf::row_major_strides(extents, sizeof(double)));
    AskedAtEveryPoll asked{[&] { return written(out); }};
    ReadContext ctx = make_ctx();
    asked.run([&] {
        const std::vector<Range> ranges{{0, 65536}, {0, 32}};
        ASSERT_TRUE(input.read_data(ranges, ctx, &dst).has_value());
    });
    EXPECT_LE(asked.most * sizeof(double), UNPOLLED_MAX) << asked.asked << " questions";
    ASSERT_EQ(std::memcmp(out.data(), values.data(), out.size() * sizeof(double)), 0);
}

// Reductions along the rows of a column store past the largest budget (lowered to 4 MiB): the columns arrive lane by
// lane, a tile of one column over the band's rows each, and the fold asks the stop check before each tile (half a MiB
// here), as the band's decodes do between blocks: at least once for each MiB or so folded. The outputs are the bits of
// the same reductions in memory.
TEST(ReadStops, TheFoldOfAWholeBandPollsAboutOnceAMiB) {
    const U64s shape{65536, 64};
    const auto values = random_values<double>(65536 * 64, 19);
    const ArrayStorageAny input = compacted<double>(shape, values, {65536, 1}, 1 << 20);
    const std::uint64_t row_bytes = 64 * sizeof(double);
    const auto check = [&](const auto& node, const auto& in_memory) {
        const auto whole = read_all<double>(in_memory);
        ASSERT_EQ(whole.size(), 65536u);
        std::vector<std::uint64_t> out(whole.size(), ~std::uint64_t{0});
        const std::array<std::size_t, 1> extents{whole.size()};
        StridedBuf dst = StridedBuf::writable(out.data(), out.size() * sizeof(double),
                                              qel::storage::buf::row_major_strides(extents, sizeof(double)));
        // Outputs holding their final bits: each is folded once, its run whole.
        AskedAtEveryPoll asked{[&] {
            std::uint64_t n = 0;
            for (std::size_t k = 0; k < out.size(); ++k) n += out[k] == bits_of(whole[k]);
            return n;
        }};
        ReadContext ctx = make_ctx();
        ctx.set_largest_budget(4 * MIB);
        asked.run([&] {
            const std::vector<Range> ranges{{0, 65536}};
            ASSERT_TRUE(node.read_data(ranges, ctx, &dst).has_value());
        });
        // Every output finishes with the last lane, so what is done between questions is counted in questions.
        EXPECT_GE(asked.asked * UNPOLLED_MAX, whole.size() * row_bytes) << asked.asked << " questions";
        for (std::size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], bits_of(whole[k])) << k;
    };
    check(*Sum<Typed<double>>::create(typed_any<double>(input), {1}),
          *Sum<Typed<double>>::create(typed(Source<double>(shape, values)), {1}));
    check(*Product<Typed<double>>::create(typed_any<double>(input), {1}),
          *Product<Typed<double>>::create(typed(Source<double>(shape, values)), {1}));
}

// Sums, means and products along the rows of a table stored a column a block, past the largest budget (lowered): the
// columns arrive lane by lane, so that a row keeps a few states and a band holds as many rows as their lane cursors
// fit in the budget. Each block is decoded once per band (one band, or three where the budget holds a third of the
// rows), and the values are the bits of the same reductions in memory, whatever the count of columns: fewer than a
// fold block, whole blocks only, a tail after them, and trees that split past 2,048 columns. Through an expression and
// a row slice too.
template <class T>
void check_lanes(std::uint64_t rows, std::uint64_t cols, std::uint64_t largest, std::uint64_t bands) {
    SCOPED_TRACE(::testing::Message() << sizeof(T) << "-byte elements, " << rows << " x " << cols << ", largest "
                                      << largest);
    const U64s shape{rows, cols};
    const auto values = random_values<T>(rows * cols, static_cast<std::uint32_t>(cols));
    const ArrayStorageAny input = compacted<T>(shape, values, {static_cast<std::uint32_t>(rows), 1}, rows * sizeof(T));
    using Cast = qel::ops::op1::Op1<Typed<T>, qel::ops::cast::CastKernel<T>>;
    const auto read = [&](const auto& node, const auto& in_memory, std::uint64_t blocks) {
        ReadContext ctx = make_ctx();
        ctx.set_largest_budget(largest);
        const std::uint64_t before = decoded();
        const auto out = read_all<T>(node, ctx);
        EXPECT_EQ(decoded() - before, blocks);
        const auto whole = read_all<T>(in_memory);
        ASSERT_EQ(out.size(), whole.size());
        for (std::size_t k = 0; k < out.size(); ++k) ASSERT_EQ(bits_of(out[k]), bits_of(whole[k])) << k;
    };
    const auto memory = [&] { return typed(Source<T>(shape, values)); };
    read(*Sum<Typed<T>>::create(typed_any<T>(input), {1}), *Sum<Typed<T>>::create(memory(), {1}), cols * bands);
    read(*Mean<Typed<T>>::create(typed_any<T>(input), {1}), *Mean<Typed<T>>::create(memory(), {1}), cols * bands);
    read(*Product<Typed<T>>::create(typed_any<T>(input), {1}), *Product<Typed<T>>::create(memory(), {1}), cols * bands);
    const auto cast = typed_any<T>(ArrayStorageAny::create(Cast(typed_any<T>(input), {})));
    read(*Sum<Typed<T>>::create(cast, {1}), *Sum<Typed<T>>::create(memory(), {1}), cols * bands);
}

TEST(ReductionDecodes, RowsOfAColumnStoreFoldLaneByLane) {
    constexpr std::uint64_t KIB = 1024;
    check_lanes<double>(3000, 200, MIB, 1);
    check_lanes<double>(3000, 200, 64 * KIB, 3);
    check_lanes<float>(3000, 200, MIB, 1);
    for (const std::uint64_t cols : {5u, 64u, 130u, 2100u, 4500u}) check_lanes<double>(600, cols, 256 * KIB, 1);
    check_lanes<float>(600, 4500, 256 * KIB, 1);
}

// The variance of a table stored a column a block, along its rows or along its columns, through an expression, past the
// largest budget (lowered): its tiles follow the stored blocks, each a column's block read whole that no later tile
// comes back to, so the rows are not cut into bands, which decoded each block once per band (along the rows,
// 1,000,000 x 200 f64: 1,600 decodes of 200; along the columns, 1,000,000 x 100: 400 of 100). The values are those of
// the same read within the budget, to the last bits that the variance lets its tiles move.
TEST(ReductionDecodes, TheVarianceOfAColumnStoreDecodesEachBlockOnce) {
    constexpr std::uint64_t rows = 3000, cols = 200;
    const U64s shape{rows, cols};
    const auto values = random_values<double>(rows * cols, 29);
    const ArrayStorageAny input = compacted<double>(shape, values, {rows, 1}, rows * sizeof(double));
    using Var = qel::ops::reduction::Reduction<Typed<double>, qel::ops::reduction::VarianceKernel>;
    using Cast = qel::ops::op1::Op1<Typed<double>, qel::ops::cast::CastKernel<double>>;
    for (const Dims& dims : {Dims{1}, Dims{0}}) {
        const auto node =
            Var::create(typed_any<double>(ArrayStorageAny::create(Cast(typed_any<double>(input), {}))), dims);
        const auto within = read_all<double>(*node);
        for (const std::uint64_t largest : {std::uint64_t{64} << 10, std::uint64_t{1} << 20}) {
            SCOPED_TRACE(::testing::Message() << "dim " << dims[0] << ", largest " << largest);
            ReadContext ctx = make_ctx();
            ctx.set_largest_budget(largest);
            const std::uint64_t before = decoded();
            const auto out = read_all<double>(*node, ctx);
            EXPECT_EQ(decoded() - before, cols);
            ASSERT_EQ(out.size(), within.size());
            for (std::size_t k = 0; k < out.size(); ++k) ASSERT_NEAR(out[k], within[k], 1e-13 * within[k]) << k;
        }
    }
}

}  // namespace

// Tiles of an input read in place are views that hold nothing: a read size below the cache's cuts them no smaller, so
// a max over memory at read size 64 walks as few tiles as at the default (it walked a hundred times as many), over the
// whole input or a piece of its outputs.
TEST(ReductionReadPlan, TilesOfAnInputReadInPlaceDoNotShrinkWithTheReadSize) {
    using qel::ops::reduction::ReadPlanKernel;
    using qel::ops::reduction::Tiling;
    const auto& caches = qel::util::cpu_cache::cache_sizes();
    const std::uint64_t cache_read = std::max<std::uint64_t>(caches.l2 / 2, 4096);
    for (const ReadPlanKernel kernel :
         {ReadPlanKernel{8, Tiling::any_grouping}, ReadPlanKernel{4, Tiling::fixed_groups}}) {
        for (const Dims& dims : {Dims{}, Dims{0}, Dims{1}}) {
            PlanCase c{.shape = {150000, 120},
                       .block = {150000, 120},
                       .read_size = cache_read,
                       .kernel = kernel,
                       .bound = 16 << 20,
                       .dims = dims,
                       .input = PlanInput::in_place};
            const auto at_cache = plan_of(c).tile_extents;
            for (const std::uint64_t read_size : {std::uint64_t{64}, std::uint64_t{4096}}) {
                c.read_size = read_size;
                EXPECT_TRUE(std::ranges::equal(plan_of(c).tile_extents, at_cache)) << read_size << " " << dims.size();
            }
            // A piece of the outputs (the read of a reader's region): a kernel whose value is the same in any grouping
            // keeps the tiles of the cache's read size there too, not the whole read's cuts at the input's read size
            // (argmax along the rows of memory at read size 64 took 7x the default's time).
            if (kernel.tiling != Tiling::any_grouping || dims.empty()) continue;
            c.region = dims[0] == 1 ? U64s{4096, 120} : U64s{150000, 8};
            c.read_size = cache_read;
            const auto piece_at_cache = plan_of(c).tile_extents;
            for (const std::uint64_t read_size : {std::uint64_t{64}, std::uint64_t{512}}) {
                c.read_size = read_size;
                EXPECT_TRUE(std::ranges::equal(plan_of(c).tile_extents, piece_at_cache))
                    << "piece " << read_size << " " << dims[0];
            }
        }
    }
}
