/*
 * Asks a node for its whole box without a destination, then copies the returned buffer element by
 * element through its byte strides, so the result is packed row-major whatever memory order the
 * node chose.
 */
#include "tests/cpp/support/read.hpp"

#include <utility>

namespace qel_test {

qel::storage::ReadContext make_ctx() { return std::move(qel::storage::ReadContext::create().value()); }

std::vector<std::uint8_t> read_all_bytes(const qel::storage::ArrayStorage& node, qel::storage::ReadContext& ctx) {
    const std::span<const std::uint64_t> shape = node.shape();
    const std::size_t itemsize = node.dtype().itemsize();
    std::vector<qel::Range> whole;
    // Starting at 1 gives a 0-d node its one element; a zero extent makes `n` 0, which also keeps
    // the modulo below from dividing by zero.
    std::uint64_t n = 1;
    for (std::uint64_t e : shape) {
        whole.push_back(qel::Range{0, e});
        n *= e;
    }
    auto buf = node.read_data(whole, ctx, nullptr);
    EXPECT_TRUE(buf.has_value()) << (buf ? "" : buf.error().message());
    if (!buf) return {};
    std::vector<std::uint8_t> out(n * itemsize);
    const std::uint8_t* base = buf->data().data();
    for (std::uint64_t lin = 0; lin < n; ++lin) {
        std::uint64_t rest = lin;
        std::ptrdiff_t off = 0;
        for (std::size_t d = shape.size(); d-- > 0;) {
            off += static_cast<std::ptrdiff_t>(rest % shape[d]) * buf->strides()[d];
            rest /= shape[d];
        }
        std::memcpy(out.data() + lin * itemsize, base + off, itemsize);
    }
    return out;
}

}  // namespace qel_test
