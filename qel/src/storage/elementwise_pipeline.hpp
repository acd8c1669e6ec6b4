// The element-wise engine: operands and typed pipelines, the destination and its layout, staging of
// broadcast inputs, line evaluation, the type-free driver, and the typed entry with its inner loops.
//
// One read of an element-wise node: the node makes one input operand per input, builds its pipeline
// (Op1Pipeline or Op2Pipeline over OperandTyped leaves and a reference to its kernel) and calls the
// pipeline's `to_buf`. That obtains the destination, makes the output operand and runs the driver
// `to_buf_type_erased<N>` (N = 1 + the number of leaves), which walks the region line by line, cuts lines
// into chunks of at most 8192 elements, stages broadcast inputs and calls the pipeline's dispatcher once
// per chunk. The dispatcher runs one of four layout variants of the pipeline's inner loop; the
// all-contiguous one runs the build of the process's SIMD level.
//
// Everything below the dispatcher is shared by every pipeline type (two driver instances, N = 2 and 3, in
// elementwise_pipeline.cpp). Per pipeline type there is one small `to_buf`, one dispatcher and its inner
// loops, gathered in PipelineLoops<P>.
//
// A kernel family is a kernel template plus an instantiation list. A kernel is a small struct with a const
// call operator, `To operator()(From) const` or `T operator()(A, B) const` (a template operator serves
// several types); it may carry parameters (copied into the loops when small). The family's header
// declares its pipelines extern and one source file of the family compiles them, both at global scope, through
// one row macro that takes the mode (the switch at the end of this file) and one list of rows:
//
//     #define QEL_CAST_ROW(MODE, From, To) QEL_OP1_LOOPS(MODE, CastKernel<To>, From) ...
//     QEL_FOR_EACH_CAST_PAIR(QEL_CAST_EXTERN_)        // header: QEL_CAST_ROW(EXTERN, From, To) per row
//     QEL_FOR_EACH_CAST_PAIR(QEL_CAST_INSTANTIATE_)   // one .cpp of the family: QEL_CAST_ROW(INSTANTIATE, ...)
//
// so the loops of each pipeline are compiled once (CONTRIBUTING.md has the whole recipe). Tests reach a
// pipeline's level builds through InnerLoopBuilds<P>::table and its layout variants through inner_loop.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel/src/dimension.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/element_type.hpp"
#include "qel/src/storage/buf.hpp"
#include "qel/src/util.hpp"
#include "qel/src/util/bitmap.hpp"
#include "qel/src/util/buf_pool.hpp"
#include "qel/src/util/instantiate.hpp"
#include "qel/src/util/nd_copy.hpp"
#include "qel/src/util/nd_iter_unordered.hpp"
#include "qel/src/util/simd_builds.hpp"

namespace qel::storage::elementwise_pipeline {

// The most elements one dispatcher call covers; a staging buffer holds at most this many.
inline constexpr std::size_t CHUNK_MAX = 8192;

// ---------------------------------------------------------------------------------------------------
// Operands

// One strided operand of an evaluation: an input's read result, or a view of the destination. Only its
// cursor changes while the evaluation runs, chunk by chunk, through a pipeline that is otherwise only
// read: hence the mutable cursor.
class Operand {
public:
    // An input's own read result, owned by the operand; a pooled buffer returns to its pool with it.
    struct OwnedBuf {
        buf::StridedBuf buf;
    };
    // The destination of the evaluation, borrowed: its stride list and its first element.
    struct BorrowedView {
        std::span<const std::ptrdiff_t> strides;
        std::uint8_t* data;
    };
    using OperandView = std::variant<OwnedBuf, BorrowedView>;

    // Takes over an input's read result; `dtype` is borrowed and must outlive the operand.
    static Operand new_input(buf::StridedBuf buf, const dtype::Dtype& dtype) {
        return Operand(OwnedBuf{std::move(buf)}, dtype);
    }
    // Borrows the destination (which must stay in place while the operand lives). A read-only view, or a
    // pooled buffer whose start offset lies beyond its capacity, is a fatal stop.
    static Operand new_output(buf::StridedBuf& dest, const dtype::Dtype& dtype);

    Operand(Operand&&) noexcept = default;
    Operand& operator=(Operand&&) noexcept = default;
    Operand(const Operand&) = delete;
    Operand& operator=(const Operand&) = delete;

