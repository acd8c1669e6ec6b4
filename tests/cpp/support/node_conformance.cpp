#include "tests/cpp/support/node_conformance.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace qel_test::node_conformance {

using qel::ErrorKind;
using qel::Range;
using qel::storage::buf::StridedBuf;
using qel::storage::buf::Strides;

namespace {

enum Check { RANKS, RANGES, DESTINATION, NONE };

// What a box or a destination alone makes a read refuse (NONE: nothing).
struct Fault {
    Check check = NONE;
    ErrorKind kind = ErrorKind::InvalidIndex;
    std::string message;
};

Strides strides_of_rank(std::size_t n, std::size_t itemsize) {
    Strides s;
    for (std::size_t d = 0; d < n; ++d) s.push(static_cast<std::ptrdiff_t>(itemsize));
    return s;
}

std::size_t position(Check check, CheckOrder order) {
    switch (order) {
        case CheckOrder::RanksRangesDestination:
            return check == RANKS ? 0 : check == RANGES ? 1 : 2;
        case CheckOrder::RanksDestinationRanges:
            return check == RANKS ? 0 : check == DESTINATION ? 1 : 2;
        default:
            return check == DESTINATION ? 0 : check == RANKS ? 1 : 2;
    }
}

}  // namespace

RequestChecks::RequestChecks(std::span<const std::uint64_t> shape, std::size_t itemsize, CheckOrder order) {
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

    const auto stride_fault = [n](const StridedBuf& out) {
        return Fault{DESTINATION, ErrorKind::InvalidArgument,
                     fmt::format("out buffer has {} strides but array has {} dimensions", out.ndim(), n)};
    };
    std::vector<std::pair<StridedBuf*, Fault>> outs = {{nullptr, {}}, {&*more_, stride_fault(*more_)}};
    if (fewer_) outs.emplace_back(&*fewer_, stride_fault(*fewer_));
    outs.emplace_back(&*read_only_, Fault{DESTINATION, ErrorKind::InvalidArgument,
                                          "out buffer must be a writable destination, not a read-only view"});

    std::vector<Range> whole, corner, past_end;
    for (std::uint64_t e : shape) {
        whole.push_back({0, e});
        corner.push_back({e, e});
        past_end.push_back({0, e + 1});
    }
    const auto rank_fault = [n](std::size_t got) {
        return Fault{RANKS, ErrorKind::InvalidIndex,
                     fmt::format("Index has different number of dimensions {} than shape {}", got, n)};
    };
    const auto range_fault = [&](const Range& r, std::size_t d) {
        return Fault{RANGES, ErrorKind::InvalidIndex,
                     fmt::format("Index range {}..{} out of bounds for shape dimension {} with size {}", r.start, r.end,
                                 d, shape[d])};
    };
    std::vector<std::pair<std::vector<Range>, Fault>> boxes = {{whole, {}}};
    if (n > 0) boxes.emplace_back(corner, Fault{});
    // Ranges past the ends, which the number of ranges must win over.
    if (n > 0) boxes.emplace_back(std::vector<Range>(past_end.begin(), past_end.end() - 1), rank_fault(n - 1));
    std::vector<Range> longer = past_end;
    longer.push_back({0, 1});
    boxes.emplace_back(longer, rank_fault(n + 1));
    for (std::size_t d = 0; d < n; ++d) {
        std::vector<Range> box = whole;
        box[d] = past_end[d];
        boxes.emplace_back(box, range_fault(box[d], d));
        std::vector<Range> reversed = whole;
        reversed[d] = {1, 0};
        for (std::size_t k = d + 1; k < n; ++k) reversed[k] = past_end[k];
        boxes.emplace_back(reversed, range_fault(reversed[d], d));
    }

    for (const auto& [box, box_fault] : boxes) {
        for (const auto& [out, out_fault] : outs) {
            if (box_fault.check == NONE && out_fault.check == NONE) continue;
            const bool box_first =
                out_fault.check == NONE ||
                (box_fault.check != NONE && position(box_fault.check, order) < position(out_fault.check, order));
            const Fault& fault = box_first ? box_fault : out_fault;
            messages_.push_back(fault.message);
            rows_.emplace_back(box, out, fault.kind, nullptr);
        }
    }
    for (std::size_t k = 0; k < rows_.size(); ++k) rows_[k].message = messages_[k].c_str();
}

bool RequestChecks::untouched() const {
    return std::all_of(memory_.begin(), memory_.end(), [](std::uint8_t b) { return b == 0xEE; });
}

void expect_request_checks(const qel::storage::ArrayStorage& node, qel::storage::ReadContext& ctx, CheckOrder order) {
    const RequestChecks checks(node.shape(), node.dtype().itemsize(), order);
    expect_refusals(node, ctx, checks.rows());
    EXPECT_TRUE(checks.untouched()) << "a refused read wrote to the caller's memory";
}

}  // namespace qel_test::node_conformance
