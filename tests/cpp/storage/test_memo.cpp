// The memo a read keeps of its costly node reads: repeated boxes are read once per read, the budget falls back
// to reading again, results and errors are those of the node's own read, and nothing outlives the read.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "qel/src/array.hpp"
#include "qel/src/ops/reduction_sum.hpp"
#include "qel/src/ops/shape_ops/broadcast.hpp"
#include "qel/src/storage/memo.hpp"
#include "tests/cpp/ops/reduction_support.hpp"
#include "tests/cpp/support/names.hpp"

namespace {

using namespace qel_test;
using qel::Ranges;
using qel::ops::shape_ops::broadcast::Broadcast;
using qel::ops::shape_ops::insert_dim::InsertDim;
using qel_test::reduction::make_ctx;
using qel_test::reduction::Source;
using qel_test::reduction::SourceStats;
using qel_test::reduction::tiled;
using qel_test::reduction::typed;

// A costly leaf of f32 values 0, 1, 2, ... that counts its reads and answers each with a pooled copy, as a
// reduction does. `fail_at_read` (1-based) fails one read.
class CostlyNode final : public qel::storage::ArrayStorage {
public:
    struct Stats {
        int reads = 0;
        int fail_at_read = 0;
        // Reads asked for by RowsOf, and the distinct boxes the node computed.
        int asked = 0;
        std::set<std::pair<std::uint64_t, std::uint64_t>> boxes;
    };

    CostlyNode(std::uint64_t n, std::shared_ptr<Stats> stats) : shape_({n}), stats_(std::move(stats)) {
        params::ArraySpecShared shared;
        shared.read_size = {16, 16};
        shared.block_size = 4;
        params::ArraySpecDynamic hints(params::BlockShape{4}, qel::DimBitmap::filled(1, false), 1.0f,
                                       params::Weights{0}, params::DimOrder{0});
        spec_.emplace(std::make_shared<const params::ArraySpecShared>(shared), hints, params::SPEC_TAG_DERIVED);
    }
    CostlyNode(CostlyNode&&) = default;

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        QEL_TRY(qel::error::check_get_range(ranges, shape_.extents()));
        QEL_TRY(qel::storage::buf::check_out_buf(out, shape_.extents()));
        if (++stats_->reads == stats_->fail_at_read) return qel::make_error(qel::ErrorKind::Io, "IO error: injected");
        stats_->boxes.emplace(ranges[0].start, ranges[0].end);
        const std::size_t n = ranges[0].len();
        StridedBuf dst = QEL_TRY(qel::storage::buf::materialize_out_buf(
            out, ctx.pool(), std::vector<std::size_t>{n}, 4, qel::Alignment::of(4), spec_->dynamic().layout_order));
        std::uint8_t* bytes = dst.data_mut().data();
        for (std::size_t i = 0; i < n; ++i) {
            const float v = static_cast<float>(ranges[0].start + i);
            std::memcpy(bytes + static_cast<std::ptrdiff_t>(i) * dst.strides()[0], &v, 4);
        }
        return dst;
    }
    std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
    const qel::Dtype& dtype() const override { return qel::element_type::dtype_of<float>(); }
    params::ArraySpec spec() const override { return spec_->as_spec(); }
    qel::storage::info::ArrayStorageInfo info() const override { return {{}, "Costly"}; }
    bool read_is_costly() const override { return true; }

private:
    DimDyn shape_;
    std::shared_ptr<Stats> stats_;
    std::optional<params::ArraySpecOwned> spec_;
};

// A node of shape (rows, n) whose every row is its input (shape (n)): a read asks the input for the box's
// columns once per row of the box, as a broadcast read region by region does once per region. Its regions hold
// 2 x 4 elements.
class RowsOf final : public qel::storage::ArrayStorage {
public:
    RowsOf(ArrayStorageAny input, std::uint64_t rows, std::shared_ptr<CostlyNode::Stats> stats)
        : input_(std::move(input)), shape_({rows, input_.shape()[0]}), stats_(std::move(stats)) {
        params::ArraySpecShared shared;
        shared.read_size = {32, 32};
        shared.block_size = 8;
        params::ArraySpecDynamic hints(params::BlockShape{2, 4}, qel::DimBitmap::filled(2, false), 1.0f,
                                       params::Weights{0, 0}, params::DimOrder{0, 1});
        spec_.emplace(std::make_shared<const params::ArraySpecShared>(shared), hints, params::SPEC_TAG_DERIVED);
    }

