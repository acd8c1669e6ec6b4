// Per-element rules of the bitwise family: and, or, xor and not (bool and the eight integer types), shifts and
// rotations (the amount reduced modulo the bit width), bit reversal and byte swap, and the four bit counts
// (u32 results), with the one list of element types each dispatch table admits.
//
// Every rule works on the unsigned pattern of the element's own width and is a branch-free expression of
// shifts, masks, adds and selects, so the compiler's vector form of a loop over it gives the bits of the
// one-element form at every level. No shift count ever reaches the width: the amounts are masked first.
#pragma once

#include <bit>
#include <concepts>
#include <cstdint>
#include <limits>
#include <string_view>
#include <type_traits>

#include "qel/src/element_type.hpp"

// The element types of each table, in its search order (lists of element_type.hpp).
// And, or, xor and not: bool, then the integer types. Bool first: two bool operands stay bool.
#define QEL_BITWISE_LOGIC_TYPES(...) QEL_BOOL_TYPE(__VA_ARGS__) QEL_INT_TYPES(__VA_ARGS__)
// Shifts, bit counts, bit reversal and byte swap: the integer types.
#define QEL_BITWISE_INT_TYPES(...) QEL_INT_TYPES(__VA_ARGS__)
// Rotations (values; the amount is always u32). Within a width the signed type first, unlike the vocabulary: a
// bool value rotates as i8.
#define QEL_BITWISE_ROTATE_TYPES(X, ...)        \
    X(__VA_ARGS__ __VA_OPT__(, ) std::int8_t)   \
    X(__VA_ARGS__ __VA_OPT__(, ) std::uint8_t)  \
    X(__VA_ARGS__ __VA_OPT__(, ) std::int16_t)  \
    X(__VA_ARGS__ __VA_OPT__(, ) std::uint16_t) \
    X(__VA_ARGS__ __VA_OPT__(, ) std::int32_t)  \
    X(__VA_ARGS__ __VA_OPT__(, ) std::uint32_t) \
    X(__VA_ARGS__ __VA_OPT__(, ) std::int64_t)  \
    X(__VA_ARGS__ __VA_OPT__(, ) std::uint64_t)

