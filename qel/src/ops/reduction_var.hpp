// The variance and standard deviation kernels: the running state (mean, sum of squared deviations, count), the
// Welford step and the state merge, the finalisation by the reduced count less `ddof`, the nodes `Variance` and
// `StandardDeviation`, and the one list of their element types.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "qel/src/complex.hpp"
#include "qel/src/element_type.hpp"
#include "qel/src/f16.hpp"
#include "qel/src/ops/reduction.hpp"

namespace qel::ops::reduction {

// `ddof` is kept as the caller gave it (negative, fractional, infinite or NaN); only finalisation reads it.
struct VarianceKernel {
    static constexpr std::string_view NAME = "Variance";
    static constexpr bool REFUSES_EMPTY = true;
    double ddof = 0.0;
};

// Folds with the variance's folds; differs in finalisation only.
struct StandardDeviationKernel {
    static constexpr std::string_view NAME = "StandardDeviation";
    static constexpr bool REFUSES_EMPTY = true;
    double ddof = 0.0;
};

namespace _traits {

// The running state of one output: M is f64 for real elements and Complex<f64> for complex ones.
template <class M>
struct VarianceState {
    M mean{};
    double m2 = 0.0;
    std::uint64_t count = 0;
};

}  // namespace _traits

// The fold policy of both kernels, defined in reduction_var_folds.hpp.
template <class T, class K>
struct VarianceFolds;

namespace var_detail {

using _traits::VarianceState;
using RealState = VarianceState<double>;
using ComplexState = VarianceState<Complex<double>>;

template <class T>
inline constexpr bool is_complex_v = element_type::is_complex_v<T>;

// The mean's type and the output type of each element type.
template <class T>
using MeanOf = std::conditional_t<is_complex_v<T>, Complex<double>, double>;
template <class T>
using StateOf = VarianceState<MeanOf<T>>;

template <class T>
struct OutputOfT {
    using type = double;
};
template <>
struct OutputOfT<float> {
    using type = float;
};
template <>
struct OutputOfT<f16> {
    using type = f16;
};
template <>
struct OutputOfT<Complex<float>> {
    using type = float;
};
template <class T>
using OutputOf = typename OutputOfT<T>::type;

// The value an element brings into a state: exact for every type but i64 and u64, which round to nearest;
// any non-zero bool byte is 1.0; f16 widened exactly through f32 (a NaN comes out quiet with its sign).
template <class T>
inline MeanOf<T> value_of(T x) {
    if constexpr (std::is_same_v<T, Bool>) {
        // The byte capped at 1 rather than a test of byte != 0, which GCC turns into branches on the data; through
        // i32, which every level converts in vectors.
        return static_cast<double>(static_cast<std::int32_t>(std::min<std::uint8_t>(x.value, 1)));
    } else if constexpr (std::is_same_v<T, f16>) {
        return static_cast<double>(x.to_f32());
    } else if constexpr (is_complex_v<T>) {
        return Complex<double>{static_cast<double>(x.re), static_cast<double>(x.im)};
    } else {
        return static_cast<double>(x);
    }
}

// The Welford step: count + 1, then delta = x - mean, mean + delta / n, m2 + (x - new mean) * delta, each one
// rounded operation.
inline RealState welford(RealState s, double x) {
    s.count += 1;
    const double n = static_cast<double>(s.count);
    const double delta = x - s.mean;
    s.mean = s.mean + delta / n;
    s.m2 = s.m2 + (x - s.mean) * delta;
    return s;
}

// Complex: per part, and the two parts' products summed before they reach m2. The barriers keep GCC from
// pairing the interleaved products into a fused add-subtract at AVX-512.
inline ComplexState welford(ComplexState s, Complex<double> x) {
    s.count += 1;
    const double n = static_cast<double>(s.count);
    const double dre = x.re - s.mean.re;
    const double dim = x.im - s.mean.im;
    s.mean.re = s.mean.re + dre / n;
    s.mean.im = s.mean.im + dim / n;
    const double pre = __builtin_assoc_barrier((x.re - s.mean.re) * dre);
    const double pim = __builtin_assoc_barrier((x.im - s.mean.im) * dim);
    s.m2 = s.m2 + (pre + pim);
    return s;
}

// The mean and m2 of the merge r of a (left) with b (right), given w = nb / n and q = na nb / n.
inline void merge_moments(RealState& r, const RealState& a, const RealState& b, double w, double q) {
    const double delta = b.mean - a.mean;
    r.mean = a.mean + delta * w;
    r.m2 = (a.m2 + b.m2) + (delta * delta) * q;
}

// Complex: the mean moves by the full product of delta and (w, +0), both zero products formed, so that an
// infinite or NaN part of delta makes the other part NaN as well.
inline void merge_moments(ComplexState& r, const ComplexState& a, const ComplexState& b, double w, double q) {
    const double dre = b.mean.re - a.mean.re;
    const double dim = b.mean.im - a.mean.im;
    const double re_w = __builtin_assoc_barrier(dre * w);
    const double im_0 = __builtin_assoc_barrier(dim * 0.0);
    const double re_0 = __builtin_assoc_barrier(dre * 0.0);
    const double im_w = __builtin_assoc_barrier(dim * w);
    r.mean.re = a.mean.re + (re_w - im_0);
    r.mean.im = a.mean.im + (re_0 + im_w);
    const double sq_re = __builtin_assoc_barrier(dre * dre);
    const double sq_im = __builtin_assoc_barrier(dim * dim);
    r.m2 = (a.m2 + b.m2) + (sq_re + sq_im) * q;
}

// The state merge of a (left, earlier elements) with b (right): the mean stays anchored at a, so exchanging
// them changes the rounding. The count of the whole is converted from the integer sum.
template <class M>
inline VarianceState<M> merge(const VarianceState<M>& a, const VarianceState<M>& b) {
    if (a.count == 0) return b;
    if (b.count == 0) return a;
    VarianceState<M> r;
    r.count = a.count + b.count;
    const double na = static_cast<double>(a.count);
    const double nb = static_cast<double>(b.count);
    const double n = static_cast<double>(r.count);
    const double w = nb / n;
    const double q = (na * nb) / n;
    merge_moments(r, a, b, w, q);
    return r;
}

// Turns a state's m2 into an output: m2 / d with d = count - ddof computed once, or the canonical NaN when d is
// not positive (a NaN d is not, and gives NaN through the division). f32 outputs round the f64 quotient to f32;
// f16 outputs round it to f32, then to f16. The standard deviation is the square root of the written variance,
// in the output's precision (in f32 for f16, of the variance already rounded to f16).
template <class Out, bool SQRT>
struct VarianceFinalizer {
    double d = 0.0;
    bool undefined = true;

