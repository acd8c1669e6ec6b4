// The sum, mean and product kernels: their states, arithmetic, identities and the mean's division, the nodes
// `Sum`, `Mean` and `Product`, and the one list of their admitted element types.
#pragma once

#include <bit>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "qel/src/complex.hpp"
#include "qel/src/element_type.hpp"
#include "qel/src/f16.hpp"
#include "qel/src/ops/reduction.hpp"

namespace qel::ops::reduction {

struct SumKernel : KernelName<"Sum", false> {};
// Folds exactly as the sum (one set of folds serves both); differs in finalisation only.
struct MeanKernel : KernelName<"Mean", true> {};
struct ProductKernel : KernelName<"Product", false> {};

namespace sum_detail {

template <class T>
inline constexpr bool is_int_element_v = std::is_integral_v<T> || std::is_same_v<T, Bool>;

// f16 product steps: each product once in f32 between two exact widenings and one rounding to f16 (for binary16
// operands this is the correctly rounded binary16 operation). f16 sums take f32 steps (Arith<f16, false>).
inline f16 f16_quiet(f16 x) { return f16::from_f32(x.to_f32()); }

// (a.re b.re - a.im b.im, a.re b.im + a.im b.re), each product rounded on its own. GCC 12 fuses the products of
// interleaved complex lanes into an add-subtract (vfmaddsub at AVX-512) even under -ffp-contract=off; the
// barriers keep every product a separate operation, so every build rounds as the baseline does.
template <class F>
Complex<F> complex_mul(Complex<F> a, Complex<F> b) {
    const F rr = __builtin_assoc_barrier(a.re * b.re);
    const F ii = __builtin_assoc_barrier(a.im * b.im);
    const F ri = __builtin_assoc_barrier(a.re * b.im);
    const F ir = __builtin_assoc_barrier(a.im * b.re);
    return {rr - ii, ri + ir};
}

// The arithmetic of the sum (PRODUCT false) and the product (PRODUCT true) per kind of element: the state, the
// identity, `init(x)` (fold(identity, x), below), `widen` (an element as a state) and `apply`, the addition or
// multiplication of two states.
template <class T, bool PRODUCT>
struct Arith;

// Integer and bool elements accumulate in 64 bits: i64 for signed elements, u64 for unsigned ones and bool.
// The arithmetic wraps (done in u64), so signed and unsigned states have the same bits under every step.
template <class T, bool PRODUCT>
    requires is_int_element_v<T>
struct Arith<T, PRODUCT> {
    using State = std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>;
    static constexpr State identity() { return PRODUCT ? 1 : 0; }
    static State widen(T x) {
        if constexpr (std::is_same_v<T, Bool>) {
            return x.value != 0 ? 1 : 0;
        } else {
            return static_cast<State>(x);
        }
    }
    static State init(T x) { return widen(x); }
    static State apply(State a, State b) {
        const auto ua = static_cast<std::uint64_t>(a);
        const auto ub = static_cast<std::uint64_t>(b);
        return static_cast<State>(PRODUCT ? ua * ub : ua + ub);
    }
};

// -0.0 + x and 1 × x are x bit for bit: `init` copies x, so that a signalling NaN is not quietened either.
template <class T, bool PRODUCT>
    requires std::is_floating_point_v<T>
struct Arith<T, PRODUCT> {
    using State = T;
    static constexpr State identity() { return PRODUCT ? T(1) : -T(0); }
    static State widen(T x) { return x; }
    static State init(T x) { return x; }
    static State apply(State a, State b) {
        if constexpr (PRODUCT) {
            return a * b;
        } else {
            return a + b;
        }
    }
};

// An f16 sum accumulates in f32: each element widens exactly (a NaN comes out quiet), each step is one f32
// addition, and the sum is rounded once to f16 when written (F16SumFinalizer), so that a partial past 65504
// does not become an infinity where the sum is in range.
template <>
struct Arith<f16, false> {
    using State = float;
    static constexpr State identity() { return -0.0f; }
    static State widen(f16 x) { return x.to_f32(); }
    static State init(f16 x) { return x.to_f32(); }
    static State apply(State a, State b) { return a + b; }
};

// An f16 product keeps f16 steps: an element passes through one f16 step (a signalling NaN becomes quiet).
template <>
struct Arith<f16, true> {
    using State = f16;
    static constexpr State identity() { return f16::from_bits(0x3c00); }
    static State widen(f16 x) { return x; }
    static State init(f16 x) { return f16_quiet(x); }
    static State apply(State a, State b) { return f16::from_f32(a.to_f32() * b.to_f32()); }
};

// The sum adds part by part, and its `init` takes the imaginary part through +0.0 + im (-0.0 becomes +0.0); the
// product is the full complex product, its `init` that with (1, +0).
template <class F, bool PRODUCT>
struct Arith<Complex<F>, PRODUCT> {
    using State = Complex<F>;
    static constexpr State identity() { return PRODUCT ? State{F(1), F(0)} : State{-F(0), F(0)}; }
    static State widen(State x) { return x; }
    static State init(State x) {
        if constexpr (PRODUCT) {
            return complex_mul(identity(), x);
        } else {
            return {x.re, F(0) + x.im};
        }
    }
    static State apply(State a, State b) {
        if constexpr (PRODUCT) {
            return complex_mul(a, b);
        } else {
            return {a.re + b.re, a.im + b.im};
        }
    }
};

// The steps of the sum and the product: an element folds in as a state, and two states merge by the same
// operation. Floating sums split long runs (pairwise summation); integer sums and products never split.
template <class T, bool PRODUCT>
struct ArithOps : Arith<T, PRODUCT> {
    using State = typename Arith<T, PRODUCT>::State;
    static constexpr bool SPLITS = !PRODUCT && !is_int_element_v<T>;
    // Floating sums and products depend on the grouping: a run cut by tiles pauses its fold.
    static constexpr bool PAUSES = !is_int_element_v<T>;
    // Integer sums and products wrap: their value is the same in any grouping.
    static constexpr bool REGROUPS = is_int_element_v<T>;
    static State fold(State s, T x) { return Arith<T, PRODUCT>::apply(s, Arith<T, PRODUCT>::widen(x)); }
    static State merge(State a, State b) { return Arith<T, PRODUCT>::apply(a, b); }
};
template <class T>
using SumOps = ArithOps<T, false>;
template <class T>
using ProductOps = ArithOps<T, true>;

// The output of a finished f16 sum: its f32 state rounded once to f16 (an infinity only where the exact sum is
// out of range, or for an infinite element).
struct F16SumFinalizer {
    using Output = f16;
    f16 operator()(float s) const { return f16::from_f32(s); }
};

// The mean's division of a finished sum by the reduced count, the count converted once per run (rounded to
// nearest). Integer and bool sums are converted to f64 first. An f16 mean divides its f32 sum by the count as
// f32 and rounds the quotient once to f16 (an f16 divisor would round counts above 2048 and turn counts from
// 65520 up into infinity); a complex sum has each part divided by the count (a complex division by (n, 0) would
// overflow where the mean does not).
template <class T>
struct MeanFinalizer;

template <class T>
    requires is_int_element_v<T>
struct MeanFinalizer<T> {
    using Output = double;
    double n;
    explicit MeanFinalizer(std::uint64_t count) : n(static_cast<double>(count)) {}
    double operator()(typename Arith<T, false>::State s) const { return static_cast<double>(s) / n; }
};

template <class T>
    requires std::is_floating_point_v<T>
struct MeanFinalizer<T> {
    using Output = T;
    T n;
    explicit MeanFinalizer(std::uint64_t count) : n(static_cast<T>(count)) {}
    T operator()(T s) const { return s / n; }
};

template <>
struct MeanFinalizer<f16> {
    using Output = f16;
    float n;
    explicit MeanFinalizer(std::uint64_t count) : n(static_cast<float>(count)) {}
    f16 operator()(float s) const { return f16::from_f32(s / n); }
};

template <class F>
struct MeanFinalizer<Complex<F>> {
    using Output = Complex<F>;
    F n;
    explicit MeanFinalizer(std::uint64_t count) : n(static_cast<F>(count)) {}
    Complex<F> operator()(Complex<F> s) const { return {s.re / n, s.im / n}; }
};

}  // namespace sum_detail

// The fold policy of the sum, mean and product: the mean folds with the sum's instances, u64 elements with the
// i64 ones (wrapping arithmetic on the same bits).
template <class T, class K>
struct SumFolds : DefaultFolds<T, K> {
    using FoldKernel = std::conditional_t<std::is_same_v<K, MeanKernel>, SumKernel, K>;
    using FoldElement = std::conditional_t<std::is_same_v<T, std::uint64_t>, std::int64_t, T>;
    static FoldKernel fold_kernel(const K&) { return {}; }
};

// The product's initialising multi-cell step of every non-complex type but f16 is the sum's (the element,
// widened); f16 sums keep f32 states, f16 products f16 ones.
template <class T>
struct ProductFolds : SumFolds<T, ProductKernel> {
    template <bool CONTIGUOUS>
    static void init_cells(const ProductKernel& kernel, const FoldInnerLoopArgs& args) {
        if constexpr (element_type::is_complex_v<T> || std::is_same_v<T, f16>) {
            DefaultFolds<T, ProductKernel>::template init_cells<CONTIGUOUS>(kernel, args);
        } else {
            DefaultFolds<T, SumKernel>::template init_cells<CONTIGUOUS>(SumKernel{}, args);
        }
    }
};

template <class T>
struct ReductionKernel<SumKernel, T> : sum_detail::SumOps<T> {
    using State = typename sum_detail::SumOps<T>::State;
    using Output = State;
    using Folds = SumFolds<T, SumKernel>;
    static constexpr bool NEEDS_FINALIZE = false;
    static constexpr bool HAS_EMPTY = true;
    static Output empty_value(const SumKernel&) { return sum_detail::SumOps<T>::identity(); }
};

// The f16 sum: f32 states, rounded once to f16 as they are written.
template <>
struct ReductionKernel<SumKernel, f16> : sum_detail::SumOps<f16> {
    using State = float;
    using Finalizer = sum_detail::F16SumFinalizer;
    using Output = f16;
    using Folds = SumFolds<f16, SumKernel>;
    static constexpr bool NEEDS_FINALIZE = true;
    static constexpr bool HAS_EMPTY = true;
    static Output empty_value(const SumKernel&) { return f16::from_bits(0x8000); }
    static Finalizer finalizer(const SumKernel&, std::uint64_t) { return {}; }
};

template <class T>
struct ReductionKernel<MeanKernel, T> : sum_detail::SumOps<T> {
    using State = typename sum_detail::SumOps<T>::State;
    using Finalizer = sum_detail::MeanFinalizer<T>;
    using Output = typename Finalizer::Output;
    using Folds = SumFolds<T, MeanKernel>;
    static constexpr bool NEEDS_FINALIZE = true;
    static constexpr bool HAS_EMPTY = false;
    static Finalizer finalizer(const MeanKernel&, std::uint64_t count) { return Finalizer(count); }
};

template <class T>
struct ReductionKernel<ProductKernel, T> : sum_detail::ProductOps<T> {
    using State = typename sum_detail::ProductOps<T>::State;
    using Output = State;
    using Folds = ProductFolds<T>;
    static constexpr bool NEEDS_FINALIZE = false;
    static constexpr bool HAS_EMPTY = true;
    static Output empty_value(const ProductKernel&) { return sum_detail::ProductOps<T>::identity(); }
};

}  // namespace qel::ops::reduction