    const OperandView& view() const { return view_; }
    const dtype::Dtype& dtype() const { return *dtype_; }
    // The input's read result, when the operand holds one: an evaluation may take its memory as the destination.
    buf::StridedBuf* input_buf() {
        auto* owned = std::get_if<OwnedBuf>(&view_);
        return owned != nullptr ? &owned->buf : nullptr;
    }

    // One byte stride per dimension of the evaluated region.
    std::span<const std::ptrdiff_t> strides() const;
    // The element at the region's first index.
    const std::uint8_t* data_start() const;

    std::uint8_t* cursor_ptr() const { return cursor_ptr_; }
    std::ptrdiff_t cursor_stride() const { return cursor_stride_; }
    void set_cursor(std::uint8_t* ptr, std::ptrdiff_t stride) const {
        cursor_ptr_ = ptr;
        cursor_stride_ = stride;
    }

private:
    Operand(OperandView view, const dtype::Dtype& dtype) : view_(std::move(view)), dtype_(&dtype) {}

    OperandView view_;
    const dtype::Dtype* dtype_;
    mutable std::uint8_t* cursor_ptr_ = nullptr;
    mutable std::ptrdiff_t cursor_stride_ = 0;
};

// ---------------------------------------------------------------------------------------------------
// Evaluation in place
//
// Every loop reads element i of its inputs before it stores element i of its output, and never reads an element
// after storing at that element's position (a kernel block is read whole before any of it is stored). An input
// whose elements are as wide as the output's may therefore lie exactly where the output goes, at the same first
// byte and strides: the evaluation then computes in place and holds no buffer of the region's size for that input.
// Never shifted (an input ahead of the output would read values already written), nor where two positions of the
// region share bytes (a repeated element would be computed twice over).

// The destination offered to the reads of an element-wise node's inputs: a leaf whose elements are `itemsize` bytes
// wide reads its region straight into `dest`, unless its read is a view of memory (which costs nothing, and would
// become a copy). No offer without a destination.
struct ReadInto {
    buf::StridedBuf* dest = nullptr;
    std::size_t itemsize = 0;
};

// The offer of the caller's destination `out` to the inputs of an evaluation over `ranges` whose output elements are
// `itemsize` bytes: none where there is no destination or where two positions of the region share bytes in it.
ReadInto read_into(buf::StridedBuf* out, std::span<const dimension::Range> ranges, std::size_t itemsize);

// Whether the memory of `buf`, read through its strides, holds the region's positions each in bytes of its own.
bool distinct_positions(const buf::StridedBuf& buf, std::span<const dimension::Range> ranges, std::size_t itemsize);

// ---------------------------------------------------------------------------------------------------
// Pipelines
//
// A pipeline is a tree whose leaves are OperandTyped values and whose inner nodes apply a kernel. What
// the engine needs of every node type P:
//   - P::Output, the element type of its values;
//   - P::LEAF_COUNT and leaves(): its input operands in pipeline order (depth first, left to right), and
//     leaves_mut(), the same writable (to_buf_in_place takes a leaf's read result);
//   - P::LEAF_WIDEST_BYTES, the size of its widest leaf element type (sizes the kernel block);
//   - P::Reader<CONTIG>: made from the pipeline at the start of a chunk, it copies the leaves' cursors
//     and the kernels into locals (so that output stores cannot be assumed to change them, which would
//     keep the compiler from vectorising), and its call operator gives element i of the chunk. With
//     CONTIG the leaves are read at consecutive elements and their strides are not read.

template <class P>
concept PipelineNode = requires(const P& p) {
    typename P::Output;
    requires element_type::Element<typename P::Output>;
    { P::LEAF_COUNT } -> std::convertible_to<std::size_t>;
    { P::LEAF_WIDEST_BYTES } -> std::convertible_to<std::size_t>;
    { p.leaves() } -> std::same_as<std::array<const Operand*, P::LEAF_COUNT>>;
    { typename P::template Reader<true>(p)(std::size_t{0}) } -> std::same_as<typename P::Output>;
    { typename P::template Reader<false>(p)(std::size_t{0}) } -> std::same_as<typename P::Output>;
};

// The leaf pipeline: one input operand whose elements are read as T. Element i of the current chunk is
// the T at cursor_ptr + i × cursor_stride.
template <element_type::Element T>
struct OperandTyped {
    using Output = T;
    static constexpr std::size_t LEAF_COUNT = 1;
    static constexpr std::size_t LEAF_WIDEST_BYTES = sizeof(T);
    static constexpr bool MAY_STOP = false;

