// The builder of the one-input tables whose entries are plain named nodes: the math ops, the bit operations and
// the predicates share it.
#pragma once

#include <utility>

#include "qel/src/ops/op1.hpp"
#include "src/ops/common/dispatch.hpp"

namespace qelpy::ops::common::op1_node {

// The builder of every entry of a table over kernel K: the named node of K over the entry's type.
template <class K>
struct BuildNode {
    template <class T>
    auto operator()(dispatch::Typed<T> a) const {
        return qel::ops::op1::Op1Node<K, dispatch::Typed<T>>::create(std::move(a));
    }
};

}  // namespace qelpy::ops::common::op1_node
