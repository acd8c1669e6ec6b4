// The element-wise engine: operands, the destination layout, staging, line evaluation and the driver,
// the typed entry and its inner-loop variants, driven by the test kernels (copy, add and a few more).
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <optional>

#include "qel/src/storage/core_trait.hpp"
#include "qel/src/storage/elementwise_pipeline.hpp"
#include "qel/src/storage/read_context.hpp"
#include "qel/src/util/nd_copy.hpp"
#include "tests/cpp/storage/engine_kernels.hpp"
#include "tests/cpp/storage/engine_support.hpp"
#include "tests/cpp/storage/test_node.hpp"
#include "tests/cpp/support/context.hpp"
#include "tests/cpp/support/names.hpp"

namespace {

using namespace qel_test;
using namespace qel_test::engine;
using qel::util::buf_pool::BufferPool;
using qel::util::nd_copy::NdCopier;
using qel::util::nd_copy::u32x2;
using qel::util::nd_copy::u64x2;
using qel_test::panic_message;

// Makes a dtype without fields, for tests that look at nothing but size and alignment. The result
// of `from_u64` is dereferenced directly, so pass an alignment it accepts; the callers here use 1,
// 2, 4, 16 and 128.
Dtype struct_dtype(std::uint16_t itemsize, std::uint16_t alignment) {
    return Dtype::from_static_fields({}, qel::dtype::StructLayout::Aligned, {}, itemsize,
                                     *qel::Alignment::from_u64(alignment));
}

// An operand that only carries strides (for the layout choice, which reads nothing else).
Operand strides_only(std::vector<std::ptrdiff_t> strides) {
    // Static because the returned operand points at it after the function has ended.
    static const std::uint8_t dummy = 0;
    return Operand::new_input(StridedBuf::read_only(&dummy, 1, Strides(std::span<const std::ptrdiff_t>(strides))),
                              dtype_of<std::uint8_t>());
}

// ---------------------------------------------------------------------------------------------------
// Operands and pipelines

TEST(EngineOperand, OutputOverAPooledDestination) {
    BufferPool pool;
    const Dtype& u32 = dtype_of<std::uint32_t>();
    struct Row {
        std::size_t offset;
        bool stops;
    };
    // The offsets probe the end of a 100-byte buffer: 0 and 100 are accepted, 101 stops.
    for (Row row : {Row{0, false}, Row{100, false}, Row{101, true}}) {
        qel::util::buf_pool::PoolBuf lent = pool.get(100, u32.alignment());
        // The address is taken before the buffer is moved into `dest`, as `lent` no longer holds
        // it afterwards.
        std::uint8_t* data = lent.data();
        StridedBuf dest = StridedBuf::owned(row.offset, std::move(lent), Strides{8, 4});
        if (row.stops) {
            // The stop comes from slicing the buffer at its offset, before an operand exists. The
            // buffer stays with `dest` and goes back to the pool when this round ends.
            EXPECT_EQ(panic_message([&] { Operand::new_output(dest, u32); }),
                      "range start index 101 out of range for slice of length 100");
            continue;
        }
        const Operand out = Operand::new_output(dest, u32);
        // An offset equal to the capacity gives the address just past the end.
        EXPECT_EQ(out.data_start(), data + row.offset);
        EXPECT_EQ(strides_of(dest), std::vector<std::ptrdiff_t>(out.strides().begin(), out.strides().end()));
        EXPECT_EQ(out.strides().data(), dest.strides().data());  // borrowed, not copied
        EXPECT_EQ(out.cursor_ptr(), nullptr);
        EXPECT_EQ(out.cursor_stride(), 0);
        EXPECT_EQ(&out.dtype(), &u32);
    }
    // All three buffers are back, the one whose operand could not be made included.
    EXPECT_EQ(pool.lent_count(), 0u);
}

TEST(EngineOperand, OutputOverViews) {
    std::vector<std::uint8_t> mem(64);
    // The view starts 3 bytes into the 64, which leaves 61. No element is read or written here, so
    // it does not matter that the address is not aligned for a float or that one stride is
    // negative.
    StridedBuf view = StridedBuf::writable(mem.data() + 3, 61, Strides{-4, 12, 0});
    const Operand out = Operand::new_output(view, dtype_of<float>());
    EXPECT_TRUE(std::holds_alternative<Operand::BorrowedView>(out.view()));
    EXPECT_EQ(out.data_start(), mem.data() + 3);
    EXPECT_EQ(std::vector<std::ptrdiff_t>(out.strides().begin(), out.strides().end()),
              (std::vector<std::ptrdiff_t>{-4, 12, 0}));

    StridedBuf read_only = StridedBuf::read_only(mem.data(), 64, Strides{4});
    // An output must be writable, so the request for mutable data stops on a read-only view.
    EXPECT_EQ(panic_message([&] { Operand::new_output(read_only, dtype_of<float>()); }),
              "data_mut on a read-only StridedBuf view");
}

TEST(EnginePipeline, LeavesInPipelineOrder) {
    StridedArray<std::int32_t> a({4}, {1}), b({4}, {1});
    const SubKernel sub;
    const SubPipeline p{{a.operand()}, {b.operand()}, sub};
    static_assert(SubPipeline::LEAF_COUNT == 2);
    const auto leaves = p.leaves();
    // `leaves` gives pointers to the operands inside the pipeline, a before b. They are good as
    // long as the pipeline stays where it is, and the driver's cursors for the inputs follow the
    // same order.
    EXPECT_EQ(leaves[0], &p.a.operand);
    EXPECT_EQ(leaves[1], &p.b.operand);

    // The nested pipeline has one leaf, its inner pipeline's, and runs on the two-operand driver.
    StridedArray<float> x({4}, {1});
    const SquareKernel square;
    const ScaleKernel scale{2.0f};
    const SquareScalePipeline nested{{{x.operand()}, square}, scale};
    static_assert(SquareScalePipeline::LEAF_COUNT == 1);
    // The outer pipeline's `a` is the inner pipeline, and that one's `a` is the leaf, so the leaf
    // sits two levels down.
    EXPECT_EQ(nested.leaves()[0], &nested.a.a.operand);

    static_assert(std::is_same_v<LessPipeline::Output, qel::Bool>);
    static_assert(std::is_same_v<WidenScalePipeline::Output, double>);
    // The width is taken over the inputs and not the output: u8 with f64 gives 8, and two i16 give
    // 2 although the result is a one-byte bool.
    static_assert(WidenScalePipeline::LEAF_WIDEST_BYTES == 8 && LessPipeline::LEAF_WIDEST_BYTES == 2);
    static_assert(ep::ElementwisePipelineImpl<AddPipeline<qel::c64>, qel::c64>);
    static_assert(ep::ElementwisePipelineImpl<SquareScalePipeline, float>);
    // The concept ties a pipeline to its output element type: SubPipeline yields i32, so it is no
    // pipeline of floats.
    static_assert(!ep::ElementwisePipelineImpl<SubPipeline, float>);
}

// ---------------------------------------------------------------------------------------------------
// Output destination and layout

struct LayoutRow {
    const char* name;
    Shape extents;
    // Together with the extents this gives the size that decides between a row-major layout and
    // one that follows the inputs.
    std::uint16_t itemsize;
    // Byte strides, one list per input and one entry per dimension; 0 means that the input repeats
    // along that dimension.
    std::vector<std::vector<std::ptrdiff_t>> inputs;
    // The expected output strides in bytes. A dimension along which no input moves gets 0, unless
    // its extent is below 2.
    std::vector<std::ptrdiff_t> strides;
    // The expected length of the destination, counting just the dimensions that are materialized.
    std::size_t bytes;
};

// The 4096-byte limit is measured on the whole region, repeated dimensions included: 8 * 8 * 8 * 8
// * 4 = 16384 bytes follows the input although 2048 bytes are lent. Above the limit the dimension
// with the smallest input stride goes innermost: for extents {64, 32} and input {4, 256}, dim 0
// gets 4 and dim 1 gets 64 * 4 = 256. Inputs that disagree fall back to row-major, {128, 4}.
// Negative input strides still give positive output strides.
const LayoutRow LAYOUT_ROWS[] = {
    {"at most 4096 bytes is row-major", {3, 4}, 4, {{4, 12}}, {16, 4}, 48},
    {"larger follows the input", {64, 32}, 4, {{4, 256}}, {4, 256}, 8192},
    {"inputs disagree", {64, 32}, 4, {{4, 256}, {128, 4}}, {128, 4}, 8192},
    {"exactly 4096 bytes", {16, 16, 16}, 1, {{1, 16, 256}}, {256, 16, 1}, 4096},
    {"4352 bytes", {16, 16, 17}, 1, {{1, 16, 256}}, {1, 16, 256}, 4352},
    {"broadcast dim", {64, 32}, 4, {{0, 4}}, {0, 4}, 128},
    {"every dim broadcast", {64, 32}, 8, {{0, 0}}, {0, 0}, 8},
    {"a repeated input's order is the identity", {5000, 3}, 4, {{4, 20000}, {0, 0}}, {12, 4}, 60000},
    {"both orders the identity", {5000, 3}, 4, {{0, 4}, {0, 0}}, {0, 4}, 12},
    {"extent 1 sorts outermost", {64, 1, 32}, 4, {{4, 0, 256}}, {4, 8192, 256}, 8192},
    {"four dims, one broadcast", {8, 8, 8, 8}, 4, {{4, 32, 0, 2048}}, {4, 32, 0, 256}, 2048},
    {"negative outer stride", {64, 32}, 4, {{-128, 4}}, {128, 4}, 8192},
    {"negative inner stride", {64, 32}, 4, {{4, -256}}, {4, 256}, 8192},
    {"equal strides keep index order", {64, 32}, 4, {{4, 4}}, {128, 4}, 8192},
    {"stride -1 ties with the largest key", {128, 64}, 1, {{-1, 128}}, {64, 1}, 8192},
    {"stride 1 sorts inward", {128, 64}, 1, {{1, 128}}, {1, 128}, 8192},
    {"an empty dim", {3, 0, 5000}, 4, {{4, 12, 0}}, {0, 4, 0}, 0},
    {"zero dims", {}, 4, {{}}, {}, 4},
    {"one dim", {10000}, 2, {{-2}}, {2}, 20000},
};

// Runs each row twice: through the layout choice alone, then through the function that also takes
// the destination from the pool. Both must give the same strides.
TEST(EngineOutputLayout, Table) {
    for (const LayoutRow& row : LAYOUT_ROWS) {
        SCOPED_TRACE(row.name);
        std::vector<Operand> inputs;
        for (const auto& s : row.inputs) inputs.push_back(strides_only(s));
        // Pointers are collected once `inputs` is complete, since a vector that grows moves its
        // elements and would leave earlier pointers dangling.
        std::vector<const Operand*> refs;
        for (const Operand& op : inputs) refs.push_back(&op);

        const ep::OutputLayout layout = ep::pick_output_layout(refs, row.extents, row.itemsize);
        EXPECT_EQ(std::vector<std::ptrdiff_t>(layout.strides.begin(), layout.strides.end()), row.strides);
        ASSERT_EQ(layout.materialized.len(), row.extents.size());
        for (std::size_t d = 0; d < row.extents.size(); ++d) {
            bool moves = false;
            for (const auto& s : row.inputs) moves |= s[d] != 0;
            // A dimension is materialized when some input moves along it or when its extent is 0
            // or 1. For extents {64, 32} and the input {0, 4} that gives false, true.
            EXPECT_EQ(layout.materialized[d], moves || row.extents[d] < 2) << "dim " << d;
        }

        // The destination is exactly as long as its materialized elements.
        BufferPool pool;
        // Alignment 1 is enough, as nothing is written to the destination.
        const Dtype dtype = struct_dtype(row.itemsize, 1);
        StridedBuf dest = ep::materialize_pipeline_out_buf(ranges_of(row.extents), refs, dtype, pool, nullptr);
        EXPECT_EQ(strides_of(dest), row.strides);
        // The pool is new for each row, so the capacity cannot come from a larger buffer handed
        // out again. It is 0 for the empty dimension and one element for zero dimensions.
        EXPECT_EQ(std::get<StridedBuf::Owned>(dest.variant()).buf.capacity(), row.bytes);
        EXPECT_EQ(std::get<StridedBuf::Owned>(dest.variant()).offset, 0u);
    }
}

TEST(EngineOutputLayout, StartPositionsDoNotMatter) {
    const Operand in = strides_only({4, 12});
    const Operand* refs[] = {&in};
    BufferPool pool;
    // The extents are 13 - 10 = 3 and 104 - 100 = 4, as in the region that starts at 0, so layout
    // and size must be the same.
    const std::vector<Range> moved = {{10, 13}, {100, 104}};
    StridedBuf a = ep::materialize_pipeline_out_buf(moved, refs, dtype_of<float>(), pool, nullptr);
    StridedBuf b = ep::materialize_pipeline_out_buf(ranges_of({3, 4}), refs, dtype_of<float>(), pool, nullptr);
    EXPECT_EQ(strides_of(a), strides_of(b));
    // 3 * 4 elements of 4 bytes.
    EXPECT_EQ(std::get<StridedBuf::Owned>(a.variant()).buf.capacity(), 48u);
}

// Goes through the three kinds of destination a caller can pass: a writable view, a pooled buffer
// and a read-only view. The layout choice is skipped for them, since the caller's strides are
// binding.
TEST(EngineOutputLayout, CallerDestinations) {
    BufferPool pool;
    const Operand in = strides_only({4, 12});
    const Operand* refs[] = {&in};
    const std::vector<Range> region = ranges_of({3, 4});

    // A writable view comes back as is, with its own strides, and takes nothing from the pool.
    std::vector<std::uint8_t> mem(200);
    // The view starts 4 bytes into 200, which leaves 196. Its strides {4, 48} differ from the {16,
    // 4} that a region this small would be given, so a layout chosen anew would show.
    StridedBuf view = StridedBuf::writable(mem.data() + 4, 196, Strides{4, 48});
    StridedBuf got = ep::materialize_pipeline_out_buf(region, refs, dtype_of<float>(), pool, &view);
    EXPECT_EQ(got.data().data(), mem.data() + 4);
    EXPECT_EQ(got.data().size(), 196u);
    EXPECT_EQ(strides_of(got), (std::vector<std::ptrdiff_t>{4, 48}));
    // Neither a loan nor a returned buffer: the pool was not asked.
    EXPECT_TRUE(pool.shared_list().empty() && pool.lent_count() == 0);

    // A pooled caller buffer becomes a view starting at its offset.
    qel::util::buf_pool::PoolBuf lent = pool.get(100, dtype_of<float>().alignment());
    // Saved before the move below, to compare with the start of the view.
    std::uint8_t* data = lent.data();
    StridedBuf pooled = StridedBuf::owned(8, std::move(lent), Strides{16, 4});
    // The result borrows from `pooled`, which keeps the loan, so `pooled` has to outlive it.
    StridedBuf as_view = ep::materialize_pipeline_out_buf(region, refs, dtype_of<float>(), pool, &pooled);
    EXPECT_FALSE(as_view.is_owned());
    EXPECT_EQ(as_view.data().data(), data + 8);
    // The capacity of 100 less the offset of 8.
    EXPECT_EQ(as_view.data().size(), 92u);

    StridedBuf read_only = StridedBuf::read_only(mem.data(), 200, Strides{16, 4});
    auto into_read_only = [&] { ep::materialize_pipeline_out_buf(region, refs, dtype_of<float>(), pool, &read_only); };
    EXPECT_EQ(panic_message(into_read_only), "data_mut on a read-only StridedBuf view");
}

TEST(EngineOutputLayout, NineRangesStop) {
    BufferPool pool;
    const std::vector<Range> nine(9, Range{0, 1});
    std::vector<std::uint8_t> mem(8);
    StridedBuf view = StridedBuf::writable(mem.data(), 8, Strides{});
    // The limit on dimensions is checked ahead of the branch on the caller's destination, so nine
    // ranges stop with and without one.
    for (StridedBuf* out : {static_cast<StridedBuf*>(nullptr), &view}) {
        EXPECT_EQ(panic_message([&] { ep::materialize_pipeline_out_buf(nine, {}, dtype_of<float>(), pool, out); }),
                  "assertion failed: ndim <= NDIM_MAX");
    }
}

// A byte length that wraps the machine word would lend a buffer too small for the region: it stops instead.
TEST(EngineOutputLayout, ByteLengthOverflowStops) {
    const Operand in = strides_only({4, 4});
    const Operand* refs[] = {&in};
    BufferPool pool;
    // Two extents of 2^33 make 2^66 elements, or 2^68 bytes. In 64 bits that wraps to 0, which a
    // plain product would take for an empty region.
    const std::vector<Range> huge = {{0, std::uint64_t{1} << 33}, {0, std::uint64_t{1} << 33}};
    EXPECT_EQ(panic_message([&] { ep::materialize_pipeline_out_buf(huge, refs, dtype_of<float>(), pool, nullptr); }),
              "capacity overflow");
    // The stop comes before the pool lends anything.
    EXPECT_EQ(pool.lent_count(), 0u);
}

TEST(EngineOutputLayout, InputWithTooFewStridesStops) {
    const Operand in = strides_only({4});
    const Operand* refs[] = {&in};
    // Two extents against an input with one stride: the lookup for dim 1 must stop and not read
    // past the list.
    const std::size_t extents[] = {2, 3};
    EXPECT_EQ(panic_message([&] { ep::pick_output_layout(refs, extents, 4); }),
              "index out of bounds: the len is 1 but the index is 1");
}

// ---------------------------------------------------------------------------------------------------
// Staging

struct StagingRow {
    std::vector<std::ptrdiff_t> strides;  // output first, itemsize 4: 4 is contiguous
    // Elements in a line. It matters to the rule for repeated inputs, which starts at 64, and not
    // to the rule for many contiguous inputs.
    std::size_t line_len;
    // The expected flags, with the output first like the strides. The output's own flag is false
    // in all rows, since inputs alone are staged.
    std::vector<bool> staged;
};

// Two rules are exercised. The first stages stride-0 inputs when the output is contiguous, the
// line has at least 64 elements and the remaining inputs are contiguous: {4, 0, 8} stages nothing,
// as the input with stride 8 would still keep the loop strided. The second stages whatever is not
// contiguous once enough inputs are, for any length or output: 4 contiguous of 9 inputs is enough,
// 4 of 10 is not, and neither is 3 of 5 or 3 of 8.
TEST(EngineStaging, Decision) {
    const StagingRow rows[] = {
        {{4, 0}, 64, {false, true}},
        {{4, 0}, 63, {false, false}},
        {{8, 0}, 1000, {false, false}},  // output not contiguous
        {{4, 4}, 1000, {false, false}},
        {{4, 0, 4}, 100, {false, true, false}},
        {{4, 0, 0}, 100, {false, true, true}},
        {{4, 0, 8}, 100, {false, false, false}},
        {{4, 0, -4}, 100, {false, false, false}},
        {{4, 4, 4, 4, 4, 8}, 1, {false, false, false, false, false, true}},  // many contiguous inputs
        {{8, 4, 4, 4, 4, 8}, 1, {false, false, false, false, false, true}},  // whatever the output
        {{4, 4, 4, 4, 4}, 1000, {false, false, false, false, false}},
        {{4, 4, 4, 4, 4, 8, 0}, 100, {false, false, false, false, false, true, true}},  // both rules
        {{4, 4, 4, 4, 4, 8, 0}, 10, {false, false, false, false, false, true, true}},   // the first alone
        {{4, 4, 4, 4, 8, 0}, 100, {false, false, false, false, false, false}},          // 3 contiguous: neither
        {{4, 4, 4, 4, 4, 8, 8, 8, 8, 8}, 1, {false, false, false, false, false, true, true, true, true, true}},
        {{4, 4, 4, 4, 4, 8, 8, 8, 8, 8, 8}, 1, std::vector<bool>(11, false)},  // 4 of 10 inputs: too few
        {{4, 4, 4, 4, 8, 8, 8, 8, 8}, 100, std::vector<bool>(9, false)},       // 3 of 8
    };
    for (const StagingRow& row : rows) {
        const std::size_t n = row.strides.size();
        // Plain bool arrays, because `std::vector<bool>` packs its bits and cannot be seen through
        // a span of bool.
        std::unique_ptr<bool[]> need(new bool[n]);
        std::unique_ptr<bool[]> contiguous(new bool[n]);
        for (std::size_t i = 0; i < n; ++i) {
            need[i] = false;
            contiguous[i] = row.strides[i] == 4;
        }
        // The flags are passed in as false and set for the operands that should be staged.
        ep::compute_need_staging(std::span<bool>(need.get(), n), row.strides,
                                 std::span<const bool>(contiguous.get(), n), row.line_len);
        EXPECT_EQ(std::vector<bool>(need.get(), need.get() + n), row.staged)
            << fmt::format("strides [{}], L = {}", fmt::join(row.strides, ", "), row.line_len);
    }
}

TEST(EngineStaging, DecisionWithShortListsStops) {
    bool need[2] = {};
    const std::ptrdiff_t strides[] = {4, 0};
    // One entry for two operands, so the lookup for the input at index 1 stops. With the empty
    // list below it is already the output's entry that is missing.
    const bool contiguous[] = {true};
    EXPECT_EQ(panic_message([&] { ep::compute_need_staging(need, strides, contiguous, 100); }),
              "index out of bounds: the len is 1 but the index is 1");
    EXPECT_EQ(panic_message([&] { ep::compute_need_staging(need, strides, {}, 100); }),
              "index out of bounds: the len is 0 but the index is 0");
}

TEST(EngineStaging, BufferAndCopyKernelByItemsizeAndAlignment) {
    struct Row {
        Dtype dtype;
        // The copy function that Staging should pick for this dtype.
        qel::util::nd_copy::NdCopyFn copy;
    };
    // Size and alignment must both fit for a typed copy. A struct of 8 bytes with alignment 2 goes
    // to the untyped copy, while double, also 8 bytes, is copied as u64. An alignment larger than
    // usual, such as 4 bytes at 128, is untyped too.
    const Row rows[] = {
        {dtype_of<std::uint8_t>(), NdCopier::scalar_fn<std::uint8_t>},
        {dtype_of<qel::f16>(), NdCopier::scalar_fn<std::uint16_t>},
        {dtype_of<float>(), NdCopier::scalar_fn<std::uint32_t>},
        {dtype_of<qel::c32>(), NdCopier::scalar_fn<u32x2>},
        {dtype_of<double>(), NdCopier::scalar_fn<std::uint64_t>},
        {dtype_of<qel::c64>(), NdCopier::scalar_fn<u64x2>},
        {struct_dtype(3, 1), NdCopier::copy_untyped},
        {struct_dtype(12, 4), NdCopier::copy_untyped},
        {struct_dtype(8, 2), NdCopier::copy_untyped},
        {struct_dtype(16, 16), NdCopier::copy_untyped},
        {struct_dtype(4, 128), NdCopier::copy_untyped},
    };
    BufferPool pool;
    for (const Row& row : rows) {
        const ep::Staging s(pool, row.dtype, 100);
        SCOPED_TRACE(row.dtype.debug());
        EXPECT_EQ(s.copy_fn(), row.copy);
        // A lower bound and not an equality, because the pool is shared by the rows and may hand
        // out a larger buffer it already has.
        EXPECT_GE(s.buf().capacity(), 100u * row.dtype.itemsize());
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(s.buf().data()) % row.dtype.alignment().get(), 0u);
        // A new Staging remembers no run, so its first `stage` call has to fill the buffer.
        EXPECT_FALSE(s.last_staged().has_value());
    }
    // Each Staging gave its buffer back when its round of the loop ended.
    EXPECT_EQ(pool.lent_count(), 0u);
}