namespace qel::ops::bitwise {

template <class T>
concept Integer = std::integral<T> && !std::same_as<T, bool> &&
                  (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
template <class T>
concept LogicElement = Integer<T> || std::same_as<T, Bool>;

namespace detail {

template <Integer T>
using Bits = std::make_unsigned_t<T>;
template <Integer T>
inline constexpr unsigned WIDTH = 8 * sizeof(T);

// The byte b repeated over every byte of U.
template <class U>
inline constexpr U repeat_byte(std::uint8_t b) {
    return static_cast<U>(static_cast<U>(~U{0}) / 0xffu * b);
}

// The one bits of a pattern, summed byte-wise and then across the bytes with shifts (no multiply, which has
// no 64-bit vector form below AVX-512).
template <class U>
inline std::uint32_t count_ones(U v) {
    v = static_cast<U>(v - ((v >> 1) & repeat_byte<U>(0x55)));
    v = static_cast<U>((v & repeat_byte<U>(0x33)) + ((v >> 2) & repeat_byte<U>(0x33)));
    v = static_cast<U>((v + (v >> 4)) & repeat_byte<U>(0x0f));
    if constexpr (sizeof(U) >= 2) v = static_cast<U>(v + (v >> 8));
    if constexpr (sizeof(U) >= 4) v = static_cast<U>(v + (v >> 16));
    if constexpr (sizeof(U) >= 8) v = static_cast<U>(v + (v >> 32));
    return static_cast<std::uint32_t>(v & 0x7fu);
}

// Ones at and below the highest one bit of v.
template <class U>
inline U smear_down(U v) {
    v = static_cast<U>(v | (v >> 1));
    v = static_cast<U>(v | (v >> 2));
    v = static_cast<U>(v | (v >> 4));
    if constexpr (sizeof(U) >= 2) v = static_cast<U>(v | (v >> 8));
    if constexpr (sizeof(U) >= 4) v = static_cast<U>(v | (v >> 16));
    if constexpr (sizeof(U) >= 8) v = static_cast<U>(v | (v >> 32));
    return v;
}

template <class U>
inline U byte_swap(U v) {
    if constexpr (sizeof(U) == 1) {
        return v;
    } else {
        return std::byteswap(v);
    }
}

// The bits of every byte in reverse order: nibbles, then bit pairs, then single bits exchanged.
template <class U>
inline U reverse_bits_in_bytes(U v) {
    v = static_cast<U>(((v >> 4) & repeat_byte<U>(0x0f)) | ((v & repeat_byte<U>(0x0f)) << 4));
    v = static_cast<U>(((v >> 2) & repeat_byte<U>(0x33)) | ((v & repeat_byte<U>(0x33)) << 2));
    v = static_cast<U>(((v >> 1) & repeat_byte<U>(0x55)) | ((v & repeat_byte<U>(0x55)) << 1));
    return v;
}

}  // namespace detail

// Bool elements are read as byte != 0 and written as 0 or 1, so a stray byte never leaks into a result.
struct AndKernel {
    template <LogicElement T>
    T operator()(T a, T b) const {
        if constexpr (std::same_as<T, Bool>) {
            return Bool::from((a.value != 0) & (b.value != 0));
        } else {
            return static_cast<T>(a & b);
        }
    }
};

struct OrKernel {
    template <LogicElement T>
    T operator()(T a, T b) const {
        if constexpr (std::same_as<T, Bool>) {
            return Bool::from((a.value | b.value) != 0);
        } else {
            return static_cast<T>(a | b);
        }
    }
};

struct XorKernel {
    template <LogicElement T>
    T operator()(T a, T b) const {
        if constexpr (std::same_as<T, Bool>) {
            return Bool::from((a.value != 0) != (b.value != 0));
        } else {
            return static_cast<T>(a ^ b);
        }
    }
};

struct NotKernel {
    static constexpr std::string_view NAME = "Not";
    template <LogicElement T>
    T operator()(T x) const {
        if constexpr (std::same_as<T, Bool>) {
            return Bool::from(x.value == 0);
        } else {
            return static_cast<T>(~x);
        }
    }
};

// The amount counts by its low log2(W) bits (b AND W-1 on its two's-complement pattern), so an amount of W
// or more, or a negative one, never empties the value.
struct BitwiseShiftLeftKernel {
    template <Integer T>
    T operator()(T a, T b) const {
        using U = detail::Bits<T>;
        const unsigned k = static_cast<unsigned>(static_cast<U>(b) & (detail::WIDTH<T> - 1));
        return static_cast<T>(static_cast<U>(static_cast<U>(a) << k));
    }
};

// Arithmetic for the signed types, logical for the unsigned ones.
struct BitwiseShiftRightKernel {
    template <Integer T>
    T operator()(T a, T b) const {
        using U = detail::Bits<T>;
        const unsigned k = static_cast<unsigned>(static_cast<U>(b) & (detail::WIDTH<T> - 1));
        return static_cast<T>(a >> k);
    }
};

// Rotations by the u32 amount modulo W. An 8- or 16-bit value is placed twice side by side in a 32-bit lane
// and that lane is shifted left by r, its upper W bits giving the left rotation: one shift per element, in
// the amount's own 32-bit lanes, so the loops vectorise beside the amounts.
// Wider values shift both ways, the complementary shift masked too, so a rotation by 0 shifts by 0 both ways.
struct BitwiseRotateLeftKernel {
    template <Integer T>
    T operator()(T a, std::uint32_t n) const {
        using U = detail::Bits<T>;
        constexpr unsigned W = detail::WIDTH<T>;
        const unsigned r = n & (W - 1);
        const U x = static_cast<U>(a);
        if constexpr (W <= 16) {
            const std::uint32_t doubled = x | (std::uint32_t{x} << W);
            // Bits above 31 are lost to the shift; the upper W bits of the result lie below them.
            return static_cast<T>(static_cast<U>(static_cast<std::uint32_t>(doubled << r) >> W));
        } else {
            return static_cast<T>(static_cast<U>((x << r) | (x >> ((0u - r) & (W - 1)))));
        }
    }
};

struct BitwiseRotateRightKernel {
    template <Integer T>
    T operator()(T a, std::uint32_t n) const {
        using U = detail::Bits<T>;
        constexpr unsigned W = detail::WIDTH<T>;
        if constexpr (W <= 16) {
            // As the left rotation by (W - r) mod W: the compiler narrows the lower-half form of an 8-bit value
            // to 16-bit lanes, whose variable shifts have no vector form below AVX-512.
            return BitwiseRotateLeftKernel{}(a, 0u - n);
        } else {
            const unsigned r = n & (W - 1);
            const U x = static_cast<U>(a);
            return static_cast<T>(static_cast<U>((x >> r) | (x << ((0u - r) & (W - 1)))));
        }
    }
};

// The byte order reversed, then the bits inside every byte.
struct ReverseBitsKernel {
    static constexpr std::string_view NAME = "ReverseBits";
    template <Integer T>
    T operator()(T x) const {
        using U = detail::Bits<T>;
        return static_cast<T>(detail::reverse_bits_in_bytes(detail::byte_swap(static_cast<U>(x))));
    }
};

// The 8-bit types come back unchanged.
struct SwapBytesKernel {
    static constexpr std::string_view NAME = "SwapBytes";
    template <Integer T>
    T operator()(T x) const {
        return static_cast<T>(detail::byte_swap(static_cast<detail::Bits<T>>(x)));
    }
};

// The counts read the element's own W-bit pattern (the sign bit an ordinary bit) and give u32 for every width.
struct CountOnesKernel {
    static constexpr std::string_view NAME = "CountOnes";
    template <Integer T>
    std::uint32_t operator()(T x) const {
        return detail::count_ones(static_cast<detail::Bits<T>>(x));
    }
};

struct CountZerosKernel {
    static constexpr std::string_view NAME = "CountZeros";
    template <Integer T>
    std::uint32_t operator()(T x) const {
        return detail::WIDTH<T> - detail::count_ones(static_cast<detail::Bits<T>>(x));
    }
};

// The zero bits above the highest one: the ones missing from the smeared pattern (W for 0).
struct LeadingZerosKernel {
    static constexpr std::string_view NAME = "LeadingZeros";
    template <Integer T>
    std::uint32_t operator()(T x) const {
        using U = detail::Bits<T>;
        return detail::count_ones(static_cast<U>(~detail::smear_down(static_cast<U>(x))));
    }
};

// The zero bits below the lowest one: the ones of NOT x AND (x - 1) (W for 0).
struct TrailingZerosKernel {
    static constexpr std::string_view NAME = "TrailingZeros";
    template <Integer T>
    std::uint32_t operator()(T x) const {
        using U = detail::Bits<T>;
        const U v = static_cast<U>(x);
        return detail::count_ones(static_cast<U>(static_cast<U>(~v) & static_cast<U>(v - 1u)));
    }
};

}  // namespace qel::ops::bitwise