// X(T) for each element type of the sum and mean (all 14) and of the product (the 13 but bool), in the search
// order of their dispatch tables (exact entries: the order changes nothing). Nodes, dispatch tables,
// instantiations and tests all come from these lists.
#define QEL_FOR_EACH_PRODUCT_REDUCTION_TYPE(...) QEL_NUMERIC_TYPES(__VA_ARGS__)
#define QEL_FOR_EACH_SUM_REDUCTION_TYPE(...) QEL_BOOL_TYPE(__VA_ARGS__) QEL_NUMERIC_TYPES(__VA_ARGS__)

// The rows of one element type, MODE = EXTERN or INSTANTIATE: the sum and the mean, and the product too.
#define QEL_SUM_MEAN(MODE, T)                                \
    QEL_REDUCTION(MODE, ::qel::ops::reduction::SumKernel, T) \
    QEL_REDUCTION(MODE, ::qel::ops::reduction::MeanKernel, T)
#define QEL_SUM_MEAN_PRODUCT(MODE, T) QEL_SUM_MEAN(MODE, T) QEL_REDUCTION(MODE, ::qel::ops::reduction::ProductKernel, T)

// The family's instantiation groups, MODE = EXTERN or INSTANTIATE: each is compiled once, by one line
// QEL_SUM_GROUP_<GROUP>(INSTANTIATE) in reduction_sum_<group>.cpp (after reduction_folds.hpp). No product of bool.
#define QEL_SUM_GROUP_NARROW_INT(MODE) \
    QEL_NARROW_INT_TYPES(QEL_SUM_MEAN_PRODUCT, MODE) QEL_BOOL_TYPE(QEL_SUM_MEAN, MODE)
#define QEL_SUM_GROUP_WIDE_INT(MODE) QEL_WIDE_INT_TYPES(QEL_SUM_MEAN_PRODUCT, MODE)
#define QEL_SUM_GROUP_F16(MODE) QEL_SUM_MEAN_PRODUCT(MODE, ::qel::f16)
#define QEL_SUM_GROUP_REAL(MODE) QEL_SUM_MEAN_PRODUCT(MODE, float) QEL_SUM_MEAN_PRODUCT(MODE, double)
#define QEL_SUM_GROUP_COMPLEX(MODE) QEL_COMPLEX_TYPES(QEL_SUM_MEAN_PRODUCT, MODE)
#define QEL_SUM_GROUPS(MODE)       \
    QEL_SUM_GROUP_NARROW_INT(MODE) \
    QEL_SUM_GROUP_WIDE_INT(MODE)   \
    QEL_SUM_GROUP_F16(MODE)        \
    QEL_SUM_GROUP_REAL(MODE)       \
    QEL_SUM_GROUP_COMPLEX(MODE)
QEL_SUM_GROUPS(EXTERN)