    Operand operand;

    std::array<const Operand*, 1> leaves() const { return {&operand}; }
    std::array<Operand*, 1> leaves_mut() { return {&operand}; }

    template <bool CONTIG>
    struct Reader {
        std::uintptr_t base;
        std::size_t stride;  // unused when CONTIG

        explicit Reader(const OperandTyped& leaf)
            : base(reinterpret_cast<std::uintptr_t>(leaf.operand.cursor_ptr())),
              stride(CONTIG ? sizeof(T) : static_cast<std::size_t>(leaf.operand.cursor_stride())) {}

        T operator()(std::size_t i) const {
            if constexpr (CONTIG) {
                return util::simd::load_element<T>(reinterpret_cast<const std::byte*>(base), i);
            } else {
                // Integer address arithmetic: a negative stride wraps, walking backwards.
                T v;
                std::memcpy(&v, reinterpret_cast<const void*>(base + i * stride), sizeof(T));
                return v;
            }
        }
    };
};

// Whether a kernel can stop an evaluation (raise a fatal stop from inside a loop) for these argument types.
// Such a kernel says so with a member `template <class... In> static constexpr bool may_stop`; any other
// kernel never stops. The loops of a pipeline that may stop store a group or a block only once every element
// of it has been computed, so a stop leaves the earlier groups or blocks written and nothing of its own.
template <class K, class... In>
consteval bool kernel_may_stop() {
    if constexpr (requires { K::template may_stop<In...>; }) {
        return static_cast<bool>(K::template may_stop<In...>);
    } else {
        return false;
    }
}

// Whether any kernel of a pipeline may stop (P::MAY_STOP; pipeline types without it never stop).
template <class P>
consteval bool pipeline_may_stop() {
    if constexpr (requires { P::MAY_STOP; }) {
        return static_cast<bool>(P::MAY_STOP);
    } else {
        return false;
    }
}

namespace detail {

// Kernels are held by reference in a pipeline (they live in the op node) and copied into the readers
// when small and trivially copyable, so that the loops see their parameters as locals.
template <class K>
using KernelCopy = std::conditional_t<std::is_trivially_copyable_v<K> && sizeof(K) <= 64, K, const K&>;

template <class K, class... In>
using KernelOutput = std::remove_cvref_t<std::invoke_result_t<const K&, In...>>;

}  // namespace detail

template <class T, std::size_t N, class P>
buf::StridedBuf to_buf_impl(const P& pipeline, std::span<const dimension::Range> ranges,
                            util::buf_pool::BufferPool& pool, buf::StridedBuf* out);

// One kernel step over a sub-pipeline A whose values are of type In. It holds A (by value) and borrows
// the kernel from the node that built it, so it must not outlive that node.
template <class A, class K, class In>
struct Op1Pipeline {
    static_assert(PipelineNode<A> && std::same_as<typename A::Output, In>, "A must yield elements of In");
    using Output = detail::KernelOutput<K, In>;
    static constexpr std::size_t LEAF_COUNT = A::LEAF_COUNT;
    static constexpr std::size_t LEAF_WIDEST_BYTES = A::LEAF_WIDEST_BYTES;
    static constexpr bool MAY_STOP = pipeline_may_stop<A>() || kernel_may_stop<K, In>();

    A a;
    const K& kernel;

    std::array<const Operand*, LEAF_COUNT> leaves() const { return a.leaves(); }
    std::array<Operand*, LEAF_COUNT> leaves_mut() { return a.leaves_mut(); }

    template <bool CONTIG>
    struct Reader {
        typename A::template Reader<CONTIG> a;
        detail::KernelCopy<K> kernel;

        explicit Reader(const Op1Pipeline& p) : a(p.a), kernel(p.kernel) {}
        Output operator()(std::size_t i) const { return kernel(a(i)); }
    };