// Shows when a staged run is filled anew and when it is reused. The source is changed between
// calls, so a stale value in the buffer proves reuse and a fresh one proves a new copy.
TEST(EngineStaging, FillCopyAndReuse) {
    BufferPool pool;
    const Dtype& u32 = dtype_of<std::uint32_t>();
    // The buffer holds 100 elements, and no run below is longer than that.
    ep::Staging s(pool, u32, 100);
    std::vector<std::uint32_t> src(300);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint32_t>(i);
    auto p = [&](std::size_t i) { return reinterpret_cast<const std::uint8_t*>(src.data() + i); };
    // Copies the first n elements out of the staging buffer, so later calls to `stage` cannot
    // change what is compared.
    auto staged = [&](std::size_t n) {
        std::vector<std::uint32_t> v(n);
        std::memcpy(v.data(), s.buf().data(), n * 4);
        return v;
    };
    // The length remembered for a repeated element. The whole buffer is filled with it, so the run
    // serves any line that fits.
    constexpr std::size_t ANY = std::numeric_limits<std::size_t>::max();

    // A broadcast source: filled once, then reused for any length while the element is the same.
    s.stage(p(7), 100, 0, u32);
    EXPECT_EQ(staged(100), std::vector<std::uint32_t>(100, 7));
    EXPECT_EQ(s.last_staged(), (ep::StagedRun{p(7), ANY, 0}));
    src[7] = 70;
    // Same address and stride 0, so nothing is copied: the buffer still shows 7 although the
    // source now holds 70. The full 100 elements are intact after a request for 60.
    s.stage(p(7), 60, 0, u32);
    EXPECT_EQ(staged(100), std::vector<std::uint32_t>(100, 7));
    // Another element means another address, which forces a fill.
    s.stage(p(8), 100, 0, u32);
    EXPECT_EQ(staged(100), std::vector<std::uint32_t>(100, 8));

    // A strided source: reused only from the same address with the same stride, and not for longer runs.
    s.stage(p(10), 50, 8, u32);
    std::vector<std::uint32_t> every_other(50);
    for (std::size_t i = 0; i < 50; ++i) every_other[i] = src[10 + 2 * i];
    EXPECT_EQ(staged(50), every_other);
    EXPECT_EQ(s.last_staged(), (ep::StagedRun{p(10), 50, 8}));
    // Element 12 is the second of the staged run, so staged(2)[1] tells an old copy from a new
    // one.
    src[12] = 1200;
    s.stage(p(10), 50, 8, u32);
    EXPECT_EQ(staged(2)[1], 12u);
    // The remembered run covers 50 elements and 51 are asked for, so it is copied again and the
    // changed value appears.
    s.stage(p(10), 51, 8, u32);
    EXPECT_EQ(staged(2)[1], 1200u);
    // A negative stride walks back from element 200 to 101, and the staged copy is contiguous in
    // that reading order.
    s.stage(p(200), 100, -4, u32);
    EXPECT_EQ(staged(3), (std::vector<std::uint32_t>{200, 199, 198}));

    // The null check comes before the comparison with the remembered run can matter.
    EXPECT_EQ(panic_message([&] { s.stage(nullptr, 1, 0, u32); }), "assertion failed: !src.is_null()");
}

