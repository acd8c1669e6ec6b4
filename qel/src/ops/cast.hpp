// The cast node: a one-input node over CastKernel<D> for one admitted (source, target) pair, its typed entry
// Array::cast<D>, and the declarations of every pair's node and loops (compiled once, in cast*.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "qel/src/array.hpp"
#include "qel/src/element_type.hpp"
#include "qel/src/ops/cast_kernels.hpp"
#include "qel/src/ops/into_type.hpp"
#include "qel/src/ops/op1.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/storage/elementwise_pipeline.hpp"

namespace qel::ops::cast {

// The input of every cast node: a shared handle checked to hold elements of From.
template <class From>
using CastInput = Typed<From>;

// The engine's pipeline of one pair: the input region's elements through the pair's kernel.
template <class From, class To>
using CastPipeline = op1::TypedOp1Pipeline<CastKernel<To>, From>;

// Converts every element of its input T (a typed handle) to D. It is the one-input node it holds, under
// its own display name; no element type test or conversion failure exists at any point.
template <class T, class D>
class Cast final : public storage::ArrayStorage {
    static_assert(CastableTo<T, D>, "a cast node exists only over a typed handle, for an admitted pair");

public:
    using Source = typename CastSource<T>::type;
    using Element = D;
    using Node = op1::Op1<T, CastKernel<D>>;

    explicit Cast(Node node) : node_(std::move(node)) {}

    const Node& op1() const { return node_; }

    Result<storage::buf::StridedBuf> read_data(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override {
        const storage::core_trait::InputBoxes boxes(*this, ctx);
        return node_.read_data(ranges, ctx, out);
    }
    std::span<const std::uint64_t> shape() const override { return node_.shape(); }
    const dtype::Dtype& dtype() const override { return node_.dtype(); }
    storage::params::ArraySpec spec() const override { return node_.spec(); }
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&node_.input()}, "Cast"}; }
    const storage::ArrayStorage* whole_box_input(dimension::Ranges& ranges) const override {
        return node_.whole_box_input(ranges);
    }
    // Its operands' blocks, at the same positions.
    storage::BlockGrid block_grid(std::size_t dim) const override {
        return storage::core_trait::operands_block_grid(*this, dim);
    }

private:
    Node node_;
};

}  // namespace qel::ops::cast

namespace qel::array {

template <class S>
template <class D>
    requires ops::cast::CastableTo<S, D>
Array<ops::cast::Cast<S, D>> Array<S>::cast() && {
    using Node = typename ops::cast::Cast<S, D>::Node;
    return Array<ops::cast::Cast<S, D>>(ops::cast::Cast<S, D>(Node(std::move(storage_), ops::cast::CastKernel<D>{})));
}

}  // namespace qel::array

// The row of one pair, MODE = EXTERN or INSTANTIATE: the cast node with its Op1 and the record of a handle over
// it; its loops separately, so that they can be compiled in another translation unit than the nodes.
#define QEL_CAST_NODE(MODE, From, To)                     \
    QEL_OP1(MODE, ::qel::ops::cast::CastKernel<To>, From) \
    QEL_NODE_TYPE(MODE, ::qel::ops::cast::Cast<::qel::ops::Typed<From>, To>)
#define QEL_CAST_LOOPS(MODE, From, To) QEL_OP1_LOOPS(MODE, ::qel::ops::cast::CastKernel<To>, From)

#define QEL_CAST_NODE_EXTERN_(From, To) QEL_CAST_NODE(EXTERN, From, To)
#define QEL_CAST_NODE_INSTANTIATE_(From, To) QEL_CAST_NODE(INSTANTIATE, From, To)
#define QEL_CAST_LOOPS_EXTERN_(From, To) QEL_CAST_LOOPS(EXTERN, From, To)
#define QEL_CAST_LOOPS_INSTANTIATE_(From, To) QEL_CAST_LOOPS(INSTANTIATE, From, To)

// The family's instantiation groups, MODE = EXTERN or INSTANTIATE: each is compiled once, by one line
// QEL_CAST_GROUP_<GROUP>(INSTANTIATE), the nodes in cast.cpp, the loops in cast_loops_<group>.cpp.
#define QEL_CAST_GROUP_NODES(MODE) QEL_FOR_EACH_CAST_PAIR(QEL_CAST_NODE_##MODE##_)
#define QEL_CAST_GROUP_TO_SIGNED(MODE) QEL_FOR_EACH_CAST_PAIR_TO_SIGNED(QEL_CAST_LOOPS_##MODE##_)
#define QEL_CAST_GROUP_TO_UNSIGNED(MODE) QEL_FOR_EACH_CAST_PAIR_TO_UNSIGNED(QEL_CAST_LOOPS_##MODE##_)
#define QEL_CAST_GROUP_TO_F16(MODE) QEL_FOR_EACH_CAST_PAIR_TO_F16(QEL_CAST_LOOPS_##MODE##_)
#define QEL_CAST_GROUP_TO_F32_F64(MODE) QEL_FOR_EACH_CAST_PAIR_TO_F32_F64(QEL_CAST_LOOPS_##MODE##_)
#define QEL_CAST_GROUP_TO_COMPLEX_BOOL(MODE) QEL_FOR_EACH_CAST_PAIR_TO_COMPLEX_BOOL(QEL_CAST_LOOPS_##MODE##_)
#define QEL_CAST_GROUPS(MODE)        \
    QEL_CAST_GROUP_NODES(MODE)       \
    QEL_CAST_GROUP_TO_SIGNED(MODE)   \
    QEL_CAST_GROUP_TO_UNSIGNED(MODE) \
    QEL_CAST_GROUP_TO_F16(MODE)      \
    QEL_CAST_GROUP_TO_F32_F64(MODE)  \
    QEL_CAST_GROUP_TO_COMPLEX_BOOL(MODE)
QEL_CAST_GROUPS(EXTERN)
