// The generic two-input element-wise node: out[i] = kernel(lhs[i], rhs[i]) over one common shape, evaluated
// by the element-wise engine; the named two-input nodes (the arithmetic, comparison and bitwise families) each
// hold one. No family's kernels are declared here, so that a change to one family's kernels rebuilds that
// family and not the others.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qel/src/checks.hpp"
#include "qel/src/dimension.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/element_type.hpp"
#include "qel/src/error.hpp"
#include "qel/src/ops/frame.hpp"
#include "qel/src/ops/into_type.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/buf.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/storage/elementwise_pipeline.hpp"
#include "qel/src/storage/info.hpp"
#include "qel/src/storage/params.hpp"
#include "qel/src/storage/read_context.hpp"

namespace qel::ops::op2 {

// The engine's pipeline types, under the names the two-input nodes use.
template <class A, class B, class K, class InA, class InB>
using Op2Pipeline = storage::elementwise_pipeline::Op2Pipeline<A, B, K, InA, InB>;
using storage::elementwise_pipeline::OperandTyped;

using ops::Typed;

// The pipeline of one read of a two-input node over typed handles: both inputs read into buffers.
template <class K, class InA, class InB>
using TypedOp2Pipeline = Op2Pipeline<OperandTyped<InA>, OperandTyped<InB>, K, InA, InB>;

// A node's input as the two-input node sees it.
template <class T>
concept Op2Input = PipelineInput<T>;
using ops::SourcePipeline;

// InvalidArgument "Op2 shape mismatch between `a` {} and `b` {}", `a` being the caller's first operand.
Error shape_mismatch(std::span<const std::uint64_t> a, std::span<const std::uint64_t> b);

// The layout hints of a two-input node, from its operands' hints in the caller's order: element-wise hints
// and block layouts combined, the first operand winning a tie of costs for the layout order.
storage::params::ArraySpecDynamic two_input_hints(const storage::params::ArraySpecDynamic& first,
                                                  const storage::params::ArraySpecDynamic& second);

// The generic two-input node over inputs A and B (stored in the order the kernel takes them) and kernel K.
// It keeps no shape, dtype or spec of its own beyond its layout hints, and no record of whether its inputs
// are the caller's operands exchanged: the named node that holds it knows that.
template <Op2Input A, Op2Input B, class K>
class Op2 {
public:
    using Lhs = A;
    using Rhs = B;
    using Kernel = K;
    using InA = typename A::Element;
    using InB = typename B::Element;
    using Out = std::remove_cvref_t<std::invoke_result_t<const K&, InA, InB>>;
    using Pipeline = Op2Pipeline<SourcePipeline<A>, SourcePipeline<B>, K, InA, InB>;
    static_assert(element_type::Element<Out>, "a kernel yields elements of one of the element types");

    // The inputs must have one shape (no broadcasting here). `swapped` says that lhs is the caller's second
    // operand: the error then names rhs's shape as `a`, and rhs's hints come first. Reads only the inputs'
    // cached metadata. On the shape error both inputs are released, rhs first.
    static Result<Op2> create(A lhs, B rhs, K kernel, bool swapped) {
        const std::span<const std::uint64_t> ls = lhs.shape();
        const std::span<const std::uint64_t> rs = rhs.shape();
        if (!std::ranges::equal(ls, rs)) {
            Error e = swapped ? shape_mismatch(rs, ls) : shape_mismatch(ls, rs);
            { B released = std::move(rhs); }
            { A released = std::move(lhs); }
            return std::unexpected(std::move(e));
        }
        const storage::params::ArraySpec l = lhs.spec();
        const storage::params::ArraySpec r = rhs.spec();
        storage::params::ArraySpecDynamic hints =
            swapped ? two_input_hints(r.dynamic(), l.dynamic()) : two_input_hints(l.dynamic(), r.dynamic());
        return Op2(std::move(lhs), std::move(rhs), std::move(kernel), std::move(hints));
    }

    const A& lhs() const { return lhs_; }
    const B& rhs() const { return rhs_; }
    const K& kernel() const { return kernel_; }
    const storage::params::ArraySpecDynamic& hints() const { return hints_; }