// ---------------------------------------------------------------------------------------------------
// Line evaluation and the driver, observed through a recording dispatcher

template <std::size_t N>
std::vector<Chunk> record(const std::array<const Operand*, N>& operands, const std::vector<Range>& ranges,
                          BufferPool& pool, std::function<void(const Chunk&)> on_chunk = {}) {
    // Runs the real driver with a dispatcher that computes nothing and notes what it is given for
    // each chunk. Operand 0 is the output, so the inputs whose cursors are recorded start at index
    // 1. `on_chunk` runs during the evaluation, while staged cursors still point at lent buffers;
    // after the return those addresses are good for comparison alone.
    RecordingDispatcher rec{{operands.begin() + 1, operands.end()}, {}, std::move(on_chunk)};
    ep::to_buf_type_erased<N>(operands, ranges, pool, ep::Dispatcher::of(rec));
    return rec.chunks;
}

std::uint8_t* address_of(const StridedArray<std::uint32_t>& a, const Shape& idx) {
    // The cast drops const to match the type of the recorded addresses; nothing is written through
    // the result.
    return reinterpret_cast<std::uint8_t*>(const_cast<std::uint32_t*>(&a.at(idx)));
}

// A line is cut into chunks of at most 8192 elements, and the last takes the rest: 20000 gives
// 8192, 8192 and 20000 - 16384 = 3616.
TEST(EngineDriver, ChunksOfALine) {
    struct Row {
        std::size_t len;
        std::vector<std::size_t> chunks;
    };
    const Row rows[] = {{1, {1}},          {100, {100}},          {8192, {8192}},
                        {8193, {8192, 1}}, {16384, {8192, 8192}}, {20000, {8192, 8192, 3616}}};
    for (const Row& row : rows) {
        StridedArray<std::uint32_t> out({row.len}, {1}), in({row.len}, {1});
        StridedBuf dest = out.writable();
        const Operand o = Operand::new_output(dest, dtype_of<std::uint32_t>());
        const Operand i = in.operand();
        BufferPool pool;
        const auto chunks = record<2>({&o, &i}, ranges_of({row.len}), pool);
        ASSERT_EQ(chunks.size(), row.chunks.size()) << row.len;
        std::size_t start = 0;
        for (std::size_t k = 0; k < chunks.size(); ++k) {
            const Chunk& c = chunks[k];
            EXPECT_EQ(c.len, row.chunks[k]);
            EXPECT_EQ(c.out, address_of(out, {start}));
            // With a contiguous output the span is simply length times 4 bytes.
            EXPECT_EQ(c.span, c.len * 4);
            EXPECT_EQ(c.out_stride, 4u);
            EXPECT_EQ(c.cursors[0], address_of(in, {start}));
            EXPECT_EQ(c.cursor_strides[0], 4);
            EXPECT_EQ(c.flags, (InnerLoopFlags{true, true}));
            // The next chunk must begin exactly where this one ended, in the output and in the
            // input.
            start += c.len;
        }
        EXPECT_TRUE(pool.shared_list().empty());  // nothing staged
    }
}

