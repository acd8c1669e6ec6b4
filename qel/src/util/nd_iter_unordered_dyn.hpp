// The unordered walk through an interface visitor: deep nests compiled once per operand count, not per caller.
#pragma once

#include <cstddef>
#include <type_traits>

#include "qel/src/util/nd_iter_unordered.hpp"

namespace qel::util::nd_iter_unordered_dyn {

using nd_iter_unordered::LineOffsets;
using nd_iter_unordered::LineStrides;
using nd_iter_unordered::NdIterUnordered;

// A line visitor reached through one virtual call per line.
template <std::size_t N>
class NdVisitor {
public:
    virtual void visit(const LineOffsets<N>& offsets, std::size_t len, const LineStrides<N>& strides) = 0;

protected:
    ~NdVisitor() = default;
};

// Walks every line through the interface visitor.
template <std::size_t N>
void walk_dyn(const NdIterUnordered<N>& it, NdVisitor<N>& visitor);

extern template void walk_dyn<1>(const NdIterUnordered<1>&, NdVisitor<1>&);
extern template void walk_dyn<2>(const NdIterUnordered<2>&, NdVisitor<2>&);
extern template void walk_dyn<3>(const NdIterUnordered<3>&, NdVisitor<3>&);

// One or two merged dimensions run a nest with the closure compiled in (the hot, shallow cases); deeper walks
// reach the closure through the interface visitor.
template <std::size_t N, class F>
void walk_mixed(const NdIterUnordered<N>& it, F&& visitor) {
    if (it.shape.size() <= 2) {
        it.walk(visitor);
        return;
    }
    struct Adapter final : NdVisitor<N> {
        std::remove_reference_t<F>& f;
        explicit Adapter(std::remove_reference_t<F>& f) : f(f) {}
        void visit(const LineOffsets<N>& offsets, std::size_t len, const LineStrides<N>& strides) override {
            f(offsets, len, strides);
        }
    };
    Adapter adapter(visitor);
    walk_dyn<N>(it, adapter);
}

}  // namespace qel::util::nd_iter_unordered_dyn