    VarianceFinalizer() = default;
    VarianceFinalizer(std::uint64_t count, double ddof) : d(static_cast<double>(count) - ddof), undefined(d <= 0.0) {}

    Out finish(double m2) const {
        if (undefined) return canonical_nan<Out>();
        const double v = m2 / d;
        if constexpr (std::is_same_v<Out, double>) {
            if constexpr (SQRT) {
                return std::sqrt(v);
            } else {
                return v;
            }
        } else if constexpr (std::is_same_v<Out, float>) {
            const float f = static_cast<float>(v);
            if constexpr (SQRT) {
                return std::sqrt(f);
            } else {
                return f;
            }
        } else {
            const f16 h = f16::from_f32(static_cast<float>(v));
            if constexpr (SQRT) {
                return f16::from_f32(std::sqrt(h.to_f32()));
            } else {
                return h;
            }
        }
    }

    template <class State>
    Out operator()(const State& s) const {
        return finish(s.m2);
    }

    // The output of a reduction over no element: the finalisation of the zero state with a count of 0.
    static Out empty(double ddof) {
        VarianceFinalizer f;
        f.d = 0.0 - ddof;
        f.undefined = f.d <= 0.0;
        return f.finish(0.0);
    }
};

// The rules of both kernels for element type T; they differ in SQRT only.
template <class T, class K, bool SQRT>
struct VarianceOps {
    using State = StateOf<T>;
    using Output = OutputOf<T>;
    using Finalizer = VarianceFinalizer<Output, SQRT>;
    using Folds = VarianceFolds<T, K>;
    // Long runs are split in two and folded pairwise.
    static constexpr bool SPLITS = true;
    static constexpr bool NEEDS_FINALIZE = true;
    static constexpr bool HAS_EMPTY = true;