    buf::StridedBuf to_buf(std::span<const dimension::Range> ranges, util::buf_pool::BufferPool& pool,
                           buf::StridedBuf* out) const {
        return to_buf_impl<Output, 1 + LEAF_COUNT>(*this, ranges, pool, out);
    }
};

// A two-argument kernel step: the first sub-pipeline gives the first argument.
template <class A, class B, class K, class InA, class InB>
struct Op2Pipeline {
    static_assert(PipelineNode<A> && std::same_as<typename A::Output, InA>, "A must yield elements of InA");
    static_assert(PipelineNode<B> && std::same_as<typename B::Output, InB>, "B must yield elements of InB");
    using Output = detail::KernelOutput<K, InA, InB>;
    static constexpr std::size_t LEAF_COUNT = A::LEAF_COUNT + B::LEAF_COUNT;
    static constexpr std::size_t LEAF_WIDEST_BYTES = std::max(A::LEAF_WIDEST_BYTES, B::LEAF_WIDEST_BYTES);
    static constexpr bool MAY_STOP = pipeline_may_stop<A>() || pipeline_may_stop<B>() || kernel_may_stop<K, InA, InB>();

    A a;
    B b;
    const K& kernel;

    std::array<const Operand*, LEAF_COUNT> leaves() const {
        std::array<const Operand*, LEAF_COUNT> all;
        const auto la = a.leaves();
        const auto lb = b.leaves();
        std::copy(la.begin(), la.end(), all.begin());
        std::copy(lb.begin(), lb.end(), all.begin() + la.size());
        return all;
    }
    std::array<Operand*, LEAF_COUNT> leaves_mut() {
        std::array<Operand*, LEAF_COUNT> all;
        const auto la = a.leaves_mut();
        const auto lb = b.leaves_mut();
        std::copy(la.begin(), la.end(), all.begin());
        std::copy(lb.begin(), lb.end(), all.begin() + la.size());
        return all;
    }

    template <bool CONTIG>
    struct Reader {
        typename A::template Reader<CONTIG> a;
        typename B::template Reader<CONTIG> b;
        detail::KernelCopy<K> kernel;

        explicit Reader(const Op2Pipeline& p) : a(p.a), b(p.b), kernel(p.kernel) {}
        Output operator()(std::size_t i) const { return kernel(a(i), b(i)); }
    };

    buf::StridedBuf to_buf(std::span<const dimension::Range> ranges, util::buf_pool::BufferPool& pool,
                           buf::StridedBuf* out) const {
        return to_buf_impl<Output, 1 + LEAF_COUNT>(*this, ranges, pool, out);
    }
};

// Whether a leaf of the pipeline reads its elements from `start` (an input read into the destination there).
template <class P>
bool reads_at(const P& pipeline, const std::uint8_t* start) {
    for (const Operand* leaf : pipeline.leaves()) {
        if (leaf->data_start() == start) return true;
    }
    return false;
}

// Evaluates the pipeline as its `to_buf` does. Without a destination of the caller's, a leaf's read result that its
// operand holds in a pooled buffer, of the output's element size with a position's bytes its own, becomes the
// destination: the evaluation runs in place there and returns it, rather than a second buffer of the region's size.
template <class P>
buf::StridedBuf to_buf_in_place(P& pipeline, std::span<const dimension::Range> ranges, util::buf_pool::BufferPool& pool,
                                buf::StridedBuf* out) {
    if (out == nullptr) {
        for (Operand* leaf : pipeline.leaves_mut()) {
            buf::StridedBuf* input = leaf->input_buf();
            if (input == nullptr || !input->is_owned() || leaf->dtype().itemsize() != sizeof(typename P::Output) ||
                !distinct_positions(*input, ranges, sizeof(typename P::Output))) {
                continue;
            }
            pipeline.to_buf(ranges, pool, input);
            return std::move(*input);
        }
    }
    return pipeline.to_buf(ranges, pool, out);
}

// The interface of a pipeline P yielding elements of T, bound at compile time: `to_buf` evaluates it
// over a region into the caller's destination or a buffer lent from the pool, and returns that.
template <class P, class T>
concept ElementwisePipelineImpl =
    std::same_as<typename P::Output, T> && requires(const P& pipeline, std::span<const dimension::Range> ranges,
                                                    util::buf_pool::BufferPool& pool, buf::StridedBuf* out) {
        { pipeline.to_buf(ranges, pool, out) } -> std::same_as<buf::StridedBuf>;
    };

// ---------------------------------------------------------------------------------------------------
// The dispatcher

// The layout of every chunk of one evaluation; picks one of the four inner-loop variants.
struct InnerLoopFlags {
    // Every input is read at consecutive elements (contiguous along the line, or staged).
    bool inputs_contiguous = false;
    // The output's stride along the line is its itemsize.
    bool output_contiguous = false;

