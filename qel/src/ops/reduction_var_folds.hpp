// The folds of the variance and standard deviation: the pairwise leaf (accumulators side by side, one Welford
// step per element, a halving tree of merges) with its level builds, the pairwise split, the one-cell fold with
// its level builds, the contiguous multi-cell body and the family's fold policy. The strided multi-cell fold,
// finalisation and the node's read entry are the framework's (reduction_folds.hpp) over the rules of
// reduction_var.hpp. Include it only in the source files
// that instantiate the family and in its tests.
//
// One-cell runs fold in blocks of 8 elements at the baseline, SSE4.2 and AVX2 levels and of 16 at AVX-512,
// contiguous or strided alike, so that a run gives the same bits wherever its elements lie: a variance's last
// bits may depend on the level. Multi-cell folds and finalisation give the same bits at every level.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "qel/src/ops/reduction_folds.hpp"
#include "qel/src/ops/reduction_var.hpp"

namespace qel::ops::reduction {

namespace var_detail {

// The fold block of the contiguous folds of level L.
template <SimdLevel L>
constexpr std::size_t contiguous_block() {
    return L == SimdLevel::Avx512 ? 16 : 8;
}

// A count inside a leaf (at most 2048) as f64: exact, one signed conversion.
inline double small_count(std::size_t k) { return static_cast<double>(static_cast<std::int64_t>(k)); }

// B lanes of f64 as one value; each build lowers it to the vectors of its level (two 512-bit vectors, four
// 256-bit or eight 128-bit ones for B = 16), lane-wise IEEE operations like the scalar ones.
template <std::size_t B>
using Lanes [[gnu::vector_size(B * sizeof(double))]] = double;

// The values of elements c .. c + B - 1 (load(j) gives element j's value), one lane each.
// (Written through a reference: a vector wider than the baseline's in a signature would change its ABI.)
template <std::size_t B, class Load>
inline void load_lanes(Lanes<B>& out, const Load& load, std::size_t c) {
    double v[B];
    for (std::size_t p = 0; p < B; ++p) v[p] = load(c + p);
    std::memcpy(&out, v, sizeof(out));
}

// The leaf over n = m × B elements (load(j) gives the value of element j): accumulator p takes elements p,
// p + B, p + 2B, ... by the Welford step from the zero state, then the halving tree merges accumulator p with
// p + w for w = B/2, ..., 1, the lower one on the left. The accumulators' means and m2 are lanes of vectors and
// share one count, so every operation of a block's B steps is one lane-wise operation.
template <class T, std::size_t B, class Load>
inline StateOf<T> leaf(const Load& load, std::size_t n) {
    static_assert(B > 0 && (B & (B - 1)) == 0, "the fold block is a power of two");
    using V = Lanes<B>;
    StateOf<T> acc[B];
    std::size_t k = 1;
    const V zero{};
    if constexpr (!is_complex_v<T>) {
        // The first step from the zero state, its subtraction of +0 and division by 1 left out (both exact).
        V x0;
        load_lanes<B>(x0, load, 0);
        V mean = zero + x0;
        V m2 = zero + (x0 - mean) * x0;
        for (std::size_t c = B; c < n; c += B) {
            ++k;
            const V kv = zero + small_count(k);
            V x;
            load_lanes<B>(x, load, c);
            const V d = x - mean;
            mean = mean + d / kv;
            m2 = m2 + (x - mean) * d;
        }
        for (std::size_t p = 0; p < B; ++p) acc[p] = {mean[p], m2[p], k};
    } else {
        const auto re_of = [&load](std::size_t j) { return load(j).re; };
        const auto im_of = [&load](std::size_t j) { return load(j).im; };
        V xr0, xi0;
        load_lanes<B>(xr0, re_of, 0);
        load_lanes<B>(xi0, im_of, 0);
        V re = zero + xr0;
        V im = zero + xi0;
        V m2 = zero + (__builtin_assoc_barrier((xr0 - re) * xr0) + __builtin_assoc_barrier((xi0 - im) * xi0));
        for (std::size_t c = B; c < n; c += B) {
            ++k;
            const V kv = zero + small_count(k);
            V xr, xi;
            load_lanes<B>(xr, re_of, c);
            load_lanes<B>(xi, im_of, c);
            const V dr = xr - re;
            const V di = xi - im;
            re = re + dr / kv;
            im = im + di / kv;
            m2 = m2 + (__builtin_assoc_barrier((xr - re) * dr) + __builtin_assoc_barrier((xi - im) * di));
        }
        for (std::size_t p = 0; p < B; ++p) acc[p] = {{re[p], im[p]}, m2[p], k};
    }
    for (std::size_t w = B / 2; w >= 1; w /= 2) {
        for (std::size_t p = 0; p < w; ++p) acc[p] = merge(acc[p], acc[p + w]);
    }
    return acc[0];
}

// The contiguous leaf of one level over n elements from src (a multiple of the level's fold block, at most
// 2048).
template <class T>
struct LeafBody {
    template <SimdLevel L>
    static StateOf<T> run(const std::byte* src, std::size_t n) {
        return leaf<T, contiguous_block<L>()>(
            [src](std::size_t j) { return value_of(util::simd::load_element<T>(src, j)); }, n);
    }
};

// The strided leaf of one level over n elements `stride` bytes apart: a build of its own, as the recursive fold
// that calls it is compiled outside the level's build.
template <class T>
struct StridedLeafBody {
    template <SimdLevel L>
    static StateOf<T> run(const std::uint8_t* src, std::ptrdiff_t stride, std::size_t n) {
        return leaf<T, contiguous_block<L>()>(
            [src, stride](std::size_t j) { return value_of(folds_detail::load_at<T>(strided_at(src, j, stride))); }, n);
    }
};

template <class T>
struct OneCellBody;
template <class T>
struct StridedOneCellBody;

// merge as a callable (the pairwise tree's merge).
template <class T>
struct Merge {
    StateOf<T> operator()(const StateOf<T>& a, const StateOf<T>& b) const { return merge(a, b); }
};

}  // namespace var_detail

template <class T>
using VarianceStridedLeafBuilds =
    util::simd::LevelBuilds<var_detail::StridedLeafBody<T>,
                            var_detail::StateOf<T>(const std::uint8_t*, std::ptrdiff_t, std::size_t)>;

template <class T>
using VarianceLeafBuilds =
    util::simd::LevelBuilds<var_detail::LeafBody<T>, var_detail::StateOf<T>(const std::byte*, std::size_t)>;
template <class T>
using VarianceOneCellBuilds =
    util::simd::LevelBuilds<var_detail::OneCellBody<T>, var_detail::StateOf<T>(const std::byte*, std::size_t)>;
template <class T>
using VarianceStridedOneCellBuilds =
    util::simd::LevelBuilds<var_detail::StridedOneCellBody<T>,
                            var_detail::StateOf<T>(const std::uint8_t*, std::ptrdiff_t, std::size_t)>;

// The contiguous pairwise fold of level L over elements start .. start + n - 1 (n a positive multiple of L's
// fold block B): up to 2048 elements one leaf of L's build; longer ranges are cut at half their length rounded
// down to a multiple of B, the left part folded first, and the parts merged (left on the left). The cut and the
// merge are ordinary code, alike at every level.
template <class T, class K, SimdLevel L>
    requires std::same_as<K, VarianceKernel>
[[gnu::noinline]] var_detail::StateOf<T> fold_pairwise(const std::byte* src, std::size_t start, std::size_t n) {
    const auto leaf = [src, start](std::uint64_t s, std::uint64_t c) {
        return VarianceLeafBuilds<T>::table[L](src + (start + s) * sizeof(T), static_cast<std::size_t>(c));
    };
    return PairwiseTree<var_detail::contiguous_block<L>(), true>::fold(0, n, leaf, var_detail::Merge<T>{});
}

// The strided pairwise fold of level L over elements start .. start + n - 1, `stride` bytes apart (n a positive
// multiple of L's fold block): the cut, the merge and the leaves of the contiguous fold of L, so that a run gives
// the same bits wherever its elements lie.
template <class T, class K, SimdLevel L>
    requires std::same_as<K, VarianceKernel>
[[gnu::noinline]] var_detail::StateOf<T> fold_pairwise(const std::uint8_t* src, std::ptrdiff_t stride,
                                                       std::size_t start, std::size_t n) {
    const auto leaf = [src, stride, start](std::uint64_t s, std::uint64_t c) {
        return VarianceStridedLeafBuilds<T>::table[L](strided_at(src, start + s, stride), stride,
                                                      static_cast<std::size_t>(c));
    };
    return PairwiseTree<var_detail::contiguous_block<L>(), true>::fold(0, n, leaf, var_detail::Merge<T>{});
}

namespace var_detail {

// The state of a contiguous one-cell run at level L: a run shorter than L's fold block by Welford steps from
// the zero state; otherwise the pairwise fold of L over its whole blocks, then the remaining elements in order.
template <class T>
struct OneCellBody {
    template <SimdLevel L>
    static StateOf<T> run(const std::byte* src, std::size_t len) {
        constexpr std::size_t B = contiguous_block<L>();
        const std::size_t whole = len & ~(B - 1);
        StateOf<T> r{};
        if (whole != 0) r = fold_pairwise<T, VarianceKernel, L>(src, 0, whole);
        for (std::size_t i = whole; i < len; ++i) r = welford(r, value_of(util::simd::load_element<T>(src, i)));
        return r;
    }
};

// The state of a strided one-cell run at level L, as OneCellBody folds a contiguous one.
template <class T>
struct StridedOneCellBody {
    template <SimdLevel L>
    static StateOf<T> run(const std::uint8_t* src, std::ptrdiff_t stride, std::size_t len) {
        constexpr std::size_t B = contiguous_block<L>();
        const std::size_t whole = len & ~(B - 1);
        StateOf<T> r{};
        if (whole != 0) r = fold_pairwise<T, VarianceKernel, L>(src, stride, 0, whole);
        for (std::size_t i = whole; i < len; ++i) {
            r = welford(r, value_of(folds_detail::load_at<T>(strided_at(src, i, stride))));
        }
        return r;
    }
};

}  // namespace var_detail

namespace var_detail {

template <std::size_t W>
using LaneBits [[gnu::vector_size(W * sizeof(double))]] = std::int64_t;

// Loads and stores of W lanes at any address (states' records, which a caller may place at any byte), a vector at a
// time: a copy through the stack would store narrower halves there that the wide loads wait for. One type a width, so
// that the alignment below the vector's holds (an attribute of a type that depends on W is dropped); below it, the
// moves are the unaligned ones whatever the alignment, so one byte costs nothing over eight.
template <std::size_t W>
struct RecordWords;
#define QEL_VAR_RECORD_WORDS_(W_)                                                                                   \
    template <>                                                                                                     \
    struct RecordWords<W_> {                                                                                        \
        typedef std::int64_t Unaligned __attribute__((vector_size(W_ * sizeof(double)), may_alias, aligned(1)));    \
        static void load(LaneBits<W_>& out, const std::byte* at) { out = *reinterpret_cast<const Unaligned*>(at); } \
        static void store(std::byte* at, const LaneBits<W_>& v) { *reinterpret_cast<Unaligned*>(at) = v; }          \
    };
QEL_VAR_RECORD_WORDS_(2)
QEL_VAR_RECORD_WORDS_(4)
QEL_VAR_RECORD_WORDS_(8)
#undef QEL_VAR_RECORD_WORDS_

// The lane index that gathers field F of record j of W adjacent records of R eight-byte words each (record
// j's field at word R j + F): out of the concatenation of two vectors (step 1), or out of step 1's result (lanes
// 0 .. W - 1, for the words below 2W) and a third vector (lanes W .. 2W - 1, for the words from 2W) (step 2).
constexpr std::int64_t gather_index(std::size_t w, std::size_t r, std::size_t f, int step, std::size_t j) {
    const std::size_t word = r * j + f;
    if (step == 1) return static_cast<std::int64_t>(word < 2 * w ? word : 0);
    return static_cast<std::int64_t>(word < 2 * w ? j : w + word - 2 * w);
}

template <std::size_t W, std::size_t R, std::size_t F, int STEP, class Seq = std::make_index_sequence<W>>
struct GatherMask;
template <std::size_t W, std::size_t R, std::size_t F, int STEP, std::size_t... J>
struct GatherMask<W, R, F, STEP, std::index_sequence<J...>> {
    static constexpr LaneBits<W> value{gather_index(W, R, F, STEP, J)...};
};

// The lane index that puts word j of vector V of W adjacent records of three eight-byte fields together (word V W + j
// is field f = (V W + j) mod 3 of record r = (V W + j) / 3): fields 0 and 1 out of the concatenation of their vectors
// (step 1), then field 2 out of the concatenation of step 1's result and its vector (step 2).
constexpr std::int64_t scatter_index(std::size_t w, std::size_t v, int step, std::size_t j) {
    const std::size_t word = v * w + j, f = word % 3, r = word / 3;
    if (step == 1) return static_cast<std::int64_t>(f == 0 ? r : f == 1 ? w + r : 0);
    return static_cast<std::int64_t>(f == 2 ? w + r : j);
}

template <std::size_t W, std::size_t V, int STEP, class Seq = std::make_index_sequence<W>>
struct ScatterMask;
template <std::size_t W, std::size_t V, int STEP, std::size_t... J>
struct ScatterMask<W, V, STEP, std::index_sequence<J...>> {
    static constexpr LaneBits<W> value{scatter_index(W, V, STEP, J)...};
};

}  // namespace var_detail

namespace var_detail {

// W adjacent states of a contiguous run held as lanes (W lanes of the level's vector): their mean (real part and, for
// complex states, imaginary part), m2 and count, each field in lanes of its own. Loaded from the states' records (by
// shuffles for the real states, field by field for the complex ones), stepped lane-wise by the Welford step of each
// element, and stored back interleaved. Every lane takes exactly the operations of its state's scalar step, so every
// level leaves the same bits.
template <class T, std::size_t W>
struct StateLanes {
    using State = StateOf<T>;
    using V = Lanes<W>;
    using U = LaneBits<W>;
    static constexpr bool COMPLEX = is_complex_v<T>;
    // Eight-byte words per state: mean (one or two), m2, count.
    static constexpr std::size_t R = COMPLEX ? 4 : 3;
    static_assert(sizeof(State) == R * sizeof(double));

