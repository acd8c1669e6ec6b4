// Test helper: the element-wise graph x + 1 + 1 + ... over four f64 values, a handle at every level. It is the
// module's own addition, compiled where the module's is, so that the stack a level takes and the depth refused
// are the module's: the tests that include it rebuild with the arithmetic kernels (CONTRIBUTING's table).
#pragma once

#include <cstddef>
#include <utility>

#include "qel/src/ops/op2.hpp"
#include "tests/cpp/ops/plain_support.hpp"

namespace qel_test {

// `depth` additions of ones over `base`, four f64 values: each level reads as one region of four elements.
inline qel::storage::any::ArrayStorageAny add_chain_over(qel::storage::any::ArrayStorageAny base, std::size_t depth) {
    using AddF64 = qel::ops::op2::Add<qel::ops::op2::Typed<double>, qel::ops::op2::Typed<double>>;
    for (std::size_t i = 0; i < depth; ++i) {
        base = qel::storage::any::ArrayStorageAny::create(
            AddF64::create(ops::typed<double>(std::move(base)),
                           ops::typed<double>(ops::plain_of<double>({1, 1, 1, 1}, {4})))
                .value());
    }
    return base;
}

// The same over the values 0..3.
inline qel::storage::any::ArrayStorageAny add_chain(std::size_t depth) {
    return add_chain_over(ops::plain_of<double>({0, 1, 2, 3}, {4}), depth);
}

}  // namespace qel_test