    Result<StridedBuf> read_data(std::span<const Range> ranges, ReadContext& ctx, StridedBuf* out) const override {
        QEL_TRY(qel::error::check_get_range(ranges, shape_.extents()));
        QEL_TRY(qel::storage::buf::check_out_buf(out, shape_.extents()));
        const std::vector<std::size_t> extents{ranges[0].len(), ranges[1].len()};
        StridedBuf dst = QEL_TRY(qel::storage::buf::materialize_out_buf(
            out, ctx.pool(), extents, 4, qel::Alignment::of(4), std::vector<std::uint8_t>{0, 1}));
        const Range columns[1] = {ranges[1]};
        for (std::size_t r = 0; r < extents[0]; ++r) {
            ++stats_->asked;
            StridedBuf row = QEL_TRY(input_.read_data(columns, ctx, nullptr));
            StridedBuf into = StridedBuf::writable(
                dst.data_mut().data() + static_cast<std::ptrdiff_t>(r) * dst.strides()[0],
                dst.data_mut().size() - r * static_cast<std::size_t>(dst.strides()[0]), Strides{dst.strides()[1]});
            into.copy_from(row.data(), row.strides().as_span(), std::vector<std::size_t>{extents[1]}, dtype());
        }
        return dst;
    }
    std::span<const std::uint64_t> shape() const override { return shape_.extents(); }
    const qel::Dtype& dtype() const override { return qel::element_type::dtype_of<float>(); }
    params::ArraySpec spec() const override { return spec_->as_spec(); }
    qel::storage::info::ArrayStorageInfo info() const override {
        return {qel::storage::info::ChildList{&input_}, "RowsOf"};
    }

private:
    ArrayStorageAny input_;
    DimDyn shape_;
    std::shared_ptr<CostlyNode::Stats> stats_;
    std::optional<params::ArraySpecOwned> spec_;
};

std::vector<float> floats_of(const StridedBuf& buf, std::size_t rows, std::size_t cols) {
    std::vector<float> out;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::size_t c = 0; c < cols; ++c) {
            float v;
            std::memcpy(&v,
                        buf.data().data() + static_cast<std::ptrdiff_t>(r) * buf.strides()[0] +
                            static_cast<std::ptrdiff_t>(c) * buf.strides()[1],
                        4);
            out.push_back(v);
        }
    }
    return out;
}

std::vector<float> expected_rows(std::size_t rows, std::uint64_t c0, std::uint64_t c1) {
    std::vector<float> out;
    for (std::size_t r = 0; r < rows; ++r) {
        for (std::uint64_t c = c0; c < c1; ++c) out.push_back(static_cast<float>(c));
    }
    return out;
}

struct RowsFixture {
    std::shared_ptr<CostlyNode::Stats> stats = std::make_shared<CostlyNode::Stats>();
    ArrayStorageAny costly = ArrayStorageAny::create(CostlyNode(10, stats));
    ArrayStorageAny rows = ArrayStorageAny::create(RowsOf(costly, 6, stats));
};

TEST(ReadMemo, RepeatedBoxesAreReadOncePerRead) {
    RowsFixture f;
    ReadContext ctx = make_ctx();
    const Ranges box{{0, 6}, {2, 7}};
    for (int read = 1; read <= 2; ++read) {
        Result<StridedBuf> got = f.rows.read_data(box, ctx, nullptr);
        ASSERT_TRUE(got.has_value()) << got.error().message();
        EXPECT_EQ(floats_of(*got, 6, 5), expected_rows(6, 2, 7));
        // One read of the costly node per read of the whole: the other five rows were served from the memo,
        // which died with its read (the second read reads the node again).
        EXPECT_EQ(f.stats->reads, read);
        ASSERT_TRUE(ctx.has_memo());
        EXPECT_EQ(ctx.memo().size(), 0u);
        EXPECT_EQ(ctx.memo().bytes(), 0u);
    }
    // The kept results held the node: the handles are back to the fixture's and the parent's.
    EXPECT_EQ(f.costly.use_count(), 2u);
}