    friend constexpr bool operator==(InnerLoopFlags, InnerLoopFlags) = default;
};

// A non-owning, type-erased reference to a callable with the dispatcher's signature: (output chunk, output
// byte stride, element count, flags). Made per evaluation over a pipeline; never outlives it.
class Dispatcher {
public:
    using Fn = void (*)(const void* target, util::PtrMutNoalias<std::uint8_t> out, std::size_t out_stride,
                        std::size_t len, InnerLoopFlags flags);

    constexpr Dispatcher(const void* target, Fn fn) : target_(target), fn_(fn) {}

    // Refers to any callable of the dispatcher's signature (a test's recording dispatcher, say).
    template <class F>
    static Dispatcher of(const F& f) {
        return Dispatcher(
            &f, [](const void* target, util::PtrMutNoalias<std::uint8_t> out, std::size_t out_stride, std::size_t len,
                   InnerLoopFlags flags) { (*static_cast<const F*>(target))(out, out_stride, len, flags); });
    }

    void operator()(util::PtrMutNoalias<std::uint8_t> out, std::size_t out_stride, std::size_t len,
                    InnerLoopFlags flags) const {
        fn_(target_, out, out_stride, len, flags);
    }

private:
    const void* target_;
    Fn fn_;
};

// ---------------------------------------------------------------------------------------------------
// Output destination and layout

struct OutputLayout {
    // One byte stride per dimension; 0 for a broadcast dimension.
    buf::Strides strides;
    // Dimensions that take memory: extent below 2, or some input moves along them.
    DimBitmap materialized;
};

// The layout of a new destination: broadcast dimensions (every input repeats one element, extent at least
// 2) keep stride 0; a region of at least 2 dimensions and more than 4096 bytes whose inputs all order their
// dimensions alike follows that order, anything else is row-major. Each input must have a stride per extent.
OutputLayout pick_output_layout(std::span<const Operand* const> inputs, std::span<const std::size_t> extents,
                                std::uint16_t itemsize);

// The caller's destination as a writable view of its memory with its own strides, or a buffer lent by the
// pool and laid out by pick_output_layout. More than 8 ranges, or a read-only caller buffer, is fatal.
buf::StridedBuf materialize_pipeline_out_buf(std::span<const dimension::Range> ranges,
                                             std::span<const Operand* const> inputs, const dtype::Dtype& dtype,
                                             util::buf_pool::BufferPool& pool, buf::StridedBuf* out);

// ---------------------------------------------------------------------------------------------------
// Staging

// What a staging buffer holds: count elements from src at stride (count is the largest word after a fill
// from a broadcast source, which serves chunks of any length).
struct StagedRun {
    const std::uint8_t* src;
    std::size_t count;
    std::ptrdiff_t stride;

    friend constexpr bool operator==(const StagedRun&, const StagedRun&) = default;
};

// A contiguous buffer of one chunk for an operand that is not contiguous along the line, so that the
// kernel runs over contiguous memory. Lent by the read's pool and given back when dropped.
class Staging {
public:
    // At least chunk × itemsize bytes at the dtype's alignment; the copy kernel chosen by (itemsize,
    // alignment) as for every strided copy.
    Staging(util::buf_pool::BufferPool& pool, const dtype::Dtype& dtype, std::size_t chunk);

    // Makes the buffer hold n elements read from src at the byte stride as one contiguous run, unless it
    // already holds them (same source address and stride, at least n elements).
    void stage(const std::uint8_t* src, std::size_t n, std::ptrdiff_t stride, const dtype::Dtype& dtype);

    const util::buf_pool::PoolBuf& buf() const { return buf_; }
    util::nd_copy::NdCopyFn copy_fn() const { return copy_fn_; }
    const std::optional<StagedRun>& last_staged() const { return last_staged_; }

private:
    util::buf_pool::PoolBuf buf_;
    util::nd_copy::NdCopyFn copy_fn_;
    std::optional<StagedRun> last_staged_;
};

// Marks, once per evaluation, the operands that go through a staging buffer; all lists in operand order
// (output first). Many contiguous inputs (at least 4, and at least half of the inputs rounded down): every
// input not contiguous along the line. Lines of 64 elements or more into a contiguous output whose inputs
// are all contiguous, broadcast or already marked: also every broadcast input. Never the output.
void compute_need_staging(std::span<bool> need_staging, std::span<const std::ptrdiff_t> inner_strides,
                          std::span<const bool> inner_contiguous, std::size_t line_len);

// ---------------------------------------------------------------------------------------------------
// Line evaluation and the driver

// One optional staging buffer per operand, in operand order. Released in that order (output first), on
// return and on unwinding alike, so the pool lends the last input's buffer first.
template <std::size_t N>
class StagingSlots {
public:
    StagingSlots() = default;
    StagingSlots(const StagingSlots&) = delete;
    StagingSlots& operator=(const StagingSlots&) = delete;
    ~StagingSlots() {
        for (std::size_t i = 0; i < N; ++i) reset(i);
    }