    // Checks the caller's buffer, reads lhs then rhs over the region as pipeline operands (rhs first where it alone
    // repeats along the region) and evaluates the kernel into the caller's buffer or a pooled one. lhs, or else rhs
    // where it is read second, is read into the caller's buffer where its elements are as wide as the result's (or
    // a pooled read result of such an input becomes the result), and the kernel runs there in place. The other
    // buffers go back to the pool afterwards, also when the second read fails or a kernel stops the evaluation.
    Result<storage::buf::StridedBuf> read_data(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const;
    std::span<const std::uint64_t> shape() const { return lhs_.shape(); }
    // The shared part of the caller's first operand, with this node's hints.
    storage::params::ArraySpec spec(bool swapped) const {
        const storage::params::ArraySpec first = swapped ? rhs_.spec() : lhs_.spec();
        return storage::params::ArraySpec(first.shared(), hints_, storage::params::SPEC_TAG_DERIVED);
    }
    // The inputs in the caller's order.
    storage::info::ArrayStorageInfo info(std::string_view name, bool swapped) const {
        if (swapped) return {storage::info::ChildList{&rhs_, &lhs_}, name};
        return {storage::info::ChildList{&lhs_, &rhs_}, name};
    }
    storage::ReadReach read_reach() const { return storage::inputs_reach({lhs_.read_reach(), rhs_.read_reach()}); }
    // The input that a read of the box reads into the destination, where the other one reads memory alone (a scalar,
    // a NumPy array): the whole box is then read at once, holding the destination and nothing of the box's size.
    const storage::ArrayStorage* whole_box_input(std::span<const dimension::Range> ranges) const;

private:
    Op2(A lhs, B rhs, K kernel, storage::params::ArraySpecDynamic hints)
        : lhs_(std::move(lhs)), rhs_(std::move(rhs)), kernel_(std::move(kernel)), hints_(std::move(hints)) {}

    A lhs_;
    B rhs_;
    K kernel_;
    storage::params::ArraySpecDynamic hints_;
};

// Whether an operand repeats its elements along a dimension that the region spans (a broadcast: a statistic of each
// column over the rows), from its hints.
inline bool repeats_in(std::span<const storage::params::ScaleWeight> weights,
                       std::span<const dimension::Range> ranges) {
    for (std::size_t d = 0; d < weights.size() && d < ranges.size(); ++d) {
        if (weights[d] == std::numeric_limits<storage::params::ScaleWeight>::max() && ranges[d].len() > 1) return true;
    }
    return false;
}

// Defined out of the class, so that an extern declaration of a node type keeps its users from compiling the
// read path again.
// Evaluates the pipeline of the read operands, in place where it can: out of line, so that its locals do not take
// stack in the frame that descends into the inputs (one such frame per level of a graph).
template <class Pipeline, class K, class SA, class SB>
[[gnu::noinline]] Result<storage::buf::StridedBuf> evaluate_op2(SA&& a, SB&& b, const K& kernel,
                                                                std::span<const dimension::Range> ranges,
                                                                util::buf_pool::BufferPool& pool,
                                                                storage::buf::StridedBuf* out) {
    Pipeline p{std::forward<SA>(a), std::forward<SB>(b), kernel};
    return storage::elementwise_pipeline::to_buf_in_place(p, ranges, pool, out);
}

template <Op2Input A, Op2Input B, class K>
const storage::ArrayStorage* Op2<A, B, K>::whole_box_input(std::span<const dimension::Range> ranges) const {
    // As read_data offers the destination: to lhs, and to rhs read second where lhs cannot take it.
    const bool lhs_takes = sizeof(InA) == sizeof(Out) && lhs_.box_work() != storage::BoxWork::Memory;
    if (lhs_takes) return rhs_.read_reach().memory_only ? &lhs_ : nullptr;
    const bool rhs_second =
        !repeats_in(rhs_.spec().dynamic().weights, ranges) || repeats_in(lhs_.spec().dynamic().weights, ranges);
    const bool rhs_takes = rhs_second && sizeof(InB) == sizeof(Out) && rhs_.box_work() != storage::BoxWork::Memory;
    return rhs_takes && lhs_.read_reach().memory_only ? &rhs_ : nullptr;
}

template <Op2Input A, Op2Input B, class K>
Result<storage::buf::StridedBuf> Op2<A, B, K>::read_data(std::span<const dimension::Range> ranges,
                                                         storage::ReadContext& ctx,
                                                         storage::buf::StridedBuf* out) const {
    QEL_TRY(storage::buf::check_out_buf(out, shape()));
    const storage::elementwise_pipeline::ReadInto into =
        storage::elementwise_pipeline::read_into(out, ranges, sizeof(Out));
    // An rhs that repeats along the region is read first: its read may compute it (a reduction under a broadcast),
    // holding its own input's blocks, which lhs's read result (a region of the array) would otherwise wait beside.
    if (repeats_in(rhs_.spec().dynamic().weights, ranges) && !repeats_in(lhs_.spec().dynamic().weights, ranges)) {
        Result<SourcePipeline<B>> b = read_as_elementwise_pipeline<InB>(rhs_, ranges, ctx);
        if (!b) [[unlikely]]
            return std::unexpected(std::move(b).error());
        Result<SourcePipeline<A>> a = read_as_elementwise_pipeline<InA>(lhs_, ranges, ctx, into);
        if (!a) [[unlikely]]
            return std::unexpected(std::move(a).error());
        return evaluate_op2<Pipeline>(std::move(*a), std::move(*b), kernel_, ranges, ctx.pool(), out);
    }
    // The results are held as they come, without the copies QEL_TRY would add to this frame.
    Result<SourcePipeline<A>> a = read_as_elementwise_pipeline<InA>(lhs_, ranges, ctx, into);
    if (!a) [[unlikely]]
        return std::unexpected(std::move(a).error());
    // The destination is rhs's to fill where lhs did not take it. On an rhs error the lhs operand is dropped on
    // return, its buffer back in the pool.
    const bool taken = into.dest != nullptr && storage::elementwise_pipeline::reads_at(*a, into.dest->data().data());
    Result<SourcePipeline<B>> b =
        read_as_elementwise_pipeline<InB>(rhs_, ranges, ctx, taken ? storage::elementwise_pipeline::ReadInto{} : into);
    if (!b) [[unlikely]]
        return std::unexpected(std::move(b).error());
    return evaluate_op2<Pipeline>(std::move(*a), std::move(*b), kernel_, ranges, ctx.pool(), out);
}

// A named two-input node: one Op2 over the kernel that `Tag` names, answering the node interface through it.
// `Tag` gives `Kernel`, the display name `NAME` and `SWAPPED` (whether the node stores the caller's operands
// exchanged, as the greater-than nodes do to reuse the less-than kernels).
template <class Tag, Op2Input A, Op2Input B>
class Op2Node final : public storage::ArrayStorage {
public:
    using Kernel = typename Tag::Kernel;
    using Inner = Op2<A, B, Kernel>;
    using Element = typename Inner::Out;
    static constexpr bool SWAPPED = Tag::SWAPPED;