TEST(ReadMemo, RegionsOfOneDriverReadShareTheMemo) {
    RowsFixture f;
    ReadContext ctx = make_ctx();
    std::vector<float> dest(60, -1.0f);
    StridedBuf out = StridedBuf::writable(dest.data(), dest.size() * 4, Strides{40, 4});
    const Ranges box{{0, 6}, {0, 10}};
    ASSERT_TRUE(qel::array::to_ndarray_buf_slow_dyn(f.rows, box, ctx, &out).has_value());
    EXPECT_EQ(dest, expected_rows(6, 0, 10));
    // The regions cut the columns into a few boxes, each asked for in every row of every region: each was read
    // once in the whole read.
    EXPECT_GT(f.stats->boxes.size(), 1u);
    EXPECT_EQ(f.stats->reads, static_cast<int>(f.stats->boxes.size()));
    EXPECT_EQ(f.stats->asked, 6 * static_cast<int>(f.stats->boxes.size()));
    EXPECT_EQ(ctx.memo().size(), 0u);
}

TEST(ReadMemo, PastTheBudgetBoxesAreReadAgain) {
    for (std::size_t budget : {std::size_t{0}, std::size_t{8}, std::size_t{20}, std::size_t{1} << 20}) {
        SCOPED_TRACE(budget);
        RowsFixture f;
        ReadContext ctx = make_ctx();
        ctx.memo().set_budget(budget);
        {
            // One read of three column boxes of 5, 3 and 2 f32 (20, 12 and 8 bytes), 4 rows each.
            const ReadContext::ReadScope read(ctx);
            for (const Ranges& box : {Ranges{{0, 4}, {0, 5}}, Ranges{{0, 4}, {5, 8}}, Ranges{{0, 4}, {8, 10}}}) {
                Result<StridedBuf> got = f.rows.read_data(box, ctx, nullptr);
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(floats_of(*got, 4, box[1].len()), expected_rows(4, box[1].start, box[1].end));
            }
        }
        // Each box alone is one read: kept when it fits in what is left of the budget, else read in every row.
        const int want = budget == 0 ? 12 : budget == 8 ? 4 + 4 + 1 : budget == 20 ? 1 + 4 + 4 : 3;
        EXPECT_EQ(f.stats->reads, want);
        EXPECT_EQ(ctx.memo().bytes(), 0u);
        EXPECT_EQ(ctx.memo().budget(), budget);
    }
}

TEST(ReadMemo, TheRootOfAReadIsNotKept) {
    RowsFixture f;
    ReadContext ctx = make_ctx();
    const Ranges box{{3, 8}};
    for (int read = 1; read <= 2; ++read) {
        ASSERT_TRUE(f.costly.read_data(box, ctx, nullptr).has_value());
        EXPECT_EQ(f.stats->reads, read);
    }
    // Its boxes never repeat within the read, so no copy of them was made.
    EXPECT_FALSE(ctx.has_memo());
}

// A costly node (a reduction) plans its own reads of its inputs, into the caller's destination: a read-out takes it in
// regions of at least 64 KiB, not of its 16-byte read size, each of which would pay for a plan and a walk.
TEST(ReadOut, ACostlyNodeIsReadInRegionsOfAtLeast64KiB) {
    constexpr std::uint64_t n = 100000;
    std::shared_ptr<CostlyNode::Stats> stats = std::make_shared<CostlyNode::Stats>();
    ArrayStorageAny costly = ArrayStorageAny::create(CostlyNode(n, stats));
    ReadContext ctx = make_ctx();
    std::vector<float> dest(n, -1.0f);
    StridedBuf out = StridedBuf::writable(dest.data(), dest.size() * 4, Strides{4});
    ASSERT_TRUE(qel::array::to_ndarray_buf_slow_dyn(costly, Ranges{{0, n}}, ctx, &out).has_value());
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(dest[i], static_cast<float>(i)) << i;
    // 400,000 bytes in regions of 64 KiB.
    EXPECT_EQ(stats->reads, 7);
}