TEST(EngineDriver, StridedOutputAndReversedInput) {
    // A caller buffer with stride 3 × itemsize, and an input read backwards; the second chunk has one
    // element, whose span is the itemsize alone.
    StridedArray<std::uint32_t> out({8193}, {3}), in({8193}, {-1});
    StridedBuf dest = out.writable();
    const Operand o = Operand::new_output(dest, dtype_of<std::uint32_t>());
    const Operand i = in.operand();
    BufferPool pool;
    const auto chunks = record<2>({&o, &i}, ranges_of({8193}), pool);
    ASSERT_EQ(chunks.size(), 2u);
    for (std::size_t k = 0; k < 2; ++k) {
        const Chunk& c = chunks[k];
        // The array's own indexing accounts for the strides, so for the reversed input the second
        // chunk's cursor lies at a lower address than the first one's.
        EXPECT_EQ(c.out, address_of(out, {k * 8192}));
        EXPECT_EQ(c.out_stride, 12u);
        // The span ends with the last element and not with the gap after it: for 8192 elements it
        // is 8191 * 12 + 4 = 98296 bytes.
        EXPECT_EQ(c.span, (c.len - 1) * 12 + 4);
        EXPECT_EQ(c.cursors[0], address_of(in, {k * 8192}));
        EXPECT_EQ(c.cursor_strides[0], -4);
        EXPECT_EQ(c.flags, (InnerLoopFlags{false, false}));
    }
    EXPECT_EQ(chunks[1].len, 1u);
    EXPECT_EQ(chunks[1].span, 4u);
}

TEST(EngineDriver, BroadcastInputIsStagedOnLongLinesIntoContiguousOutputs) {
    struct Row {
        const char* name;
        std::size_t len;
        ElemStrides out;
        bool staged;
    };
    // The first two rows sit on both sides of the 64-element threshold. The third is long enough
    // but its output has gaps, so staging would not make the loop contiguous.
    const Row rows[] = {
        {"64 elements", 64, {1}, true},
        {"63 elements", 63, {1}, false},
        {"strided output", 10000, {2}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StridedArray<std::uint32_t> out({row.len}, row.out), in({row.len}, {0});
        StridedBuf dest = out.writable();
        const Operand o = Operand::new_output(dest, dtype_of<std::uint32_t>());
        const Operand i = in.operand();
        BufferPool pool;
        const auto chunks = record<2>({&o, &i}, ranges_of({row.len}), pool);
        ASSERT_FALSE(chunks.empty());
        for (const Chunk& c : chunks) {
            // Without staging the cursor stays on the single source element in all chunks, as its
            // stride is 0; with staging it points into a pool buffer.
            EXPECT_EQ(c.cursors[0] != address_of(in, {0}), row.staged);
            EXPECT_EQ(c.cursor_strides[0], row.staged ? 4 : 0);
            // Staging is what turns a repeated input into a contiguous one for the inner loop.
            EXPECT_EQ(c.flags.inputs_contiguous, row.staged);
            EXPECT_EQ(c.flags.output_contiguous, row.out[0] == 1);
        }
        // The staging buffer went back to the pool.
        EXPECT_EQ(pool.shared_list().size(), row.staged ? 1u : 0u);
        EXPECT_EQ(pool.lent_count(), 0u);
    }
}

// Counts the fills of a staged input: every source element holds the same value, which goes up by one after
// each chunk, so a freshly filled run holds the current value and a reused one an older value.
struct FillCounter {
    // A reference to the memory the input operand reads, so that the values written after a chunk
    // are seen by the next fill.
    std::vector<std::uint32_t>& source;
    // The source must be filled with this value before the evaluation starts, otherwise the first
    // fill is counted as a reuse.
    std::uint32_t value = 1000;
    int fills = 0;
    int reuses = 0;

    void operator()(const Chunk& c) {
        const auto* run = reinterpret_cast<const std::uint32_t*>(c.cursors[0]);
        // A run copied after the last change holds the current value; one kept from an earlier
        // chunk holds a smaller one.
        if (run[0] == value) {
            ++fills;
        } else {
            ++reuses;
        }
        // The whole run is checked, because a fill that stopped short would leave older values at
        // its end.
        for (std::size_t i = 0; i < c.len; ++i) EXPECT_EQ(run[i], run[0]) << "element " << i;
        ++value;
        // This comes after the run has been judged. Changing the source earlier would make a fresh
        // fill look stale.
        std::fill(source.begin(), source.end(), value);
    }
};

TEST(EngineDriver, StagingFills) {
    struct Row {
        const char* name;
        Shape shape;
        ElemStrides out, in;
        // The expected number of chunks, and how many of them found a newly filled run.
        int chunks, fills;
    };
    // Reuse depends on the source address. The scalar has strides {0, 0}, so its 50 lines share
    // one fill; the column moves by one element per line and is filled 1000 times. The output
    // stride of 256 for rows of 200 keeps those lines from merging into one.
    const Row rows[] = {
        // The first chunk fills, the second (1808 elements) reuses the fill.
        {"one long line", {10000}, {1}, {0}, 2, 1},
        // One scalar over 50 lines: filled once for the whole evaluation.
        {"one scalar over many lines", {50, 200}, {256, 1}, {0, 0}, 50, 1},
        // A new element on every line.
        {"a column against rows", {1000, 100}, {100, 1}, {1, 0}, 1000, 1000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StridedArray<std::uint32_t> out(row.shape, row.out), in(row.shape, row.in);
        // Matches the starting value of the counter.
        std::fill(in.mem.begin(), in.mem.end(), 1000u);
        StridedBuf dest = out.writable();
        const Operand o = Operand::new_output(dest, dtype_of<std::uint32_t>());
        const Operand i = in.operand();
        BufferPool pool;
        FillCounter counter{in.mem};
        // Passed by reference: `std::function` would otherwise keep a copy, and the counts read
        // below would stay 0.
        const auto chunks = record<2>({&o, &i}, ranges_of(row.shape), pool, std::ref(counter));
        EXPECT_EQ(static_cast<int>(chunks.size()), row.chunks);
        EXPECT_EQ(counter.fills, row.fills);
        for (const Chunk& c : chunks) EXPECT_EQ(c.flags, (InnerLoopFlags{true, true}));
    }
}

TEST(EngineDriver, TwoInputsStagedSeparately) {
    struct Row {
        ElemStrides a, b;
        bool a_staged, b_staged;
    };
    // A repeated input is staged if the other input is contiguous or can be staged too. Beside a
    // stride of 2 or -1 nothing is staged, since the loop would remain strided.
    const Row rows[] = {
        {{1}, {0}, false, true},   {{0}, {0}, true, true},   {{0}, {2}, false, false},
        {{0}, {-1}, false, false}, {{1}, {1}, false, false},
    };
    for (const Row& row : rows) {
        StridedArray<std::uint32_t> out({300}, {1}), a({300}, row.a), b({300}, row.b);
        StridedBuf dest = out.writable();
        const Operand o = Operand::new_output(dest, dtype_of<std::uint32_t>());
        const Operand ia = a.operand(), ib = b.operand();
        BufferPool pool;
        const auto chunks = record<3>({&o, &ia, &ib}, ranges_of({300}), pool);
        ASSERT_EQ(chunks.size(), 1u);
        const Chunk& c = chunks[0];
        EXPECT_EQ(c.cursors[0] != address_of(a, {0}), row.a_staged);
        EXPECT_EQ(c.cursors[1] != address_of(b, {0}), row.b_staged);
        // Each staged input needs a buffer of its own, or the second fill would overwrite the
        // first.
        if (row.a_staged && row.b_staged) { EXPECT_NE(c.cursors[0], c.cursors[1]); }
        // The flag covers all inputs at once, so one strided input is enough to clear it.
        const bool contiguous = (row.a[0] == 1 || row.a_staged) && (row.b[0] == 1 || row.b_staged);
        EXPECT_EQ(c.flags, (InnerLoopFlags{contiguous, true}));
        // One returned buffer per staged input, which also shows that no spare one was taken.
        EXPECT_EQ(pool.shared_list().size(), std::size_t{row.a_staged} + std::size_t{row.b_staged});
    }
}

TEST(EngineDriver, ZeroDimensionalRegionIsOneElement) {
    StridedArray<std::uint32_t> out({}, {}), in({}, {});
    StridedBuf dest = out.writable();
    const Operand o = Operand::new_output(dest, dtype_of<std::uint32_t>());
    const Operand i = in.operand();
    BufferPool pool;
    // An empty list of ranges is a region of one element, unlike a list with a range of length 0,
    // which holds none.
    const auto chunks = record<2>({&o, &i}, {}, pool);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].len, 1u);
    EXPECT_EQ(chunks[0].span, 4u);
    EXPECT_EQ(chunks[0].out, address_of(out, {}));
    EXPECT_EQ(chunks[0].cursors[0], address_of(in, {}));
    // With no strides to look at, the single element counts as contiguous.
    EXPECT_EQ(chunks[0].flags, (InnerLoopFlags{true, true}));
}