    explicit Op2Node(Inner inner) : inner_(std::move(inner)) {}

    // The node over the inputs in stored order (lhs gives the kernel's first argument).
    static Result<Op2Node> create(A lhs, B rhs, Kernel kernel = Kernel{}) {
        return Op2Node(QEL_TRY(Inner::create(std::move(lhs), std::move(rhs), std::move(kernel), SWAPPED)));
    }

    const Inner& op2() const { return inner_; }

    Result<storage::buf::StridedBuf> read_data(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    std::span<const std::uint64_t> shape() const override { return inner_.shape(); }
    const dtype::Dtype& dtype() const override { return element_type::dtype_of<Element>(); }
    storage::params::ArraySpec spec() const override { return inner_.spec(SWAPPED); }
    storage::info::ArrayStorageInfo info() const override { return inner_.info(Tag::NAME, SWAPPED); }
    storage::ReadReach read_reach() const override { return inner_.read_reach(); }
    const storage::ArrayStorage* whole_box_input(dimension::Ranges& ranges) const override {
        return inner_.whole_box_input(ranges);
    }
    // Its operands' blocks, at the same positions.
    storage::BlockGrid block_grid(std::size_t dim) const override {
        return storage::core_trait::operands_block_grid(*this, dim);
    }

private:
    Inner inner_;
};

template <class Tag, Op2Input A, Op2Input B>
Result<storage::buf::StridedBuf> Op2Node<Tag, A, B>::read_data(std::span<const dimension::Range> ranges,
                                                               storage::ReadContext& ctx,
                                                               storage::buf::StridedBuf* out) const {
    const storage::core_trait::InputBoxes boxes(*this, ctx);
    return inner_.read_data(ranges, ctx, out);
}

}  // namespace qel::ops::op2

// The rows of the two-input families, MODE = EXTERN or INSTANTIATE: the Op2 of kernel K over Typed<A> and
// Typed<B> with the loops of its pipeline (shared by every node that runs K, less and greater say); the named
// node of Tag over the same inputs.
#define QEL_OP2_LOOPS(MODE, K, A, B)                                                              \
    QEL_TEMPLATE_CLASS(MODE, ::qel::ops::op2::Op2<::qel::ops::Typed<A>, ::qel::ops::Typed<B>, K>) \
    QEL_ELEMENTWISE_PIPELINE(MODE, ::qel::ops::op2::TypedOp2Pipeline<K, A, B>)
#define QEL_OP2_NODE(MODE, Tag, A, B) \
    QEL_TEMPLATE_CLASS(MODE, ::qel::ops::op2::Op2Node<Tag, ::qel::ops::Typed<A>, ::qel::ops::Typed<B>>)