    // The staging buffer of operand i, or null.
    Staging* get(std::size_t i) { return filled_[i] ? slot(i) : nullptr; }
    bool filled(std::size_t i) const { return filled_[i]; }

    Staging& emplace(std::size_t i, util::buf_pool::BufferPool& pool, const dtype::Dtype& dtype, std::size_t chunk) {
        reset(i);
        Staging* s = new (storage_[i]) Staging(pool, dtype, chunk);
        filled_[i] = true;
        return *s;
    }
    void reset(std::size_t i) {
        if (filled_[i]) {
            filled_[i] = false;
            slot(i)->~Staging();
        }
    }

private:
    Staging* slot(std::size_t i) { return std::launder(reinterpret_cast<Staging*>(storage_[i])); }

    // Plain storage rather than std::optional: GCC 12 warns about the latter's destructor here.
    alignas(Staging) std::byte storage_[N][sizeof(Staging)];
    bool filled_[N] = {};
};

// The state every line of one evaluation reads, built once by the driver.
template <std::size_t N>
struct LineContext {
    // min(line length, CHUNK_MAX); at least 1.
    std::size_t chunk;
    // Output first, then the inputs in pipeline order.
    std::array<const Operand*, N> operands;
    // Filled exactly for the staged inputs; slot 0 (the output) stays empty.
    StagingSlots<N>& staging;
    std::array<util::nd_iter_unordered::ElemLayout, N> layouts;
    Dispatcher dispatcher;
    InnerLoopFlags flags;
    // Each operand's data start, read once per evaluation.
    std::array<std::uintptr_t, N> data_starts;
};

// One innermost line: cut into chunks of at most ctx.chunk elements; per chunk every cursor is set (a
// staged input's to its staging buffer, after staging the chunk) and the dispatcher is called once.
template <std::size_t N>
void evaluate_line(LineContext<N>& ctx, const util::nd_iter_unordered::LineOffsets<N>& offsets, std::size_t len,
                   const util::nd_iter_unordered::LineStrides<N>& strides);

// The type-free core of every evaluation over N operands (output first). When every operand holds the
// region's elements back to back in row-major order, the region is one line handed to evaluate_line as is
// (the walk would merge it into that same line, at a cost that counts for small arrays); any other region
// goes through to_buf_walked. An empty region touches nothing.
template <std::size_t N>
void to_buf_type_erased(const std::array<const Operand*, N>& operands, std::span<const dimension::Range> ranges,
                        util::buf_pool::BufferPool& pool, Dispatcher dispatcher);

// The general driver: walks the region's lines in a free order, stages what the staging decision marks and
// hands every line to evaluate_line. The staging buffers go back to the pool on every path.
template <std::size_t N>
void to_buf_walked(const std::array<const Operand*, N>& operands, std::span<const dimension::Range> ranges,
                   util::buf_pool::BufferPool& pool, Dispatcher dispatcher);

// The steps of every typed `to_buf` around the dispatcher: the destination, the output operand over it, the
// driver; returns the filled destination (a pooled one goes back to the pool if a stop unwinds through).
template <std::size_t N>
buf::StridedBuf to_buf_shared(const std::array<const Operand*, N - 1>& inputs, const dtype::Dtype& dtype,
                              std::span<const dimension::Range> ranges, util::buf_pool::BufferPool& pool,
                              buf::StridedBuf* out, Dispatcher dispatcher);

extern template void evaluate_line<2>(LineContext<2>&, const util::nd_iter_unordered::LineOffsets<2>&, std::size_t,
                                      const util::nd_iter_unordered::LineStrides<2>&);
extern template void evaluate_line<3>(LineContext<3>&, const util::nd_iter_unordered::LineOffsets<3>&, std::size_t,
                                      const util::nd_iter_unordered::LineStrides<3>&);
extern template void to_buf_type_erased<2>(const std::array<const Operand*, 2>&, std::span<const dimension::Range>,
                                           util::buf_pool::BufferPool&, Dispatcher);
extern template void to_buf_type_erased<3>(const std::array<const Operand*, 3>&, std::span<const dimension::Range>,
                                           util::buf_pool::BufferPool&, Dispatcher);
extern template void to_buf_walked<2>(const std::array<const Operand*, 2>&, std::span<const dimension::Range>,
                                      util::buf_pool::BufferPool&, Dispatcher);
extern template void to_buf_walked<3>(const std::array<const Operand*, 3>&, std::span<const dimension::Range>,
                                      util::buf_pool::BufferPool&, Dispatcher);
extern template buf::StridedBuf to_buf_shared<2>(const std::array<const Operand*, 1>&, const dtype::Dtype&,
                                                 std::span<const dimension::Range>, util::buf_pool::BufferPool&,
                                                 buf::StridedBuf*, Dispatcher);
extern template buf::StridedBuf to_buf_shared<3>(const std::array<const Operand*, 2>&, const dtype::Dtype&,
                                                 std::span<const dimension::Range>, util::buf_pool::BufferPool&,
                                                 buf::StridedBuf*, Dispatcher);

// ---------------------------------------------------------------------------------------------------
// Inner loops

// A loop over groups of G elements that may stop: each group is computed into a local group first and
// stored (by store(i, value)) only once all of it is, so a stop inside it leaves its whole group unwritten;
// then the remaining n mod G elements one at a time, each stored before the next is computed.
template <std::size_t G, class T, class Read, class Store>
inline void buffered_groups_loop(std::size_t n, const Read& read, const Store& store) {
    std::size_t i = 0;
    for (; i + G <= n; i += G) {
        std::array<T, G> group;
        for (std::size_t j = 0; j < G; ++j) group[j] = read(i + j);
        for (std::size_t j = 0; j < G; ++j) store(i + j, group[j]);
    }
    for (; i < n; ++i) store(i, read(i));
}

// The all-contiguous loop body, the same source for every level: whole kernel blocks (4 native vectors of
// the widest element type the pipeline touches), each computed into a local block before it is stored, then the
// remainder element by element. The local block keeps a stop from leaving part of a block written, and lets the
// compiler vectorise a block without a test that the output misses the inputs: an output exactly over an input
// (evaluation in place) failed that test and ran element by element, four times slower for a square root. Its
// AVX-512 build runs in 256-bit vectors
// when its output elements are as wide as its widest input: such loops stream rows through memory, where ymm was
// measured faster than zmm (simd_builds.hpp). A loop that narrows (a comparison's bools, a narrowing cast) packs
// lanes across vectors and stays at zmm, where it was measured faster.
template <class P>
struct ContiguousBody {
    static constexpr bool AVX512_YMM = sizeof(typename P::Output) >= P::LEAF_WIDEST_BYTES;

