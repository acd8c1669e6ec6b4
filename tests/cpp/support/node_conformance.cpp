#include "tests/cpp/support/node_conformance.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qel_test::node_conformance {

using qel::ErrorKind;
using qel::Range;
using qel::storage::buf::StridedBuf;
using qel::storage::buf::Strides;

namespace {

Strides strides_of_rank(std::size_t n, std::size_t itemsize) {
    Strides s;
    for (std::size_t d = 0; d < n; ++d) s.push(static_cast<std::ptrdiff_t>(itemsize));
    return s;
}

}  // namespace

RequestChecks::RequestChecks(std::span<const std::uint64_t> shape, std::size_t itemsize) {
    const std::size_t n = shape.size();
    std::uint64_t count = 1;
    for (std::uint64_t e : shape) count *= e;
    memory_.assign(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1u << 16)) * itemsize + 64, 0xEE);
    const auto writable = [&](std::size_t rank) {
        return StridedBuf::writable(memory_.data(), memory_.size(), strides_of_rank(rank, itemsize));
    };
    if (n > 0) fewer_.emplace(writable(n - 1));
    more_.emplace(writable(n + 1));
    read_only_.emplace(StridedBuf::read_only(memory_.data(), memory_.size(), strides_of_rank(n, itemsize)));
    StridedBuf* const fewer = fewer_ ? &*fewer_ : nullptr;
    std::vector<StridedBuf*> any_out = {nullptr, &*more_, &*read_only_};
    if (fewer) any_out.push_back(fewer);

    std::vector<Range> whole, corner, past_end;
    for (std::uint64_t e : shape) {
        whole.push_back({0, e});
        corner.push_back({e, e});
        past_end.push_back({0, e + 1});
    }
    const auto rank_message = [n](std::size_t got) {
        return fmt::format("Index has different number of dimensions {} than shape {}", got, n);
    };
    const auto range_message = [&](const Range& r, std::size_t d) {
        return fmt::format("Index range {}..{} out of bounds for shape dimension {} with size {}", r.start, r.end, d,
                           shape[d]);
    };
    const auto add = [this](std::vector<Range> box, StridedBuf* out, ErrorKind kind, std::string message) {
        messages_.push_back(std::move(message));
        rows_.emplace_back(std::move(box), out, kind, nullptr);
    };

    // The number of ranges comes first, even over ranges past the ends.
    for (StridedBuf* out : any_out) {
        if (n > 0) add({past_end.begin(), past_end.end() - 1}, out, ErrorKind::InvalidIndex, rank_message(n - 1));
        std::vector<Range> longer = past_end;
        longer.push_back({0, 1});
        add(longer, out, ErrorKind::InvalidIndex, rank_message(n + 1));
    }
    // Then the ranges, in dimension order, before the destination.
    for (std::size_t d = 0; d < n; ++d) {
        std::vector<Range> box = whole;
        box[d] = past_end[d];
        std::vector<Range> reversed = whole;
        reversed[d] = {1, 0};
        for (std::size_t k = d + 1; k < n; ++k) reversed[k] = past_end[k];
        for (StridedBuf* out : any_out) {
            add(box, out, ErrorKind::InvalidIndex, range_message(box[d], d));
            add(reversed, out, ErrorKind::InvalidIndex, range_message(reversed[d], d));
        }
    }
    // Then the destination, even for an empty box.
    for (const std::vector<Range>& box : {whole, corner}) {
        for (StridedBuf* out : any_out) {
            if (out == nullptr) continue;
            if (out == &*read_only_) {
                add(box, out, ErrorKind::InvalidArgument,
                    "out buffer must be a writable destination, not a read-only view");
            } else {
                add(box, out, ErrorKind::InvalidArgument,
                    fmt::format("out buffer has {} strides but array has {} dimensions", out->ndim(), n));
            }
        }
        if (n == 0) break;
    }
    auto message = messages_.begin();
    for (Refusal& row : rows_) row.message = (message++)->c_str();
}

bool RequestChecks::untouched() const {
    return std::all_of(memory_.begin(), memory_.end(), [](std::uint8_t b) { return b == 0xEE; });
}

void expect_request_checks(const qel::storage::ArrayStorage& node, qel::codec::ReadContext& ctx) {
    const RequestChecks checks(node.shape(), node.dtype().itemsize());
    expect_refusals(node, ctx, checks.rows());
    EXPECT_TRUE(checks.untouched()) << "a refused read wrote to the caller's memory";
}

}  // namespace qel_test::node_conformance
