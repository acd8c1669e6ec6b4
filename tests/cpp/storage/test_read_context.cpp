// The read context: an empty pool and a working decompression context, reusable across reads, and the budget of the
// decoded blocks a read keeps.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <zstd.h>

#include "qel/src/storage/read_context.hpp"

namespace {

TEST(ReadContext, FreshContextDecompressesWithAnEmptyPool) {
    auto ctx = qel::storage::ReadContext::create();
    ASSERT_TRUE(ctx.has_value());
    EXPECT_TRUE(ctx->pool().shared_list().empty());
    EXPECT_TRUE(ctx->pool().aligned_lists().empty());
    // Made on first use, then kept.
    EXPECT_FALSE(ctx->has_dctx());
    ZSTD_DCtx* dctx = ctx->dctx();
    ASSERT_NE(dctx, nullptr);
    EXPECT_TRUE(ctx->has_dctx());
    EXPECT_EQ(ctx->dctx(), dctx);

    std::vector<std::uint8_t> src(1000);
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::uint8_t>(i % 7);
    std::vector<std::uint8_t> frame(ZSTD_compressBound(src.size()));
    std::size_t n = ZSTD_compress(frame.data(), frame.size(), src.data(), src.size(), 3);
    ASSERT_FALSE(ZSTD_isError(n));

    // A damaged frame fails without spoiling the context for the next block.
    std::vector<std::uint8_t> out(src.size());
    std::vector<std::uint8_t> junk = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(ZSTD_isError(ZSTD_decompressDCtx(ctx->dctx(), out.data(), out.size(), junk.data(), junk.size())));
    std::size_t m = ZSTD_decompressDCtx(ctx->dctx(), out.data(), out.size(), frame.data(), n);
    ASSERT_FALSE(ZSTD_isError(m));
    EXPECT_EQ(m, src.size());
    EXPECT_EQ(out, src);
}

TEST(ReadContext, MovesWithItsPool) {
    auto ctx = qel::storage::ReadContext::create();
    ASSERT_TRUE(ctx.has_value());
    { auto b = ctx->pool().get(100, *qel::Alignment::from_u64(8)); }
    qel::storage::ReadContext moved = std::move(*ctx);
    EXPECT_EQ(moved.pool().shared_list().size(), 1u);
    EXPECT_NE(moved.dctx(), nullptr);
}

// A read keeps one block row of decoded blocks, up to the largest budget; past it, a pass across the row would drop
// each block before coming back to it, so the read keeps the least budget, however large the largest (its bands of rows
// are as large as the largest budget; keeping that much as well would hold the band twice). The next read starts
// from the least budget again.
TEST(ReadContext, ABlockRowPastTheLargestBudgetKeepsTheLeast) {
    using qel::storage::block_cache::DEFAULT_BUDGET;
    using qel::storage::block_cache::MAX_BUDGET;
    constexpr std::uint64_t MIB = 1 << 20;
    for (const std::uint64_t largest : {std::uint64_t{MAX_BUDGET}, 64 * MIB}) {
        SCOPED_TRACE(largest);
        auto ctx = qel::storage::ReadContext::create();
        ASSERT_TRUE(ctx.has_value());
        ctx->set_largest_budget(largest);
        {
            const qel::storage::ReadContext::ReadScope read(*ctx);
            EXPECT_EQ(ctx->keep_block_row(largest + 1), DEFAULT_BUDGET);
            EXPECT_EQ(ctx->keep_block_row(largest * 4), DEFAULT_BUDGET);
        }
        {
            // A row within the largest budget is kept whole; a row past it does not lower what the read keeps.
            const qel::storage::ReadContext::ReadScope read(*ctx);
            EXPECT_EQ(ctx->keep_block_row(48 * MIB), 48 * MIB);
            EXPECT_EQ(ctx->keep_block_row(largest * 4), 48 * MIB);
        }
        EXPECT_EQ(ctx->kept_blocks_budget(), DEFAULT_BUDGET);
    }
}

}  // namespace
