// Test helpers for reading nodes: every element of a node read whole, and a fresh read context.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "qel/src/storage/core_trait.hpp"
#include "qel/src/storage/read_context.hpp"
#include "tests/cpp/support/context.hpp"

namespace qel_test {

// The bytes of every element of a read of the whole node without a destination, row-major; a failed read fails
// the test and gives no bytes.
std::vector<std::uint8_t> read_all_bytes(const qel::storage::ArrayStorage& node, qel::storage::ReadContext& ctx);

// The elements of a read of the whole node, row-major.
template <class T>
std::vector<T> read_all(const qel::storage::ArrayStorage& node, qel::storage::ReadContext& ctx) {
    EXPECT_EQ(node.dtype().itemsize(), sizeof(T));
    const std::vector<std::uint8_t> bytes = read_all_bytes(node, ctx);
    std::vector<T> out(bytes.size() / sizeof(T));
    if (!out.empty()) std::memcpy(static_cast<void*>(out.data()), bytes.data(), out.size() * sizeof(T));
    return out;
}

template <class T>
std::vector<T> read_all(const qel::storage::ArrayStorage& node) {
    qel::storage::ReadContext ctx = make_ctx();
    return read_all<T>(node, ctx);
}

}  // namespace qel_test
