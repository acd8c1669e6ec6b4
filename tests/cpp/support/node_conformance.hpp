// The request checks every node's read makes before it reads anything (the number of ranges, each range
// against the shape, the caller's destination), as one table of refused requests and one runner that every
// node's test hands its rows to.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/buf.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/storage/read_context.hpp"

namespace qel_test::node_conformance {

// One refused request: the box read into `out` (null: a pooled destination), the error's kind (absent: not
// checked) and its exact message.
struct Refusal {
    Refusal(std::vector<qel::Range> box, qel::storage::buf::StridedBuf* out, const char* message)
        : box(std::move(box)), out(out), message(message) {}
    Refusal(std::vector<qel::Range> box, qel::storage::buf::StridedBuf* out, qel::ErrorKind kind, const char* message)
        : box(std::move(box)), out(out), kind(kind), message(message) {}

    std::vector<qel::Range> box;
    qel::storage::buf::StridedBuf* out;
    std::optional<qel::ErrorKind> kind;
    const char* message;
};

// Reads every row's box and expects the row's error.
template <class Node>
void expect_refusals(const Node& node, qel::storage::ReadContext& ctx, std::span<const Refusal> rows) {
    for (const Refusal& row : rows) {
        auto read = node.read_data(row.box, ctx, row.out);
        ASSERT_FALSE(read.has_value()) << row.message;
        if (row.kind) { EXPECT_EQ(read.error().kind(), *row.kind) << row.message; }
        EXPECT_EQ(read.error().message(), row.message);
    }
}

template <class Node>
void expect_refusals(const Node& node, qel::storage::ReadContext& ctx, const std::vector<Refusal>& rows) {
    expect_refusals(node, ctx, std::span<const Refusal>(rows));
}

// The order in which a node's read checks a request: the number of ranges (Ranks), each range in dimension
// order (Ranges) and the caller's destination (Destination). Views that leave the ranges to their input
// check the destination before them.
enum class CheckOrder { RanksRangesDestination, RanksDestinationRanges, DestinationRanksRanges };

// Every pairing of a box (whole, empty at the far corner, of one dimension too few or too many, or with a range
// past the end or ending before its start in one dimension and every later dimension past its end) with a
// destination (none, too few or too many dimensions, read-only) that a read refuses, each with the error the
// first failing check in `order` gives, for a node of `shape`.
class RequestChecks {
public:
    RequestChecks(std::span<const std::uint64_t> shape, std::size_t itemsize, CheckOrder order);
    RequestChecks(const RequestChecks&) = delete;
    RequestChecks& operator=(const RequestChecks&) = delete;

    const std::vector<Refusal>& rows() const { return rows_; }
    // No refused request wrote to the destinations' memory.
    bool untouched() const;

private:
    std::vector<std::uint8_t> memory_;
    std::optional<qel::storage::buf::StridedBuf> fewer_, more_, read_only_;
    std::vector<std::string> messages_;
    std::vector<Refusal> rows_;
};

// Reads every request of RequestChecks over the node's shape and expects its refusal, with nothing written.
void expect_request_checks(const qel::storage::ArrayStorage& node, qel::storage::ReadContext& ctx,
                           CheckOrder order = CheckOrder::RanksRangesDestination);

}  // namespace qel_test::node_conformance