TEST(EngineDriver, EmptyRegionsTouchNothing) {
    struct Row {
        std::vector<Range> ranges;
        ElemStrides out, in;
    };
    // The empty range sits in the middle, at the end beside stride 0, and alone with a start other
    // than 0. The middle row matters because dimensions where nothing moves are otherwise walked
    // once.
    const Row rows[] = {
        {{{0, 3}, {2, 2}, {0, 4}}, {16, 4, 1}, {0, 0, 0}},
        {{{0, 3}, {0, 0}}, {1, 0}, {1, 0}},  // empty although nothing moves along it
        {{{5, 5}}, {1}, {0}},
    };
    for (const Row& row : rows) {
        Shape shape;
        // Empty dimensions get extent 1 here, so the arrays have real memory in which a stray
        // write would show.
        for (const Range& r : row.ranges) shape.push_back(std::max<std::size_t>(r.len(), 1));
        StridedArray<std::uint32_t> out(shape, row.out), in(shape, row.in);
        // A marker for the whole output; the count at the end expects to find it in all elements.
        std::fill(out.mem.begin(), out.mem.end(), 0xabcdu);
        StridedBuf dest = out.writable();
        const Operand o = Operand::new_output(dest, dtype_of<std::uint32_t>());
        const Operand i = in.operand();
        BufferPool pool;
        EXPECT_TRUE(record<2>({&o, &i}, row.ranges, pool).empty());
        // No staging buffer was even borrowed, although the third row has a repeated input.
        EXPECT_TRUE(pool.shared_list().empty() && pool.aligned_lists().empty());
        EXPECT_EQ(std::count(out.mem.begin(), out.mem.end(), 0xabcdu), static_cast<long>(out.mem.size()));
    }
}

TEST(EngineDriver, DimensionWhereNothingMovesIsWalkedOnce) {
    // The output too has stride 0 along dim 0: each line is evaluated once, not five times.
    StridedArray<std::uint32_t> out({5, 10}, {0, 1}), in({5, 10}, {0, 1});
    StridedBuf dest = out.writable();
    const Operand o = Operand::new_output(dest, dtype_of<std::uint32_t>());
    const Operand i = in.operand();
    BufferPool pool;
    const auto chunks = record<2>({&o, &i}, ranges_of({5, 10}), pool);
    // Neither operand moves along dim 0, so its five positions are the same ten elements and one
    // pass is enough.
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].len, 10u);

    // Every extent 1: one element.
    StridedArray<std::uint32_t> out1({1, 1}, {7, 3}), in1({1, 1}, {1, 1});
    StridedBuf dest1 = out1.writable();
    const Operand o1 = Operand::new_output(dest1, dtype_of<std::uint32_t>());
    const Operand i1 = in1.operand();
    const auto one = record<2>({&o1, &i1}, ranges_of({1, 1}), pool);
    // With an extent of 1 the strides are not stepped, so 7 and 3 make no difference to the
    // result.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].len, 1u);
}

TEST(EngineDriver, MergedDimensionsGiveTheLines) {
    // k dims of extent 3; the input is padded (extent 4 in memory), so no dims merge: 3^(k-1) lines of 3. A
    // dense input merges everything into one line.
    for (std::size_t k = 1; k <= 6; ++k) {
        Shape shape(k, 3);
        ElemStrides dense(k), padded(k);
        // Strides are built from the innermost dimension outwards. For k = 3 the dense ones are
        // {9, 3, 1} and the padded ones {16, 4, 1}.
        for (std::size_t d = k; d-- > 0;) {
            dense[d] = d + 1 == k ? 1 : dense[d + 1] * 3;
            padded[d] = d + 1 == k ? 1 : padded[d + 1] * 4;
        }
        StridedArray<std::uint32_t> out(shape, dense), gaps(shape, padded), flat(shape, dense);
        StridedBuf dest = out.writable();
        const Operand o = Operand::new_output(dest, dtype_of<std::uint32_t>());
        const Operand g = gaps.operand(), f = flat.operand();
        BufferPool pool;
        std::size_t lines = 1;
        // The number of lines when nothing merges: 3^(k-1), so 9 for k = 3 and 1 for k = 1.
        for (std::size_t d = 1; d < k; ++d) lines *= 3;
        // The dense input takes part as well: a single padded operand is enough to stop dimensions
        // from merging for all of them.
        const auto split = record<3>({&o, &g, &f}, ranges_of(shape), pool);
        EXPECT_EQ(split.size(), lines) << k;
        for (const Chunk& c : split) EXPECT_EQ(c.len, 3u);
        const auto merged = record<2>({&o, &f}, ranges_of(shape), pool);
        ASSERT_EQ(merged.size(), 1u);
        // At most 3^6 = 729 elements, well below the chunk size, so a single chunk means a single
        // line.
        EXPECT_EQ(merged[0].len, lines * 3);
    }
}

TEST(EngineDriver, AMillionContiguousElementsAreOneLine) {
    StridedArray<std::uint32_t> out({1000, 1000}, {1000, 1}), in({1000, 1000}, {1000, 1});
    StridedBuf dest = out.writable();
    const Operand o = Operand::new_output(dest, dtype_of<std::uint32_t>());
    const Operand i = in.operand();
    BufferPool pool;
    const auto chunks = record<2>({&o, &i}, ranges_of({1000, 1000}), pool);
    ASSERT_EQ(chunks.size(), 123u);  // ⌈1,000,000 / 8192⌉
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        // The chunks follow each other through memory without regard to the rows of 1000: 8192
        // elements is 8 rows and a bit.
        EXPECT_EQ(chunks[k].out, reinterpret_cast<std::uint8_t*>(out.mem.data()) + k * 8192 * 4);
    }
    // 122 full chunks hold 999424 elements, which leaves 576.
    EXPECT_EQ(chunks.back().len, 1000000u - 122 * 8192);
}

