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
#include "qel/src/codec/read_context.hpp"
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

// A node's input, as the one-input node sees it: an ArrayStorage yielding elements of T::Element whose
// unevaluated pipeline `read_as_elementwise_pipeline<T::Element>` gives (found by argument-dependent lookup):
// the typed handle, whose default reads the region into a buffer, or a one-input node held by value,
// which gives its own pipeline so that both kernels run in one pass.
template <class T>
concept Op1Input = std::derived_from<T, storage::ArrayStorage> && element_type::Element<typename T::Element> &&
                   requires(const T& input, std::span<const dimension::Range> ranges, codec::ReadContext& ctx) {
                       read_as_elementwise_pipeline<typename T::Element>(input, ranges, ctx);
                   };

// The pipeline an input gives for one read.
template <Op1Input T>
using SourcePipeline = typename decltype(read_as_elementwise_pipeline<typename T::Element>(
    std::declval<const T&>(), std::declval<std::span<const dimension::Range>>(),
    std::declval<codec::ReadContext&>()))::value_type;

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
    // the caller's buffer or a pooled one. The input's buffer goes back to the pool after the evaluation,
    // so a pooled result never shares it.
    Result<storage::buf::StridedBuf> read_data(std::span<const dimension::Range> ranges, codec::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    std::span<const std::uint64_t> shape() const override { return input_.shape(); }
    const dtype::Dtype& dtype() const override { return element_type::dtype_of<Out>(); }
    storage::params::ArraySpec spec() const override {
        return storage::params::ArraySpec(input_.spec().shared(), hints_, storage::params::SPEC_TAG_DERIVED);
    }
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&input_}, "Op1"}; }

    // The unevaluated form of one read: the input's pipeline with this node's kernel on top. The pipeline
    // borrows the kernel and must not outlive the node.
    Result<Pipeline> pipeline(std::span<const dimension::Range> ranges, codec::ReadContext& ctx) const;

private:
    T input_;
    storage::params::ArraySpecDynamic hints_;
    K kernel_;
};

// Defined out of the class, so that an extern declaration of a node type keeps its users from compiling the
// read path again.
// Evaluates the pipeline over the read operand: out of line, so that its locals do not take stack in the frame
// that descends into the input (one such frame per level of a graph).
template <class Pipeline, class K, class S>
[[gnu::noinline]] Result<storage::buf::StridedBuf> evaluate_op1(S&& source, const K& kernel,
                                                                std::span<const dimension::Range> ranges,
                                                                util::buf_pool::BufferPool& pool,
                                                                storage::buf::StridedBuf* out) {
    const Pipeline p{std::forward<S>(source), kernel};
    return p.to_buf(ranges, pool, out);
}

template <Op1Input T, class K>
Result<storage::buf::StridedBuf> Op1<T, K>::read_data(std::span<const dimension::Range> ranges, codec::ReadContext& ctx,
                                                      storage::buf::StridedBuf* out) const {
    QEL_TRY(storage::buf::check_out_buf(out, input_.shape()));
    // The result is held as it comes, without the copies QEL_TRY would add to this frame.
    Result<SourcePipeline<T>> source = read_as_elementwise_pipeline<In>(input_, ranges, ctx);
    if (!source) [[unlikely]]
        return std::unexpected(std::move(source).error());
    return evaluate_op1<Pipeline>(std::move(*source), kernel_, ranges, ctx.pool(), out);
}

template <Op1Input T, class K>
auto Op1<T, K>::pipeline(std::span<const dimension::Range> ranges, codec::ReadContext& ctx) const -> Result<Pipeline> {
    return Pipeline{QEL_TRY(read_as_elementwise_pipeline<In>(input_, ranges, ctx)), kernel_};
}

// A one-input node held by value by its parent gives its unevaluated pipeline, so that the parent's kernel
// runs on each element in the same pass.
template <class E, Op1Input T, class K>
    requires std::same_as<E, typename Op1<T, K>::Out>
Result<typename Op1<T, K>::Pipeline> read_as_elementwise_pipeline(const Op1<T, K>& node,
                                                                  std::span<const dimension::Range> ranges,
                                                                  codec::ReadContext& ctx) {
    return node.pipeline(ranges, ctx);
}

// A named one-input node: one Op1 over kernel K, answering the node interface through it under the kernel's
// display name K::NAME, with the Op1's input as its only child.
template <class K, Op1Input T>
class Op1Node final : public storage::ArrayStorage {
public:
    using Kernel = K;
    using Inner = Op1<T, K>;
    using Element = typename Inner::Out;
    using Pipeline = typename Inner::Pipeline;

    explicit Op1Node(Inner inner) : inner_(std::move(inner)) {}

    // The node over a typed input; reads only the input's layout hints and never fails.
    static Result<Op1Node> create(T input, K kernel = K{}) {
        return Op1Node(Inner(std::move(input), std::move(kernel)));
    }

    const Inner& op1() const { return inner_; }

    Result<storage::buf::StridedBuf> read_data(std::span<const dimension::Range> ranges, codec::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override;
    std::span<const std::uint64_t> shape() const override { return inner_.shape(); }
    const dtype::Dtype& dtype() const override { return inner_.dtype(); }
    storage::params::ArraySpec spec() const override { return inner_.spec(); }
    storage::info::ArrayStorageInfo info() const override {
        return {storage::info::ChildList{&inner_.input()}, K::NAME};
    }

    Result<Pipeline> pipeline(std::span<const dimension::Range> ranges, codec::ReadContext& ctx) const {
        return inner_.pipeline(ranges, ctx);
    }

private:
    Inner inner_;
};

template <class K, Op1Input T>
Result<storage::buf::StridedBuf> Op1Node<K, T>::read_data(std::span<const dimension::Range> ranges,
                                                          codec::ReadContext& ctx,
                                                          storage::buf::StridedBuf* out) const {
    return inner_.read_data(ranges, ctx, out);
}

// A named node held by value (the natural logarithm inside the logarithm with a base) gives its unevaluated
// pipeline as well.
template <class E, class K, Op1Input T>
    requires std::same_as<E, typename Op1Node<K, T>::Element>
Result<typename Op1Node<K, T>::Pipeline> read_as_elementwise_pipeline(const Op1Node<K, T>& node,
                                                                      std::span<const dimension::Range> ranges,
                                                                      codec::ReadContext& ctx) {
    return node.pipeline(ranges, ctx);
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