TEST(ReadMemo, HitsCheckTheDestinationAndWriteIntoIt) {
    RowsFixture f;
    ReadContext ctx = make_ctx();
    const Range columns[1] = {{1, 4}};
    // A read scope across the reads stands for a node's read that asks for the box several times.
    const ReadContext::ReadScope scope(ctx);
    const ReadContext::NodeRead parent(ctx);
    ASSERT_TRUE(f.costly.read_data(columns, ctx, nullptr).has_value());
    ASSERT_EQ(ctx.memo().size(), 1u);

    std::vector<float> two_d(4);
    StridedBuf wrong = StridedBuf::writable(two_d.data(), 16, Strides{8, 4});
    Result<StridedBuf> refused = f.costly.read_data(columns, ctx, &wrong);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "out buffer has 2 strides but array has 1 dimensions");
    const Range outside[1] = {{1, 11}};
    EXPECT_FALSE(f.costly.read_data(outside, ctx, nullptr).has_value());

    std::vector<float> dest(6, -1.0f);
    StridedBuf out = StridedBuf::writable(dest.data(), dest.size() * 4, Strides{8});
    Result<StridedBuf> got = f.costly.read_data(columns, ctx, &out);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data().data(), reinterpret_cast<const std::uint8_t*>(dest.data()));
    EXPECT_EQ(dest, (std::vector<float>{1, -1, 2, -1, 3, -1}));
    // The out-of-range box was refused by the node itself; only the first read computed.
    EXPECT_EQ(f.stats->reads, 1);
}

TEST(ReadMemo, AFailedReadIsNotKeptAndTheErrorPassesThrough) {
    RowsFixture f;
    f.stats->fail_at_read = 2;
    ReadContext ctx = make_ctx();
    ctx.memo().set_budget(0);
    Result<StridedBuf> failed = f.rows.read_data(Ranges{{0, 3}, {0, 4}}, ctx, nullptr);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "IO error: injected");

    ctx.memo().set_budget(qel::storage::memo::DEFAULT_BUDGET);
    f.stats->reads = 0;
    f.stats->fail_at_read = 1;
    ASSERT_FALSE(f.rows.read_data(Ranges{{0, 3}, {0, 4}}, ctx, nullptr).has_value());
    Result<StridedBuf> again = f.rows.read_data(Ranges{{0, 3}, {0, 4}}, ctx, nullptr);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(floats_of(*again, 3, 4), expected_rows(3, 0, 4));
    EXPECT_EQ(f.stats->reads, 2);
}

// A real reduction under a broadcast, read region by region: every element of the reduction's input is read once
// per read, and the result has the bits of the read that keeps nothing.
TEST(ReadMemo, ABroadcastReductionReadsItsInputOncePerRead) {
    constexpr std::uint64_t R = 48, C = 40;
    std::vector<float> values(R * C);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>((i * 7919) % 1000) * 0.37f - 150.0f;
    std::vector<float> results[2];
    int element_reads[2] = {0, 0};
    for (int kept = 0; kept < 2; ++kept) {
        auto stats = std::make_shared<SourceStats>();
        auto sum = qel_test::reduction::Sum<qel::ops::Typed<float>>::create(
            typed(Source<float>({R, C}, values, tiled({8, 8}), stats)), std::vector<std::size_t>{0});
        ASSERT_TRUE(sum.has_value());
        auto lifted = InsertDim::create(ArrayStorageAny::create(std::move(*sum)), std::size_t{0});
        ASSERT_TRUE(lifted.has_value());
        const std::uint64_t shape[2] = {R, C};
        auto stretched = Broadcast<InsertDim>::create(std::move(*lifted), shape);
        ASSERT_TRUE(stretched.has_value());
        ArrayStorageAny root = ArrayStorageAny::create(std::move(*stretched));

        ReadContext ctx = make_ctx();
        if (kept == 0) ctx.memo().set_budget(0);
        results[kept].assign(R * C, 0.0f);
        StridedBuf out = StridedBuf::writable(results[kept].data(), R * C * 4, Strides{C * 4, 4});
        ASSERT_TRUE(qel::array::to_ndarray_buf_slow_dyn(root, Ranges{{0, R}, {0, C}}, ctx, &out).has_value());
        for (const std::vector<Range>& request : stats->requests) {
            element_reads[kept] += static_cast<int>(request[0].len() * request[1].len());
        }
    }
    EXPECT_EQ(element_reads[1], static_cast<int>(R * C));
    // Without the memo every region computes its statistics again (the test reads more than one region).
    EXPECT_GT(element_reads[0], element_reads[1]);
    EXPECT_EQ(std::memcmp(results[0].data(), results[1].data(), R * C * 4), 0);
}

}  // namespace