// The one-line path for regions every operand holds densely in row-major order makes exactly the chunks the
// walk makes, and every other region goes to the walk; mixed element sizes, odd extents, extent-1 dimensions
// with any stride, offsets, reversed, padded, broadcast and transposed operands.
TEST(EngineDriver, DenseRegionsMatchTheWalk) {
    struct Row {
        const char* name;
        Shape shape;
        // Strides in elements. The three arrays have element types of 4, 1 and 8 bytes, so equal
        // numbers here become different byte strides.
        ElemStrides out, a, b;
    };
    // Some rows are dense in row-major order for all operands and qualify for the short path; the
    // others break that in one way each, or in all operands alike as the column-major row does.
    // Strides of extent-1 dimensions, such as 99 or -3, must not disqualify a region.
    const Row rows[] = {
        {"one element", {1}, {1}, {1}, {1}},
        {"odd line", {7}, {1}, {1}, {1}},
        {"two chunks and a bit", {8193}, {1}, {1}, {1}},
        {"2-D odd", {3, 5}, {5, 1}, {5, 1}, {5, 1}},
        {"3-D past a chunk", {3, 7, 1000}, {7000, 1000, 1}, {7000, 1000, 1}, {7000, 1000, 1}},
        {"extent 1 with any stride", {1, 4, 1, 9}, {99, 9, 5, 1}, {0, 9, 1000, 1}, {-3, 9, 0, 1}},
        {"every extent 1", {1, 1}, {3, 7}, {0, 0}, {5, 1}},
        {"padded input", {4, 9}, {9, 1}, {10, 1}, {9, 1}},
        {"padded output", {4, 9}, {10, 1}, {9, 1}, {9, 1}},
        {"reversed input", {20}, {1}, {-1}, {1}},
        {"broadcast input", {6, 70}, {70, 1}, {0, 1}, {70, 1}},
        {"repeated input", {100}, {1}, {1}, {0}},
        {"transposed input", {30, 40}, {40, 1}, {1, 30}, {40, 1}},
        {"strided output", {50}, {2}, {1}, {1}},
        {"dense column-major everywhere", {30, 40}, {1, 30}, {1, 30}, {1, 30}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        StridedArray<std::uint32_t> out(row.shape, row.out);
        StridedArray<std::uint8_t> a(row.shape, row.a);
        StridedArray<double> b(row.shape, row.b);
        StridedBuf dest = out.writable();
        const Operand o = Operand::new_output(dest, dtype_of<std::uint32_t>());
        const Operand ia = a.operand(), ib = b.operand();
        const std::vector<Range> ranges = ranges_of(row.shape);
        // An ASSERT leaves just this lambda, so after a difference in length the rest of the row
        // still runs, but no element past the shorter list is compared.
        auto same = [](const std::vector<Chunk>& x, const std::vector<Chunk>& y) {
            ASSERT_EQ(x.size(), y.size());
            for (std::size_t k = 0; k < x.size(); ++k) {
                EXPECT_EQ(x[k].out, y[k].out);
                EXPECT_EQ(x[k].span, y[k].span);
                EXPECT_EQ(x[k].out_stride, y[k].out_stride);
                EXPECT_EQ(x[k].len, y[k].len);
                EXPECT_EQ(x[k].flags, y[k].flags);
                // For the repeated input the cursor is a staging address. The two runs agree
                // because they share `pool`, and the second gets the buffer that the first gave
                // back.
                EXPECT_EQ(x[k].cursors, y[k].cursors);
                EXPECT_EQ(x[k].cursor_strides, y[k].cursor_strides);
            }
        };
        BufferPool pool;
        {
            RecordingDispatcher walked{{&ia, &ib}, {}, {}};
            // This entry goes to the walk directly, while `record` goes through the entry that
            // chooses between the two paths.
            ep::to_buf_walked<3>({&o, &ia, &ib}, ranges, pool, ep::Dispatcher::of(walked));
            same(record<3>({&o, &ia, &ib}, ranges, pool), walked.chunks);
        }
        {
            // The same comparison for a single input. With `a` left out, rows such as the padded
            // input become dense, so the short path is met more often.
            RecordingDispatcher walked{{&ib}, {}, {}};
            ep::to_buf_walked<2>({&o, &ib}, ranges, pool, ep::Dispatcher::of(walked));
            same(record<2>({&o, &ib}, ranges, pool), walked.chunks);
        }
        EXPECT_EQ(pool.lent_count(), 0u);
    }
}

TEST(EngineDriver, MisuseStops) {
    // The output does not move along dim 1, so the input's missing stride is looked at.
    StridedArray<std::uint32_t> out({2, 3}, {1, 0}), in({2}, {1});
    StridedBuf dest = out.writable();
    const Operand o = Operand::new_output(dest, dtype_of<std::uint32_t>());
    const Operand i = in.operand();
    BufferPool pool;
    // The region has two dimensions and the input one stride, so the lookup for dim 1 stops and
    // does not read past the list.
    EXPECT_EQ(panic_message([&] { record<2>({&o, &i}, ranges_of({2, 3}), pool); }),
              "index out of bounds: the len is 1 but the index is 1");
    // The limit on dimensions is met before the operands' strides are looked at: both have fewer
    // than nine.
    EXPECT_EQ(panic_message([&] { record<2>({&o, &i}, std::vector<Range>(9, Range{0, 1}), pool); }),
              "assertion failed: ndim <= NDIM_MAX");
}

TEST(EngineDriver, StagingBuffersReturnWhenTheDispatcherStops) {
    // Both inputs repeat along the lines of 1000, `a` as a scalar and `b` as a column, so two
    // staging buffers are lent when the first chunk is dispatched.
    StridedArray<std::uint32_t> out({4, 1000}, {1000, 1}), a({4, 1000}, {0, 0}), b({4, 1000}, {1, 0});
    StridedBuf dest = out.writable();
    const Operand o = Operand::new_output(dest, dtype_of<std::uint32_t>());
    const Operand ia = a.operand(), ib = b.operand();
    BufferPool pool;
    std::size_t lent_during = 0;
    auto stop = [&](const Chunk&) {
        // Noted before the stop, as the buffers are gone from the loan count once it has unwound.
        lent_during = pool.lent_count();
        qel::panic("attempt to divide by zero");
    };
    EXPECT_EQ(panic_message([&] { record<3>({&o, &ia, &ib}, ranges_of({4, 1000}), pool, stop); }),
              "attempt to divide by zero");
    EXPECT_EQ(lent_during, 2u);
    // Unwinding released both buffers, and they went back to the pool's list to be used again.
    EXPECT_EQ(pool.lent_count(), 0u);
    EXPECT_EQ(pool.shared_list().size(), 2u);
}

// ---------------------------------------------------------------------------------------------------
// The typed entry, end to end, against a naive loop

TEST(EngineToBuf, PooledDestinationHasTheOutputElementType) {
    BufferPool pool;
    // Comparison of i16 into one-byte bools; a row-major destination of bools.
    StridedArray<std::int16_t> a({3, 50}, {50, 1}), b({3, 50}, {0, 1});
    a.fill([](std::size_t i) { return static_cast<std::int16_t>(i % 7); });
    // `b` has strides {0, 1}: one row of 50 values is compared with all three rows of `a`.
    b.fill([](std::size_t i) { return static_cast<std::int16_t>(i % 5); });
    const LessKernel less;
    const LessPipeline lp{{a.operand()}, {b.operand()}, less};
    const StridedBuf cmp = lp.to_buf(ranges_of({3, 50}), pool, nullptr);
    // The strides count output bytes: 50 bools to a row, although the inputs are i16.
    EXPECT_EQ(strides_of(cmp), (std::vector<std::ptrdiff_t>{50, 1}));
    for_each_index({3, 50}, [&](const Shape& idx) {
        // Read as a raw byte, so a true stored as anything but 1 would be seen.
        EXPECT_EQ(result_at<std::uint8_t>(cmp, idx), a.at(idx) < b.at(idx) ? 1 : 0);
    });

    // Inputs of different types, in pipeline order: u8 times f64 gives f64.
    StridedArray<std::uint8_t> x({20}, {1});
    StridedArray<double> y({20}, {0});
    // 20 elements give 250 down to 231, which stays within u8. Sums would not fit, but the kernel
    // widens before it multiplies.
    x.fill([](std::size_t i) { return static_cast<std::uint8_t>(250 - i); });
    y.fill([](std::size_t) { return 0.5; });
    const WidenScaleKernel widen;
    const WidenScalePipeline wp{{x.operand()}, {y.operand()}, widen};
    const StridedBuf scaled = wp.to_buf(ranges_of({20}), pool, nullptr);
    EXPECT_EQ(strides_of(scaled), (std::vector<std::ptrdiff_t>{8}));
    // Halves of small integers are exact in a double, so equality is the right test.
    for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(result_at<double>(scaled, {i}), (250.0 - i) * 0.5);

    // The nested pipeline runs both steps in one pass on the two-operand driver.
    StridedArray<float> f({5, 30}, {30, 1});
    // Values from -70 to 79. Their squares are small integers and 0.25 is a power of two, so the
    // results are exact however the two steps are combined.
    f.fill([](std::size_t i) { return static_cast<float>(i) - 70.0f; });
    const SquareKernel square;
    const ScaleKernel scale{0.25f};
    const SquareScalePipeline np{{{f.operand()}, square}, scale};
    const StridedBuf nested = np.to_buf(ranges_of({5, 30}), pool, nullptr);
    for_each_index({5, 30}, [&](const Shape& idx) {
        const float x2 = f.at(idx) * f.at(idx);
        EXPECT_EQ(result_at<float>(nested, idx), x2 * 0.25f);
    });
}

// The node-side road: inputs read through a node into pooled buffers, a pipeline built over them, and
// every buffer back in the pool once the destination and the pipeline are released.
TEST(EngineToBuf, InputsReadThroughNodes) {
    qel_test::TestNodeOptions opts;
    opts.pooled = true;
    // `a` gives its reads in pooled buffers and `b` as views of its memory, so the pipeline mixes
    // both kinds of operand.
    const auto a =
        qel_test::ArrayStorageAny::create(qel_test::TestNode({6, 40}, qel_test::scalar(ScalarKind::I8), nullptr, opts));
    const auto b = qel_test::ArrayStorageAny::create(qel_test::TestNode({6, 40}, qel_test::scalar(ScalarKind::I8)));
    qel::storage::ReadContext ctx = qel_test::make_ctx();
    // 4 rows by 37 columns, taken from inside the 6 by 40 arrays so that the offsets matter.
    const std::vector<Range> region = {{1, 5}, {3, 40}};
    const AddKernel add;
    {
        auto ra = qel::storage::core_trait::read_as_elementwise_pipeline<std::int8_t>(a, region, ctx);
        auto rb = qel::storage::core_trait::read_as_elementwise_pipeline<std::int8_t>(b, region, ctx);
        ASSERT_TRUE(ra && rb);
        // The pipeline takes over the operands and with them the loan of the pooled read.
        const AddPipeline<std::int8_t> p{std::move(*ra), std::move(*rb), add};
        const StridedBuf dest = p.to_buf(region, ctx.pool(), nullptr);
        EXPECT_EQ(ctx.pool().lent_count(), 2u);  // the input read and the destination
        const auto& bytes = static_cast<const qel_test::TestNode&>(b.storage()).bytes();
        for_each_index({4, 37}, [&](const Shape& idx) {
            // Maps an index of the region back to the node's elements: {0, 0} is element 1 * 40 +
            // 3 = 43.
            const std::size_t k = (idx[0] + 1) * 40 + idx[1] + 3;
            const auto v = static_cast<std::int8_t>(bytes[k]);
            // One value serves for both operands: the two nodes have the same shape and dtype and
            // are expected to hold the same bytes.
            EXPECT_EQ(result_at<std::int8_t>(dest, idx), add_values(v, v));
        });
    }
    // `dest` and the pipeline have both been destroyed, which returned the destination and the
    // input buffer.
    EXPECT_EQ(ctx.pool().lent_count(), 0u);
}

// A kernel's stop unwinds through the driver and the typed entry: the staging buffers and the pooled
// destination go back to the pool, and so do the pooled inputs once the pipeline is released.
TEST(EngineToBuf, KernelStopLeavesNoBufferLent) {
    BufferPool pool;
    // Copies the values into a buffer from the pool and gives it to an operand that owns it, so
    // the loan lasts as long as the pipeline that takes the operand.
    auto pooled_input = [&](std::vector<std::int32_t> values, Strides strides) {
        qel::util::buf_pool::PoolBuf lent = pool.get(values.size() * 4, dtype_of<std::int32_t>().alignment());
        std::memcpy(lent.data(), values.data(), values.size() * 4);
        return OperandTyped<std::int32_t>{
            Operand::new_input(StridedBuf::owned(0, std::move(lent), strides), dtype_of<std::int32_t>())};
    };
    const CheckedDivKernel div;
    struct Row {
        const char* name;
        std::vector<std::int32_t> divisor;
        Strides strides;
    };
    // The first zero is met in a staged run of 400 copies. The second lies at element 397, when
    // most of the line has been computed. Dim 0 has extent 1, so its stride of 400 is not stepped.
    const Row rows[] = {
        {"a broadcast zero, staged", {0}, Strides{0, 0}},
        {"a zero late in the region", std::vector<std::int32_t>(400, 3), Strides{400, 4}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A copy, because the rows are const and the second one gets its zero here.
        std::vector<std::int32_t> divisor = row.divisor;
        if (divisor.size() > 1) divisor[397] = 0;
        {
            const DivPipeline p{pooled_input(std::vector<std::int32_t>(400, 7), Strides{400, 4}),
                                pooled_input(divisor, row.strides), div};
            EXPECT_EQ(panic_message([&] { p.to_buf(ranges_of({1, 400}), pool, nullptr); }),
                      "attempt to divide by zero");
            // The stop has already returned the destination and any staging buffer.
            EXPECT_EQ(pool.lent_count(), 2u);  // the inputs, until the pipeline goes
        }
        EXPECT_EQ(pool.lent_count(), 0u);
    }
}

// ---------------------------------------------------------------------------------------------------
// Inner-loop variants

template <bool IN, bool OUT, class P>
std::vector<typename P::Output> run_loop(const P& p, std::size_t count, std::size_t out_stride_elems,
                                         std::size_t passed_stride) {
    using T = typename P::Output;
    // All slots start with a marker value, so the caller can see which ones the loop wrote. The
    // extra slot keeps the vector non-empty for a count of 0.
    std::vector<T> dest(count * out_stride_elems + 1, test_value<T>(5, 5));
    // Calls one variant directly, without the driver, so the leaves' cursors must have been set
    // before. `passed_stride` is in bytes and separate from the real spacing in elements, which
    // lets a test pass a wrong one where it should be ignored.
    ep::inner_loop<T, P, IN, OUT>(p, {reinterpret_cast<std::uint8_t*>(dest.data()), dest.size() * sizeof(T)},
                                  passed_stride, count);
    return dest;
}

TEST(EngineInnerLoop, ZeroCountWritesNothing) {
    std::vector<std::int32_t> a(4);
    const SubKernel sub;
    const SubPipeline p{cursor_leaf<std::int32_t>(), cursor_leaf<std::int32_t>(), sub};
    // The cursors are valid, so an untouched result is owed to the count alone. They can be set
    // through const operands, as the driver must do on a const pipeline.
    for (const Operand* leaf : p.leaves()) leaf->set_cursor(reinterpret_cast<std::uint8_t*>(a.data()), 4);
    // 0 * 1 + 1 = 1 slot, still holding the marker.
    const std::vector<std::int32_t> untouched(1, test_value<std::int32_t>(5, 5));
    EXPECT_EQ((run_loop<true, true>(p, 0, 1, 4)), untouched);
    EXPECT_EQ((run_loop<true, false>(p, 0, 1, 4)), untouched);
    EXPECT_EQ((run_loop<false, true>(p, 0, 1, 4)), untouched);
    EXPECT_EQ((run_loop<false, false>(p, 0, 1, 4)), untouched);
}

TEST(EngineInnerLoop, StridedLeavesAndArgumentOrder) {
    // a − b with a repeated (stride 0, not staged) and b read backwards: element i is 1000 − b[n − 1 − i].
    const std::size_t n = 23;
    std::vector<std::int32_t> a = {1000};
    std::vector<std::int32_t> b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::int32_t>(i * i);
    const SubKernel sub;
    const SubPipeline p{cursor_leaf<std::int32_t>(), cursor_leaf<std::int32_t>(), sub};
    // Stride 0 keeps reading a[0], so a vector of one element is enough for 23 results.
    p.a.operand.set_cursor(reinterpret_cast<std::uint8_t*>(a.data()), 0);
    // Starts at the last element and steps back 4 bytes at a time.
    p.b.operand.set_cursor(reinterpret_cast<std::uint8_t*>(&b[n - 1]), -4);
    const auto contiguous_out = run_loop<false, true>(p, n, 1, 12345);  // out_stride ignored
    // The cursors are not set again after the previous call: the loop reads through them but
    // leaves them where they were. 12 bytes are 3 elements of i32.
    const auto strided_out = run_loop<false, false>(p, n, 3, 12);
    for (std::size_t i = 0; i < n; ++i) {
        // For i = 0 this is 1000 - 22 * 22 = 516. With the operands swapped the sign would be
        // wrong, which addition could not show.
        const std::int32_t want = 1000 - b[n - 1 - i];
        EXPECT_EQ(contiguous_out[i], want) << i;
        EXPECT_EQ(strided_out[3 * i], want) << i;
        // The slots between the strided results must keep the marker, so the loop may not write
        // whole vectors over them.
        EXPECT_EQ(strided_out[3 * i + 1], test_value<std::int32_t>(5, 5)) << "between elements";
    }

    // With contiguous inputs the cursor strides are not read.
    std::vector<std::int32_t> c(n, 1);
    // Strides that would lead far outside the vectors if they were used; the variants with
    // contiguous inputs step by the element size.
    p.a.operand.set_cursor(reinterpret_cast<std::uint8_t*>(b.data()), 999);
    p.b.operand.set_cursor(reinterpret_cast<std::uint8_t*>(c.data()), -999);
    // The output is contiguous here as well, so the passed stride of 0 has no effect.
    const auto all = run_loop<true, true>(p, n, 1, 0);
    const auto out_strided = run_loop<true, false>(p, n, 2, 8);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(all[i], b[i] - 1);
        EXPECT_EQ(out_strided[2 * i], b[i] - 1);
    }
}

TEST(EngineInnerLoop, BoolOutputsAreZeroOrOne) {
    const std::size_t n = 300;
    std::vector<std::int16_t> a(n), b(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The two periods differ, so both answers occur: at i = 7 it is 7 < 0, false, and at i =
        // 11 it is 0 < 4, true.
        a[i] = static_cast<std::int16_t>(i % 11);
        b[i] = static_cast<std::int16_t>(i % 7);
    }
    const LessKernel less;
    const LessPipeline p{cursor_leaf<std::int16_t>(), cursor_leaf<std::int16_t>(), less};
    p.a.operand.set_cursor(reinterpret_cast<std::uint8_t*>(a.data()), 2);
    p.b.operand.set_cursor(reinterpret_cast<std::uint8_t*>(b.data()), 2);
    const auto got = run_loop<true, true>(p, n, 1, 1);
    // The same cursors go through the strided variant, which does use their stride of 2 bytes. Its
    // output stride is 2 elements of one byte.
    const auto got_strided = run_loop<false, false>(p, n, 2, 2);
    for (std::size_t i = 0; i < n; ++i) {
        // The stored byte is compared, since other code may rely on a bool being exactly 0 or 1.
        EXPECT_EQ(got[i].value, a[i] < b[i] ? 1 : 0);
        EXPECT_EQ(got_strided[2 * i].value, a[i] < b[i] ? 1 : 0);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Evaluation in place

namespace {

// With `pooled` the node's reads come back in pool buffers, otherwise as views of its own memory.
// The tag set below applies in both cases.
qel_test::TestNodeOptions read_options(bool pooled) {
    qel_test::TestNodeOptions opts;
    opts.pooled = pooled;
    // Not a leaf of memory: a destination is offered to its read.
    opts.tag = qel::storage::params::SPEC_TAG_DERIVED;
    return opts;
}

}  // namespace

// The caller's destination is offered where each position has bytes of its own, and taken by the read of an input of
// the output's element size that is no view of memory: the operand then reads the destination, which the evaluation
// writes in place.
TEST(EngineInPlace, AnInputOfTheOutputSizeIsReadIntoTheDestination) {
    const auto derived = qel_test::ArrayStorageAny::create(
        qel_test::TestNode({6, 40}, qel_test::scalar(ScalarKind::I8), nullptr, read_options(false)));
    const auto memory =
        qel_test::ArrayStorageAny::create(qel_test::TestNode({6, 40}, qel_test::scalar(ScalarKind::I8)));
    qel::storage::ReadContext ctx = qel_test::make_ctx();
    const std::vector<Range> region = {{1, 5}, {3, 40}};
    // Exactly the 4 * 37 = 148 bytes that the region needs with one-byte elements.
    std::vector<std::uint8_t> mem(4 * 37);
    StridedBuf out = StridedBuf::writable(mem.data(), mem.size(), Strides{37, 1});
    // Stride 0 puts all four rows on the same bytes, so an input read into it would lose all but
    // one row.
    StridedBuf repeated = StridedBuf::writable(mem.data(), mem.size(), Strides{0, 1});
    // Rows of 37 bytes that start 20 apart overlap: row 1 begins inside row 0.
    StridedBuf overlapping = StridedBuf::writable(mem.data(), mem.size(), Strides{20, 1});

    // `read_into` either passes the caller's buffer on or gives null, which means that nothing is
    // offered to the read.
    EXPECT_EQ(ep::read_into(&out, region, 1).dest, &out);
    EXPECT_EQ(ep::read_into(nullptr, region, 1).dest, nullptr);
    EXPECT_EQ(ep::read_into(&repeated, region, 1).dest, nullptr);
    EXPECT_EQ(ep::read_into(&overlapping, region, 1).dest, nullptr);

    struct Case {
        const char* name;
        const qel_test::ArrayStorageAny* input;
        std::size_t offered_itemsize;
        bool read_in;
    };
    // The offer is taken when the node is derived and the offered size equals that of i8. With an
    // offered size of 2, or with an input that is plain memory, the operand keeps data of its own.
    const Case cases[] = {
        {"derived input, same element size", &derived, 1, true},
        {"derived input, another element size", &derived, 2, false},
        {"view of memory", &memory, 1, false},
    };
    for (const Case& c : cases) {
        auto read = qel::storage::core_trait::read_as_elementwise_pipeline<std::int8_t>(
            *c.input, region, ctx, ep::ReadInto{&out, c.offered_itemsize});
        ASSERT_TRUE(read) << c.name;
        // Where the operand's data starts tells whether the read used the destination.
        EXPECT_EQ(read->operand.data_start() == mem.data(), c.read_in) << c.name;
    }
}

// Without a destination of the caller's, a pooled read result of the output's element size becomes the result and is
// computed in place: one buffer lent, not two. One that repeats an element (a broadcast) or is a view is left alone.
TEST(EngineInPlace, APooledInputOfTheOutputSizeBecomesTheResult) {
    const auto pooled = qel_test::ArrayStorageAny::create(
        qel_test::TestNode({6, 40}, qel_test::scalar(ScalarKind::I8), nullptr, read_options(true)));
    const auto viewed = qel_test::ArrayStorageAny::create(
        qel_test::TestNode({6, 40}, qel_test::scalar(ScalarKind::I8), nullptr, read_options(false)));
    qel::storage::ReadContext ctx = qel_test::make_ctx();
    const std::vector<Range> region = {{1, 5}, {3, 40}};
    const AddKernel add;
    // Expected values come from the view's node alone; the pooled node has the same shape and
    // dtype and is expected to hold the same bytes.
    const auto& bytes = static_cast<const qel_test::TestNode&>(viewed.storage()).bytes();
    const auto expected = [&](const Shape& idx) {
        const auto v = static_cast<std::int8_t>(bytes[(idx[0] + 1) * 40 + idx[1] + 3]);
        return add_values(v, v);
    };
    // The pooled input must be found in either place, as the first operand and as the second.
    for (bool pooled_first : {true, false}) {
        auto ra = qel::storage::core_trait::read_as_elementwise_pipeline<std::int8_t>(pooled_first ? pooled : viewed,
                                                                                      region, ctx);
        auto rb = qel::storage::core_trait::read_as_elementwise_pipeline<std::int8_t>(pooled_first ? viewed : pooled,
                                                                                      region, ctx);
        ASSERT_TRUE(ra && rb);
        // Saved before the operands are moved into the pipeline, to recognise the buffer in the
        // result.
        const std::uint8_t* pooled_memory = (pooled_first ? ra : rb)->operand.data_start();
        // Not const, unlike the pipelines given to `to_buf`: the evaluation takes the buffer away
        // from one of its operands.
        AddPipeline<std::int8_t> p{std::move(*ra), std::move(*rb), add};
        {
            const StridedBuf dest = ep::to_buf_in_place(p, region, ctx.pool(), nullptr);
            EXPECT_TRUE(dest.is_owned());
            EXPECT_EQ(dest.data().data(), pooled_memory);
            // One loan in all: the input's buffer is now the result's.
            EXPECT_EQ(ctx.pool().lent_count(), 1u);
            for_each_index({4, 37},
                           [&](const Shape& idx) { EXPECT_EQ(result_at<std::int8_t>(dest, idx), expected(idx)); });
        }
        // `p` is still alive here, so a count of 0 shows that the buffer had passed to `dest` and
        // was not still held by the operand.
        EXPECT_EQ(ctx.pool().lent_count(), 0u);
    }

    // A pooled row repeated over the region (stride 0), beside a view: the result is a buffer of its own.
    BufferPool pool;
    StridedArray<std::int8_t> b({4, 37}, {37, 1});
    b.fill([](std::size_t i) { return static_cast<std::int8_t>(i % 11); });
    // 37 bytes serve a region of 148, because the row is repeated along dim 0.
    qel::util::buf_pool::PoolBuf row = pool.get(37, qel::Alignment::of(1));
    for (std::size_t j = 0; j < 37; ++j) row.data()[j] = static_cast<std::uint8_t>(j);
    const std::uint8_t* row_memory = row.data();
    AddPipeline<std::int8_t> p{{Operand::new_input(StridedBuf::owned(0, std::move(row), Strides{0, 1}),
                                                   qel::element_type::dtype_of<std::int8_t>())},
                               {b.operand()},
                               add};
    const StridedBuf dest = ep::to_buf_in_place(p, ranges_of({4, 37}), pool, nullptr);
    // Writing the first row of results over this buffer would destroy the values that the other
    // three rows still have to read, and it is too small for the region.
    EXPECT_NE(dest.data().data(), row_memory);
    for_each_index({4, 37}, [&](const Shape& idx) {
        // The repeated row holds its own column number, so column j of the result is j plus the
        // element of `b`.
        EXPECT_EQ(result_at<std::int8_t>(dest, idx), add_values(static_cast<std::int8_t>(idx[1]), b.at(idx)));
    });
}