    V re, im{}, m2;
    U count;

    // The values of elements i .. i + W - 1 of a contiguous run, real and imaginary parts.
    static void values(const std::byte* src, std::size_t i, V& vxr, V& vxi) {
        double xr[W], xi[W];
        for (std::size_t p = 0; p < W; ++p) {
            const auto x = value_of(util::simd::load_element<T>(src, i + p));
            if constexpr (COMPLEX) {
                xr[p] = x.re;
                xi[p] = x.im;
            } else {
                xr[p] = x;
            }
        }
        std::memcpy(&vxr, xr, sizeof(V));
        if constexpr (COMPLEX) std::memcpy(&vxi, xi, sizeof(V));
    }

    // The states initialised from their first elements (the zero state's first step).
    void init(const V& vxr, const V& vxi) {
        const V zero{};
        re = zero + vxr;
        if constexpr (COMPLEX) {
            im = zero + vxi;
            m2 = zero + (__builtin_assoc_barrier((vxr - re) * vxr) + __builtin_assoc_barrier((vxi - im) * vxi));
        } else {
            m2 = zero + (vxr - re) * vxr;
        }
        count = U{} + 1;
    }

    void load(const std::byte* block) {
        U ure, uim{}, um2;
        if constexpr (R == 3) {
            // Three words a record: each field gathered from the three vectors in two shuffles.
            U w[R];
            for (std::size_t k = 0; k < R; ++k) RecordWords<W>::load(w[k], block + k * sizeof(U));
            const U ab0 = __builtin_shuffle(w[0], w[1], GatherMask<W, R, 0, 1>::value);
            const U ab1 = __builtin_shuffle(w[0], w[1], GatherMask<W, R, 1, 1>::value);
            const U ab2 = __builtin_shuffle(w[0], w[1], GatherMask<W, R, 2, 1>::value);
            ure = __builtin_shuffle(ab0, w[2], GatherMask<W, R, 0, 2>::value);
            um2 = __builtin_shuffle(ab1, w[2], GatherMask<W, R, 1, 2>::value);
            count = __builtin_shuffle(ab2, w[2], GatherMask<W, R, 2, 2>::value);
        } else {
            State st[W];
            std::memcpy(st, block, sizeof(st));
            std::int64_t fre[W], fim[W], fm2[W], fcount[W];
            for (std::size_t p = 0; p < W; ++p) {
                fre[p] = std::bit_cast<std::int64_t>(st[p].mean.re);
                fim[p] = std::bit_cast<std::int64_t>(st[p].mean.im);
                fm2[p] = std::bit_cast<std::int64_t>(st[p].m2);
                fcount[p] = static_cast<std::int64_t>(st[p].count);
            }
            std::memcpy(&ure, fre, sizeof(U));
            std::memcpy(&uim, fim, sizeof(U));
            std::memcpy(&um2, fm2, sizeof(U));
            std::memcpy(&count, fcount, sizeof(U));
        }
        re = V(ure);
        im = V(uim);
        m2 = V(um2);
    }

