// Per-level builds of one portable loop body, and the typed table that picks the build of the SIMD level.
//
// A kernel family writes its loop once, as a type with a static member template
//     template <SimdLevel L> static R run(Args... args);
// and stamps its four builds with LevelBuilds<Body, R(Args...)>. Each build is an entry function that
// carries its level's target attribute and is flattened over the body, so the compiler vectorises the
// inlined body for that level. No translation unit is compiled with -mavx2/-mavx512*: inline and template
// helpers emitted for baseline callers then stay baseline code, and each level's entries are symbols of
// their own. A family keeps its bodies and its instantiation list in its own source file and reaches the
// builds only through the table, so each body is compiled once per level in one place.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <utility>

#include "qel/src/complex.hpp"
#include "qel/src/util/simd.hpp"

// The instruction groups each level's builds may use; the detection requires the same sets
// (qel::util::simd::required_features). Never FMA or F16C: results must match the baseline bit for bit.
#define QEL_SIMD_TARGET_SSE42 "sse2,sse3,ssse3,sse4.1,sse4.2,popcnt"
#define QEL_SIMD_TARGET_AVX2 QEL_SIMD_TARGET_SSE42 ",avx,avx2,bmi,bmi2,lzcnt,movbe"
#define QEL_SIMD_TARGET_AVX512_ISA                                                                    \
    QEL_SIMD_TARGET_AVX2 ",avx512f,avx512bw,avx512dq,avx512vl,avx512cd,avx512vpopcntdq,avx512bitalg," \
                         "avx512vbmi,avx512vbmi2,gfni"
#define QEL_SIMD_TARGET_AVX512 QEL_SIMD_TARGET_AVX512_ISA ",prefer-vector-width=512"
// The same instructions with 256-bit vectors preferred, for the bodies that ask for it (PrefersYmmAtAvx512): a
// loop that streams rows through memory runs faster in ymm than in zmm on the AVX-512 processors measured (the
// rows of NumPy's arrays start 16 bytes past a cache line, so every 64-byte access splits a line). Masks and
// the EVEX forms stay available at that width.
#define QEL_SIMD_TARGET_AVX512_YMM QEL_SIMD_TARGET_AVX512_ISA ",prefer-vector-width=256"

namespace qel::util::simd {

// The kernel block: 4 native vectors of the widest element type a loop touches.
template <SimdLevel L>
constexpr std::size_t kernel_block(std::size_t widest_bytes) {
    return 4 * native_vector_bytes(L) / widest_bytes;
}

// The loop shape shared by every build: whole blocks of B elements (a fixed trip count the compiler
// turns into vector code), then the remaining n mod B elements one at a time by the same operation.
template <std::size_t B, class Element>
inline void blocked_loop(std::size_t n, Element&& element) {
    static_assert(B > 0);
    std::size_t i = 0;
    for (; i + B <= n; i += B) {
        for (std::size_t j = 0; j < B; ++j) element(i + j);
    }
    for (; i < n; ++i) element(i);
}

// Element i of a contiguous byte buffer, read and written unaligned. Complex elements move part by part:
// GCC 12 turns a whole-struct copy into one aggregate move per element and then leaves the block loop at
// 16-byte vectors, while separate parts vectorise at every level's width.
template <class T>
inline T load_element(const std::byte* base, std::size_t i) {
    T v;
    std::memcpy(&v, base + i * sizeof(T), sizeof(T));
    return v;
}
template <class T>
inline void store_element(std::byte* base, std::size_t i, T v) {
    std::memcpy(base + i * sizeof(T), &v, sizeof(T));
}
template <class F>
inline Complex<F> load_element_complex_(const std::byte* p) {
    Complex<F> v;
    std::memcpy(&v.re, p, sizeof(F));
    std::memcpy(&v.im, p + sizeof(F), sizeof(F));
    return v;
}
template <>
inline Complex<float> load_element<Complex<float>>(const std::byte* base, std::size_t i) {
    return load_element_complex_<float>(base + i * sizeof(Complex<float>));
}
template <>
inline Complex<double> load_element<Complex<double>>(const std::byte* base, std::size_t i) {
    return load_element_complex_<double>(base + i * sizeof(Complex<double>));
}
template <class F>
inline void store_element_complex_(std::byte* p, Complex<F> v) {
    std::memcpy(p, &v.re, sizeof(F));
    std::memcpy(p + sizeof(F), &v.im, sizeof(F));
}
template <>
inline void store_element<Complex<float>>(std::byte* base, std::size_t i, Complex<float> v) {
    store_element_complex_<float>(base + i * sizeof(Complex<float>), v);
}
template <>
inline void store_element<Complex<double>>(std::byte* base, std::size_t i, Complex<double> v) {
    store_element_complex_<double>(base + i * sizeof(Complex<double>), v);
}

// One function pointer per level, indexed by the level's code.
template <class Sig>
struct LevelTable;

template <class R, class... Args>
struct LevelTable<R(Args...)> {
    using Fn = R (*)(Args...);

