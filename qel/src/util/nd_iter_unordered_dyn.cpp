// The unordered walk's nests instantiated once per operand count for the interface visitor.
#include "qel/src/util/nd_iter_unordered_dyn.hpp"

namespace qel::util::nd_iter_unordered_dyn {

template <std::size_t N>
void walk_dyn(const NdIterUnordered<N>& it, NdVisitor<N>& visitor) {
    auto call = [&visitor](const LineOffsets<N>& offsets, std::size_t len, const LineStrides<N>& strides) {
        visitor.visit(offsets, len, strides);
    };
    it.walk(call);
}

template void walk_dyn<1>(const NdIterUnordered<1>&, NdVisitor<1>&);
template void walk_dyn<2>(const NdIterUnordered<2>&, NdVisitor<2>&);
template void walk_dyn<3>(const NdIterUnordered<3>&, NdVisitor<3>&);

}  // namespace qel::util::nd_iter_unordered_dyn