    // The counts as f64, correctly rounded. Below 2^52 (any count a read reaches) exactly, as the bits of 2^52 + count
    // less 2^52: the levels without a vector conversion from 64-bit integers would otherwise convert lane by lane.
    // Past it, through the two 32-bit halves (both exact), one rounding. (Written through a reference, as load_lanes.)
    void counts(V& n) const {
        const U high = count >> 52;
        std::int64_t any_high = 0;
        for (std::size_t p = 0; p < W; ++p) any_high |= high[p];
        if (any_high == 0) [[likely]] {
            constexpr std::int64_t TWO_52_BITS = 0x4330000000000000;
            n = V(count | TWO_52_BITS) - 0x1p52;
            return;
        }
        n = __builtin_convertvector(count >> 32 & 0xffffffff, V) * 0x1p32 +
            __builtin_convertvector(count & 0xffffffff, V);
    }

    // One Welford step of each lane.
    void step(const V& vxr, const V& vxi) {
        count = count + 1;
        V n;
        counts(n);
        const V dr = vxr - re;
        re = re + dr / n;
        if constexpr (COMPLEX) {
            const V di = vxi - im;
            im = im + di / n;
            m2 = m2 + (__builtin_assoc_barrier((vxr - re) * dr) + __builtin_assoc_barrier((vxi - im) * di));
        } else {
            m2 = m2 + (vxr - re) * dr;
        }
    }

