// The generic one-input element-wise node: out[i] = kernel(in[i]) over the whole shape, evaluated by the
// element-wise engine; named one-input nodes (the cast node among them) each hold one, most of them as an
// Op1Node, which names itself after its kernel.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "qel/src/checks.hpp"
#include "qel/src/dimension.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/element_type.hpp"
#include "qel/src/error.hpp"
#include "qel/src/ops/frame.hpp"
#include "qel/src/ops/into_type.hpp"
#include "qel/src/storage/buf.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/storage/elementwise_pipeline.hpp"
#include "qel/src/storage/info.hpp"
#include "qel/src/storage/params.hpp"
#include "qel/src/storage/read_context.hpp"

namespace qel::ops::op1 {

// The engine's pipeline types, under the names the one-input nodes use.
template <class A, class K, class In>
using Op1Pipeline = storage::elementwise_pipeline::Op1Pipeline<A, K, In>;
using ops::Typed;
using storage::elementwise_pipeline::OperandTyped;

// The pipeline of one read of a one-input node over a typed handle: the input read into a buffer, then K.
template <class K, class In>
using TypedOp1Pipeline = Op1Pipeline<OperandTyped<In>, K, In>;

// The layout hints of a one-input node over an input with hints `input`: the input's block layout and
// orders, one more unit of element-wise cost (the weights shrink by the input's share of the cost).
storage::params::ArraySpecDynamic one_input_hints(const storage::params::ArraySpecDynamic& input);

// A node's input, as the one-input node sees it (a one-input node held by value gives its own pipeline).
template <class T>
concept Op1Input = PipelineInput<T>;
using ops::SourcePipeline;

// The generic one-input node over input T and kernel K. It stores no shape, dtype or spec of its own
// beyond its layout hints: the shape and the shared spec part are the input's, the dtype Out's.
template <Op1Input T, class K>
class Op1 final : public storage::ArrayStorage {
public:
    using Input = T;
    using Kernel = K;
    using In = typename T::Element;
    using Out = std::remove_cvref_t<std::invoke_result_t<const K&, In>>;
    using Element = Out;
    using Pipeline = Op1Pipeline<SourcePipeline<T>, K, In>;
    static_assert(element_type::Element<Out>, "a kernel yields elements of one of the element types");

    // Reads only the input's cached layout hints; tests nothing, so it never fails.
    Op1(T input, K kernel)
        : input_(std::move(input)), hints_(one_input_hints(input_.spec().dynamic())), kernel_(std::move(kernel)) {}

    // The constructor as a node constructor's result, for callers that treat every node alike.
    static Result<Op1> create(T input, K kernel) { return Op1(std::move(input), std::move(kernel)); }

    const T& input() const { return input_; }
    const K& kernel() const { return kernel_; }
    const storage::params::ArraySpecDynamic& hints() const { return hints_; }

    // Checks the caller's buffer, reads the input as the pipeline's source and evaluates the pipeline into
    // the caller's buffer or a pooled one. An input whose elements are as wide as the result's is read into the
    // caller's buffer, or its pooled read result becomes the result, and the kernel runs there in place; any other
    // input's buffer goes back to the pool after the evaluation, so a pooled result never shares it.
    Result<storage::buf::StridedBuf> read_data(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    std::span<const std::uint64_t> shape() const override { return input_.shape(); }
    const dtype::Dtype& dtype() const override { return element_type::dtype_of<Out>(); }
    storage::params::ArraySpec spec() const override {
        return storage::params::ArraySpec(input_.spec().shared(), hints_, storage::params::SPEC_TAG_DERIVED);
    }
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&input_}, "Op1"}; }
    // The input, where a read of a box reads the input's box into the destination and computes there: its elements
    // are as wide as the result's and its read is no view of memory.
    const storage::ArrayStorage* whole_box_input(dimension::Ranges& /*ranges*/) const override {
        return sizeof(In) == sizeof(Out) && input_.box_work() != storage::BoxWork::Memory ? &input_ : nullptr;
    }
    // Its operands' blocks, at the same positions.
    storage::BlockGrid block_grid(std::size_t dim) const override {
        return storage::core_trait::operands_block_grid(*this, dim);
    }

    // The unevaluated form of one read: the input's pipeline with this node's kernel on top, its leaf read into
    // the destination `into` offers where it can. The pipeline borrows the kernel and must not outlive the node.
    Result<Pipeline> pipeline(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                              storage::elementwise_pipeline::ReadInto into = {}) const;

private:
    T input_;
    storage::params::ArraySpecDynamic hints_;
    K kernel_;
};

// Defined out of the class, so that an extern declaration of a node type keeps its users from compiling the
// read path again.
// Evaluates the pipeline over the read operand, in place where it can: out of line, so that its locals do not take
// stack in the frame that descends into the input (one such frame per level of a graph).
template <class Pipeline, class K, class S>
[[gnu::noinline]] Result<storage::buf::StridedBuf> evaluate_op1(S&& source, const K& kernel,
                                                                std::span<const dimension::Range> ranges,
                                                                util::buf_pool::BufferPool& pool,
                                                                storage::buf::StridedBuf* out) {
    Pipeline p{std::forward<S>(source), kernel};
    return storage::elementwise_pipeline::to_buf_in_place(p, ranges, pool, out);
}