    std::array<Fn, LEVEL_COUNT> entries;

    constexpr Fn operator[](SimdLevel level) const { return entries[level_code(level)]; }
    // The build of the process's level.
    Fn current() const { return (*this)[simd_level()]; }
};

// Whether a body's AVX-512 build prefers 256-bit vectors; a body says so with `static constexpr bool
// AVX512_YMM = true`. Its kernel block (kernel_block<Avx512>) is unchanged, so its results are too.
template <class Body>
concept PrefersYmmAtAvx512 = requires { requires Body::AVX512_YMM; };

// Users name LevelBuilds<Body, R(Args...)>; the third parameter picks the AVX-512 target. It is a parameter
// and not a constraint on two partial specialisations: GCC 12 does not match the out-of-class members of a
// second constrained specialisation to an explicit instantiation declaration, and takes them as used but
// never defined.
template <class Body, class Sig, bool YMM = PrefersYmmAtAvx512<Body>>
struct LevelBuilds;

// The entries are defined out of the class, so they are not inline: an explicit instantiation declaration
// (`extern template struct LevelBuilds<...>`) then keeps every other translation unit from compiling the
// builds again. Stamped twice, once per AVX-512 target, since a target attribute takes a literal only.
#define QEL_SIMD_LEVEL_BUILDS_(YMM, TARGET_AVX512)                                                                   \
    template <class Body, class R, class... Args>                                                                    \
    struct LevelBuilds<Body, R(Args...), YMM> {                                                                      \
        using Table = LevelTable<R(Args...)>;                                                                        \
                                                                                                                     \
        [[gnu::flatten]] static R baseline(Args... args);                                                            \
        [[gnu::target(QEL_SIMD_TARGET_SSE42), gnu::flatten]] static R sse42(Args... args);                           \
        [[gnu::target(QEL_SIMD_TARGET_AVX2), gnu::flatten]] static R avx2(Args... args);                             \
        [[gnu::target(TARGET_AVX512), gnu::flatten]] static R avx512(Args... args);                                  \
                                                                                                                     \
        /* In level-code order: 0 baseline, 1 SSE4.2, 2 AVX-512, 3 AVX2. */                                          \
        static constexpr Table table{{&baseline, &sse42, &avx512, &avx2}};                                           \
                                                                                                                     \
        /* The level is read at every call (a plain load once detected); no length threshold. */                     \
        static R run(Args... args) { return table.current()(std::forward<Args>(args)...); }                          \
    };                                                                                                               \
                                                                                                                     \
    template <class Body, class R, class... Args>                                                                    \
    [[gnu::flatten]] R LevelBuilds<Body, R(Args...), YMM>::baseline(Args... args) {                                  \
        return Body::template run<SimdLevel::Baseline>(std::forward<Args>(args)...);                                 \
    }                                                                                                                \
    template <class Body, class R, class... Args>                                                                    \
    [[gnu::target(QEL_SIMD_TARGET_SSE42), gnu::flatten]] R LevelBuilds<Body, R(Args...), YMM>::sse42(Args... args) { \
        return Body::template run<SimdLevel::Sse42>(std::forward<Args>(args)...);                                    \
    }                                                                                                                \
    template <class Body, class R, class... Args>                                                                    \
    [[gnu::target(QEL_SIMD_TARGET_AVX2), gnu::flatten]] R LevelBuilds<Body, R(Args...), YMM>::avx2(Args... args) {   \
        return Body::template run<SimdLevel::Avx2>(std::forward<Args>(args)...);                                     \
    }                                                                                                                \
    template <class Body, class R, class... Args>                                                                    \
    [[gnu::target(TARGET_AVX512), gnu::flatten]] R LevelBuilds<Body, R(Args...), YMM>::avx512(Args... args) {        \
        return Body::template run<SimdLevel::Avx512>(std::forward<Args>(args)...);                                   \
    }

QEL_SIMD_LEVEL_BUILDS_(false, QEL_SIMD_TARGET_AVX512)
QEL_SIMD_LEVEL_BUILDS_(true, QEL_SIMD_TARGET_AVX512_YMM)
#undef QEL_SIMD_LEVEL_BUILDS_

}  // namespace qel::util::simd