    void store(std::byte* block) const {
        if constexpr (R == 3) {
            // The inverse of load's shuffles: each of the three vectors of records put together from the fields.
            const U ure = U(re), um2 = U(m2);
            const auto put = [&]<std::size_t... K>(std::index_sequence<K...>) {
                const U w[R] = {__builtin_shuffle(__builtin_shuffle(ure, um2, ScatterMask<W, K, 1>::value), count,
                                                  ScatterMask<W, K, 2>::value)...};
                for (std::size_t k = 0; k < R; ++k) RecordWords<W>::store(block + k * sizeof(U), w[k]);
            };
            put(std::make_index_sequence<R>{});
            return;
        }
        State out[W];
        for (std::size_t p = 0; p < W; ++p) {
            if constexpr (COMPLEX) {
                out[p].mean = {re[p], im[p]};
            } else {
                out[p].mean = re[p];
            }
            out[p].m2 = m2[p];
            out[p].count = static_cast<std::uint64_t>(count[p]);
        }
        std::memcpy(block, out, sizeof(out));
    }
};

}  // namespace var_detail

// Element i of a contiguous run into state i, W states per step (var_detail::StateLanes); the remaining states one
// at a time by the same step.
template <class T, bool FIRST>
struct MultiCellBody<T, VarianceKernel, FIRST> {
    using State = var_detail::StateOf<T>;