template <Op1Input T, class K>
Result<storage::buf::StridedBuf> Op1<T, K>::read_data(std::span<const dimension::Range> ranges,
                                                      storage::ReadContext& ctx, storage::buf::StridedBuf* out) const {
    QEL_TRY(storage::buf::check_out_buf(out, input_.shape()));
    const storage::core_trait::InputBoxes boxes(*this, ctx);
    // The result is held as it comes, without the copies QEL_TRY would add to this frame.
    Result<SourcePipeline<T>> source = read_as_elementwise_pipeline<In>(
        input_, ranges, ctx, storage::elementwise_pipeline::read_into(out, ranges, sizeof(Out)));
    if (!source) [[unlikely]]
        return std::unexpected(std::move(source).error());
    return evaluate_op1<Pipeline>(std::move(*source), kernel_, ranges, ctx.pool(), out);
}

template <Op1Input T, class K>
auto Op1<T, K>::pipeline(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                         storage::elementwise_pipeline::ReadInto into) const -> Result<Pipeline> {
    return Pipeline{QEL_TRY(read_as_elementwise_pipeline<In>(input_, ranges, ctx, into)), kernel_};
}

// A node over one Op1 of kernel K, answering the node interface through it. A named one-input node (CLOSURE
// false) shows itself under the kernel's display name K::NAME, with the Op1's input as its only child. The
// closure node `Map` (CLOSURE true), whose kernel is an element function carrying values known only when the op
// is called (clamp's limits, the factor of a logarithm with a base), shows as "Map" with the Op1 as its child.
template <class K, Op1Input T, bool CLOSURE = false>
class Op1Node final : public storage::ArrayStorage {
public:
    using Kernel = K;
    using Input = T;
    using Inner = Op1<T, K>;
    using Element = typename Inner::Out;
    using Pipeline = typename Inner::Pipeline;

    explicit Op1Node(Inner inner) : inner_(std::move(inner)) {}
    // Reads only the input's layout hints; never fails.
    Op1Node(T input, K kernel) : inner_(std::move(input), std::move(kernel)) {}

    // The node over a typed input, as a node constructor's result.
    static Result<Op1Node> create(T input, K kernel = K{}) { return Op1Node(std::move(input), std::move(kernel)); }

    const Inner& op1() const { return inner_; }

    Result<storage::buf::StridedBuf> read_data(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    std::span<const std::uint64_t> shape() const override { return inner_.shape(); }
    const dtype::Dtype& dtype() const override { return inner_.dtype(); }
    storage::params::ArraySpec spec() const override { return inner_.spec(); }
    storage::info::ArrayStorageInfo info() const override {
        if constexpr (CLOSURE) {
            return {storage::info::ChildList{&inner_}, "Map"};
        } else {
            return {storage::info::ChildList{&inner_.input()}, K::NAME};
        }
    }
    const storage::ArrayStorage* whole_box_input(dimension::Ranges& ranges) const override {
        return inner_.whole_box_input(ranges);
    }
    // Its operands' blocks, at the same positions.
    storage::BlockGrid block_grid(std::size_t dim) const override {
        return storage::core_trait::operands_block_grid(*this, dim);
    }

    Result<Pipeline> pipeline(std::span<const dimension::Range> ranges, storage::ReadContext& ctx,
                              storage::elementwise_pipeline::ReadInto into = {}) const {
        return inner_.pipeline(ranges, ctx, into);
    }

private:
    Inner inner_;
};

template <class K, Op1Input T, bool CLOSURE>
Result<storage::buf::StridedBuf> Op1Node<K, T, CLOSURE>::read_data(std::span<const dimension::Range> ranges,
                                                                   storage::ReadContext& ctx,
                                                                   storage::buf::StridedBuf* out) const {
    const storage::core_trait::InputBoxes boxes(*this, ctx);
    return inner_.read_data(ranges, ctx, out);
}

// The closure node over source S and element function F.
template <Op1Input S, class F>
using Map = Op1Node<F, S, true>;

// The one-input nodes a parent may hold by value: an Op1, or a named node (the natural logarithm inside the
// logarithm with a base).
template <class N>
concept HeldOp1 = std::same_as<N, Op1<typename N::Input, typename N::Kernel>> ||
                  std::same_as<N, Op1Node<typename N::Kernel, typename N::Input>>;

// A one-input node held by value gives its unevaluated pipeline, so that the parent's kernel runs on each
// element in the same pass.
template <class E, HeldOp1 N>
    requires std::same_as<E, typename N::Element>
Result<typename N::Pipeline> read_as_elementwise_pipeline(const N& node, std::span<const dimension::Range> ranges,
                                                          storage::ReadContext& ctx,
                                                          storage::elementwise_pipeline::ReadInto into = {}) {
    return node.pipeline(ranges, ctx, into);
}

}  // namespace qel::ops::op1

// The rows of the one-input families, MODE = EXTERN or INSTANTIATE: the Op1 of kernel K over Typed<In>; the
// named node Op1Node of K with its Op1 and the record of a handle over it; the loops of its pipeline.
#define QEL_OP1(MODE, K, In) QEL_TEMPLATE_CLASS(MODE, ::qel::ops::op1::Op1<::qel::ops::Typed<In>, K>)
#define QEL_OP1_NODE(MODE, K, In) \
    QEL_OP1(MODE, K, In) QEL_NODE_TYPE(MODE, ::qel::ops::op1::Op1Node<K, ::qel::ops::Typed<In>>)
#define QEL_OP1_LOOPS(MODE, K, In) QEL_ELEMENTWISE_PIPELINE(MODE, ::qel::ops::op1::TypedOp1Pipeline<K, In>)
// Both, for lists of (K, In) rows.
#define QEL_OP1_NODE_AND_LOOPS_EXTERN(K, In) QEL_OP1_NODE(EXTERN, K, In) QEL_OP1_LOOPS(EXTERN, K, In)
#define QEL_OP1_NODE_AND_LOOPS_INSTANTIATE(K, In) QEL_OP1_NODE(INSTANTIATE, K, In) QEL_OP1_LOOPS(INSTANTIATE, K, In)