    template <util::simd::SimdLevel L>
    static void run(const P& pipeline, std::uint8_t* out, std::size_t count) {
        using T = typename P::Output;
        constexpr std::size_t B = util::simd::kernel_block<L>(std::max(sizeof(T), P::LEAF_WIDEST_BYTES));
        const typename P::template Reader<true> read(pipeline);
        std::byte* const o = reinterpret_cast<std::byte*>(out);
        buffered_groups_loop<B, T>(count, read, [o](std::size_t i, T v) { util::simd::store_element<T>(o, i, v); });
    }
};

// The level builds of a pipeline's all-contiguous loop: baseline, SSE4.2, AVX2 and AVX-512.
template <class P>
using InnerLoopBuilds = util::simd::LevelBuilds<ContiguousBody<P>, void(const P&, std::uint8_t*, std::size_t)>;

// One chunk of count elements: output element i = the pipeline's value for element i of its leaves, stored
// at out.addr + i × out_stride (or the i-th T with a contiguous output). The all-contiguous variant runs the
// build of the process's SIMD level; the others process four elements per step at baseline.
template <class T, class P, bool IN_CONTIG, bool OUT_CONTIG>
void inner_loop(const P& pipeline, util::PtrMutNoalias<std::uint8_t> out, std::size_t out_stride, std::size_t count) {
    static_assert(std::same_as<T, typename P::Output>);
    if constexpr (IN_CONTIG && OUT_CONTIG) {
        InnerLoopBuilds<P>::run(pipeline, out.addr, count);
    } else {
        const typename P::template Reader<IN_CONTIG> read(pipeline);
        const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(out.addr);
        const std::size_t step = OUT_CONTIG ? sizeof(T) : out_stride;
        const auto store = [base, step](std::size_t i, T v) {
            std::memcpy(reinterpret_cast<void*>(base + i * step), &v, sizeof(T));
        };
        if constexpr (pipeline_may_stop<P>()) {
            buffered_groups_loop<4, T>(count, read, store);
        } else {
            util::simd::blocked_loop<4>(count, [read, store](std::size_t i) { store(i, read(i)); });
        }
    }
}

// The compiled loops of one pipeline type: its dispatcher and, through it, the four variants.
template <class P>
struct PipelineLoops {
    static_assert(PipelineNode<P>);
    // Runs the variant the flags choose, on the pipeline `target` points to.
    static void dispatch(const void* target, util::PtrMutNoalias<std::uint8_t> out, std::size_t out_stride,
                         std::size_t len, InnerLoopFlags flags);
};

// Defined out of the class, so that an extern declaration keeps users from compiling it again.
template <class P>
void PipelineLoops<P>::dispatch(const void* target, util::PtrMutNoalias<std::uint8_t> out, std::size_t out_stride,
                                std::size_t len, InnerLoopFlags flags) {
    using T = typename P::Output;
    const P& pipeline = *static_cast<const P*>(target);
    if (flags.inputs_contiguous) {
        if (flags.output_contiguous) {
            inner_loop<T, P, true, true>(pipeline, out, out_stride, len);
        } else {
            inner_loop<T, P, true, false>(pipeline, out, out_stride, len);
        }
    } else if (flags.output_contiguous) {
        inner_loop<T, P, false, true>(pipeline, out, out_stride, len);
    } else {
        inner_loop<T, P, false, false>(pipeline, out, out_stride, len);
    }
}

// The typed entry behind every pipeline's `to_buf`: the output element type's dtype, the pipeline's
// leaves and its dispatcher, handed to the shared steps. The caller keeps and releases the pipeline.
template <class T, std::size_t N, class P>
buf::StridedBuf to_buf_impl(const P& pipeline, std::span<const dimension::Range> ranges,
                            util::buf_pool::BufferPool& pool, buf::StridedBuf* out) {
    static_assert(std::same_as<T, typename P::Output>);
    static_assert(N == 1 + P::LEAF_COUNT && (N == 2 || N == 3), "one or two inputs");
    return to_buf_shared<N>(pipeline.leaves(), element_type::dtype_of<T>(), ranges, pool, out,
                            Dispatcher(&pipeline, &PipelineLoops<P>::dispatch));
}

}  // namespace qel::storage::elementwise_pipeline