    template <SimdLevel L>
    static void run(const std::byte* src, std::byte* states, std::size_t len) {
        constexpr std::size_t W = util::simd::native_vector_bytes(L) / sizeof(double);
        using Lanes = var_detail::StateLanes<T, W>;
        std::size_t i = 0;
        for (; i + W <= len; i += W) {
            typename Lanes::V vxr, vxi{};
            Lanes::values(src, i, vxr, vxi);
            std::byte* block = states + i * sizeof(State);
            Lanes lanes;
            if constexpr (FIRST) {
                lanes.init(vxr, vxi);
            } else {
                lanes.load(block);
                lanes.step(vxr, vxi);
            }
            lanes.store(block);
        }
        for (; i < len; ++i) fold_cell<T, VarianceKernel, FIRST>(src, states, i);
    }
};

// Rows of elements folded into one run of states, element i of each row into state i, the rows in order: W states
// held as lanes through up to GROUP rows at a time, so that their records are taken apart and put together once per
// group rather than once per row (each division of the Welford step stays its own, one per element).
template <class T>
struct RowsBody<T, VarianceKernel> {
    using State = var_detail::StateOf<T>;
    static constexpr std::size_t GROUP = 16;
    static constexpr std::size_t INTERLEAVE = 4;

    template <SimdLevel L>
    static void run(const std::byte* src, std::ptrdiff_t row_stride, std::size_t rows, std::byte* states,
                    std::size_t len) {
        constexpr std::size_t W = util::simd::native_vector_bytes(L) / sizeof(double);
        using Lanes = var_detail::StateLanes<T, W>;
        for (std::size_t r = 0; r < rows; r += GROUP) {
            const std::size_t g = std::min(GROUP, rows - r);
            const std::byte* first = strided_at(src, r, row_stride);
            std::size_t i = 0;
            // INTERLEAVE blocks of W states step side by side: one block's steps form a chain through its
            // divisions, and independent chains keep the divider busy.
            const auto blocks = [&]<std::size_t N>(std::integral_constant<std::size_t, N>) {
                for (; i + N * W <= len; i += N * W) {
                    Lanes lanes[N];
                    for (std::size_t u = 0; u < N; ++u) lanes[u].load(states + (i + u * W) * sizeof(State));
                    for (std::size_t k = 0; k < g; ++k) {
                        const std::byte* row = strided_at(first, k, row_stride);
                        for (std::size_t u = 0; u < N; ++u) {
                            typename Lanes::V vxr, vxi{};
                            Lanes::values(row, i + u * W, vxr, vxi);
                            lanes[u].step(vxr, vxi);
                        }
                    }
                    for (std::size_t u = 0; u < N; ++u) lanes[u].store(states + (i + u * W) * sizeof(State));
                }
            };
            blocks(std::integral_constant<std::size_t, INTERLEAVE>{});
            blocks(std::integral_constant<std::size_t, 1>{});
            for (; i < len; ++i) {
                for (std::size_t k = 0; k < g; ++k) {
                    fold_cell<T, VarianceKernel, false>(strided_at(first, k, row_stride), states, i);
                }
            }
        }
    }
};

// The fold policy of the variance and the standard deviation: the standard deviation folds with the variance's
// instances (which read no `ddof`); a one-cell run folds by the leaf and pairwise fold above. The multi-cell
// steps and the rows step are the default ones, whose contiguous bodies are the variance's (MultiCellBody and
// RowsBody above).
template <class T, class K>
struct VarianceFolds : DefaultFolds<T, K> {
    using FoldKernel = VarianceKernel;
    static VarianceKernel fold_kernel(const K& kernel) { return VarianceKernel{kernel.ddof}; }

