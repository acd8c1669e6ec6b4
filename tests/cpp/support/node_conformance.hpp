// The request checks every node's read makes before it reads anything (the number of ranges, each range
// against the shape, the caller's destination), as one table of refused requests and one runner that every
// node's test hands its rows to.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/buf.hpp"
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

}  // namespace qel_test::node_conformance