    // The Welford step from the zero state.
    static State init(T x) { return welford(State{}, value_of(x)); }
    static State fold(State s, T x) { return welford(s, value_of(x)); }
    static State merge(const State& a, const State& b) { return var_detail::merge(a, b); }
    static Finalizer finalizer(const K& kernel, std::uint64_t count) { return Finalizer(count, kernel.ddof); }
    static Output empty_value(const K& kernel) { return Finalizer::empty(kernel.ddof); }
};

}  // namespace var_detail

template <class T>
struct ReductionKernel<VarianceKernel, T> : var_detail::VarianceOps<T, VarianceKernel, false> {};
template <class T>
struct ReductionKernel<StandardDeviationKernel, T> : var_detail::VarianceOps<T, StandardDeviationKernel, true> {};

}  // namespace qel::ops::reduction

// X(T) for each element type of `var` and `std`, in the search order of their dispatch tables (exact entries: the
// order changes nothing).
#define QEL_FOR_EACH_VARIANCE_REDUCTION_TYPE(...) QEL_BOOL_TYPE(__VA_ARGS__) QEL_NUMERIC_TYPES(__VA_ARGS__)

// The rows of one element type, MODE = EXTERN or INSTANTIATE: the variance and the standard deviation.
#define QEL_VARIANCE_STD(MODE, T)                                 \
    QEL_REDUCTION(MODE, ::qel::ops::reduction::VarianceKernel, T) \
    QEL_REDUCTION(MODE, ::qel::ops::reduction::StandardDeviationKernel, T)
// With their level builds, which reduction_var_folds.hpp declares: QEL_VARIANCE_BUILDS_EXTERN is empty here.
#define QEL_VARIANCE_ROWS(MODE, T) QEL_VARIANCE_STD(MODE, T) QEL_VARIANCE_BUILDS_##MODE(T)
#define QEL_VARIANCE_BUILDS_EXTERN(T)

// The family's instantiation groups, MODE = EXTERN or INSTANTIATE: each is compiled once, by one line
// QEL_VARIANCE_GROUP_<GROUP>(INSTANTIATE) in reduction_var_<group>.cpp (after reduction_var_folds.hpp).
#define QEL_VARIANCE_GROUP_NARROW_INT(MODE) \
    QEL_BOOL_TYPE(QEL_VARIANCE_ROWS, MODE) QEL_NARROW_INT_TYPES(QEL_VARIANCE_ROWS, MODE)
#define QEL_VARIANCE_GROUP_WIDE_INT(MODE) QEL_WIDE_INT_TYPES(QEL_VARIANCE_ROWS, MODE)
#define QEL_VARIANCE_GROUP_F16(MODE) QEL_VARIANCE_ROWS(MODE, ::qel::f16)
#define QEL_VARIANCE_GROUP_REAL(MODE) QEL_VARIANCE_ROWS(MODE, float) QEL_VARIANCE_ROWS(MODE, double)
#define QEL_VARIANCE_GROUP_COMPLEX(MODE) QEL_COMPLEX_TYPES(QEL_VARIANCE_ROWS, MODE)
#define QEL_VARIANCE_GROUPS(MODE)       \
    QEL_VARIANCE_GROUP_NARROW_INT(MODE) \
    QEL_VARIANCE_GROUP_WIDE_INT(MODE)   \
    QEL_VARIANCE_GROUP_F16(MODE)        \
    QEL_VARIANCE_GROUP_REAL(MODE)       \
    QEL_VARIANCE_GROUP_COMPLEX(MODE)
QEL_VARIANCE_GROUPS(EXTERN)