    // The run's state R (the build of the process's level, contiguous or strided, in the same blocks), then the
    // stored state becomes R when the run holds the state's first element (offset 0), else merge(stored state, R).
    template <bool CONTIGUOUS>
    static void one_cell(const K&, const FoldInnerLoopArgs& args) {
        using State = var_detail::StateOf<T>;
        QEL_ASSERT(args.len != 0, "assertion failed: a one-cell run has at least one element");
        State r{};
        if constexpr (CONTIGUOUS) {
            r = VarianceOneCellBuilds<T>::run(reinterpret_cast<const std::byte*>(args.src.data()), args.len);
        } else {
            r = VarianceStridedOneCellBuilds<T>::run(args.src.data(), args.src_stride, args.len);
        }
        if (args.offset != 0) r = var_detail::merge(folds_detail::load_at<State>(args.states.data()), r);
        folds_detail::store_at<State>(args.states.data(), r);
    }
};

}  // namespace qel::ops::reduction

// The level builds of the variance family for one element type, as one list: declared extern (QEL_VARIANCE_
// BUILDS_(extern, T)) wherever this header is included, defined (QEL_VARIANCE_BUILDS_(, T)) in the family's
// source file of T, so that every other unit, the tests included, links to those.
#define QEL_VARIANCE_BUILDS_(EXTERN, T)                                                                             \
    EXTERN template struct ::qel::util::simd::LevelBuilds<::qel::ops::reduction::var_detail::LeafBody<T>,           \
                                                          ::qel::ops::reduction::var_detail::StateOf<T>(            \
                                                              const std::byte*, std::size_t)>;                      \
    EXTERN template struct ::qel::util::simd::LevelBuilds<::qel::ops::reduction::var_detail::OneCellBody<T>,        \
                                                          ::qel::ops::reduction::var_detail::StateOf<T>(            \
                                                              const std::byte*, std::size_t)>;                      \
    EXTERN template struct ::qel::util::simd::LevelBuilds<::qel::ops::reduction::var_detail::StridedOneCellBody<T>, \
                                                          ::qel::ops::reduction::var_detail::StateOf<T>(            \
                                                              const std::uint8_t*, std::ptrdiff_t, std::size_t)>;   \
    EXTERN template struct ::qel::util::simd::LevelBuilds<                                                          \
        ::qel::ops::reduction::MultiCellBody<T, ::qel::ops::reduction::VarianceKernel, true>,                       \
        void(const std::byte*, std::byte*, std::size_t)>;                                                           \
    EXTERN template struct ::qel::util::simd::LevelBuilds<                                                          \
        ::qel::ops::reduction::MultiCellBody<T, ::qel::ops::reduction::VarianceKernel, false>,                      \
        void(const std::byte*, std::byte*, std::size_t)>;                                                           \
    EXTERN template struct ::qel::util::simd::LevelBuilds<                                                          \
        ::qel::ops::reduction::RowsBody<T, ::qel::ops::reduction::VarianceKernel>,                                  \
        void(const std::byte*, std::ptrdiff_t, std::size_t, std::byte*, std::size_t)>;                              \
    EXTERN template struct ::qel::util::simd::LevelBuilds<                                                          \
        ::qel::ops::reduction::FinalizeBody<T, ::qel::ops::reduction::VarianceKernel>,                              \
        void(const std::byte*, std::byte*, std::size_t,                                                             \
             ::qel::ops::reduction::ReductionKernel<::qel::ops::reduction::VarianceKernel, T>::Finalizer)>;         \
    EXTERN template struct ::qel::util::simd::LevelBuilds<                                                          \
        ::qel::ops::reduction::FinalizeBody<T, ::qel::ops::reduction::StandardDeviationKernel>,                     \
        void(const std::byte*, std::byte*, std::size_t,                                                             \
             ::qel::ops::reduction::ReductionKernel<::qel::ops::reduction::StandardDeviationKernel, T>::Finalizer)>;

#define QEL_VARIANCE_BUILDS_EXTERN_(T) QEL_VARIANCE_BUILDS_(extern, T)
QEL_FOR_EACH_VARIANCE_REDUCTION_TYPE(QEL_VARIANCE_BUILDS_EXTERN_)
#undef QEL_VARIANCE_BUILDS_EXTERN_

// The level builds of T, compiled with its read entries (QEL_VARIANCE_ROWS(INSTANTIATE, T), in the groups of
// reduction_var.hpp).
#define QEL_VARIANCE_BUILDS_INSTANTIATE(T) QEL_VARIANCE_BUILDS_(, T)