// Declares (in a family's header) or instantiates (in one source file of the family) the compiled loops of
// one pipeline type: its dispatcher, its level builds and its strided variants, which tests also reach
// directly. Use at global scope.
#define QEL_ELEMENTWISE_PIPELINE_LOOPS_(prefix, ...)                                                                \
    prefix struct ::qel::storage::elementwise_pipeline::PipelineLoops<__VA_ARGS__>;                                 \
    prefix struct ::qel::util::simd::LevelBuilds<::qel::storage::elementwise_pipeline::ContiguousBody<__VA_ARGS__>, \
                                                 void(const __VA_ARGS__&, std::uint8_t*, std::size_t)>;             \
    prefix void ::qel::storage::elementwise_pipeline::inner_loop<__VA_ARGS__::Output, __VA_ARGS__, true, false>(    \
        const __VA_ARGS__&, ::qel::util::PtrMutNoalias<std::uint8_t>, std::size_t, std::size_t);                    \
    prefix void ::qel::storage::elementwise_pipeline::inner_loop<__VA_ARGS__::Output, __VA_ARGS__, false, true>(    \
        const __VA_ARGS__&, ::qel::util::PtrMutNoalias<std::uint8_t>, std::size_t, std::size_t);                    \
    prefix void ::qel::storage::elementwise_pipeline::inner_loop<__VA_ARGS__::Output, __VA_ARGS__, false, false>(   \
        const __VA_ARGS__&, ::qel::util::PtrMutNoalias<std::uint8_t>, std::size_t, std::size_t)
// MODE = EXTERN or INSTANTIATE (the switch of qel/src/util/instantiate.hpp).
#define QEL_ELEMENTWISE_PIPELINE(MODE, ...) QEL_ELEMENTWISE_PIPELINE_LOOPS_(QEL_TEMPLATE_PREFIX_##MODE, __VA_ARGS__);
