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

#include "qel/src/codec/read_context.hpp"
#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/buf.hpp"
#include "qel/src/storage/core_trait.hpp"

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
void expect_refusals(const Node& node, qel::codec::ReadContext& ctx, std::span<const Refusal> rows) {
    for (const Refusal& row : rows) {
        auto read = node.read_data(row.box, ctx, row.out);
        ASSERT_FALSE(read.has_value()) << row.message;
        if (row.kind) { EXPECT_EQ(read.error().kind(), *row.kind) << row.message; }
        EXPECT_EQ(read.error().message(), row.message);
    }
}

template <class Node>
void expect_refusals(const Node& node, qel::codec::ReadContext& ctx, const std::vector<Refusal>& rows) {
    expect_refusals(node, ctx, std::span<const Refusal>(rows));
}

// The requests that the usual order of the checks refuses (the number of ranges, then each range in dimension
// order, then the caller's destination), for a node of `shape`: boxes of one dimension too few and too many,
// a range past the end and a range ending before its start in every dimension (with every later dimension past
// its end), and destinations of too few or too many dimensions or read-only, over the whole box and over an
// empty box at its far corner; each row with destinations that the check before it must win over.
class RequestChecks {
public:
    explicit RequestChecks(std::span<const std::uint64_t> shape, std::size_t itemsize = 1);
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
void expect_request_checks(const qel::storage::ArrayStorage& node, qel::codec::ReadContext& ctx);

}  // namespace qel_test::node_conformance
