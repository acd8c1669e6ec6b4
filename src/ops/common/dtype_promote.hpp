// Element-type admission: how far an operand may be from the element type a dispatch entry computes in.
// Promotion is this rule applied to a table's fixed entry order, narrow to wide: the first entry that
// admits every operand gives the common type. No Python objects are involved.
#pragma once

#include <cstdint>

#include "qel/src/dtype.hpp"

namespace qelpy::ops::common::dtype_promote {

// Ranks order the kinds so that nothing moves down the order without loss.
inline constexpr std::uint8_t RANK_BOOL = 0;
inline constexpr std::uint8_t RANK_UNSIGNED = 1;
inline constexpr std::uint8_t RANK_SIGNED = 2;
inline constexpr std::uint8_t RANK_FLOAT = 3;
inline constexpr std::uint8_t RANK_COMPLEX = 4;
// An array whose element type is not one of the 14 plain scalar types.
inline constexpr std::uint8_t RANK_NONE = 255;

// Precisions 0 to 3 are element widths of 8 to 64 bits (complex types by their component); a weak operand
// (a Python scalar) has no width of its own.
inline constexpr std::uint8_t PRECISION_WEAK = 255;

// An operand's class, on which admission works.
struct RankPrecision {
    std::uint8_t rank = RANK_NONE;
    std::uint8_t precision = PRECISION_WEAK;

    friend constexpr bool operator==(const RankPrecision&, const RankPrecision&) = default;
};

// The class of an element type; bool counts as 8 bits, f16 as 16.
constexpr RankPrecision rank_precision_of(qel::ScalarKind kind) {
    using qel::ScalarKind;
    switch (kind) {
        case ScalarKind::I8:
            return {RANK_SIGNED, 0};
        case ScalarKind::I16:
            return {RANK_SIGNED, 1};
        case ScalarKind::I32:
            return {RANK_SIGNED, 2};
        case ScalarKind::I64:
            return {RANK_SIGNED, 3};
        case ScalarKind::U8:
            return {RANK_UNSIGNED, 0};
        case ScalarKind::U16:
            return {RANK_UNSIGNED, 1};
        case ScalarKind::U32:
            return {RANK_UNSIGNED, 2};
        case ScalarKind::U64:
            return {RANK_UNSIGNED, 3};
        case ScalarKind::F16:
            return {RANK_FLOAT, 1};
        case ScalarKind::F32:
            return {RANK_FLOAT, 2};
        case ScalarKind::F64:
            return {RANK_FLOAT, 3};
        case ScalarKind::ComplexF32:
            return {RANK_COMPLEX, 2};
        case ScalarKind::ComplexF64:
            return {RANK_COMPLEX, 3};
        case ScalarKind::Bool:
            return {RANK_BOOL, 0};
    }
    return {};
}

// One operand's side of a dispatch entry: the element type the entry computes in, and which operands it
// takes for that type.
struct CastKind {
    enum class Kind : std::uint8_t {
        // The target type itself, or a weak scalar of its rank.
        Exact = 0,
        // Anything that converts to the target without loss.
        Safe = 1,
        // Anything, except complex into a real number type.
        AnyType = 2,
    };

    Kind kind = Kind::Exact;
    qel::ScalarKind target = qel::ScalarKind::I8;

    static constexpr CastKind exact(qel::ScalarKind target) { return {Kind::Exact, target}; }
    static constexpr CastKind safe(qel::ScalarKind target) { return {Kind::Safe, target}; }
    static constexpr CastKind any_type(qel::ScalarKind target) { return {Kind::AnyType, target}; }

    // Whether an operand of this class may be cast to the target. Rank RANK_NONE answers yes under AnyType:
    // the dispatch core refuses such operands before it asks.
    constexpr bool is_cast_allowed(std::uint8_t rank, std::uint8_t precision) const {
        const RankPrecision t = rank_precision_of(target);
        const bool weak = precision == PRECISION_WEAK;
        switch (kind) {
            case Kind::AnyType: {
                const bool real_number_target =
                    t.rank == RANK_UNSIGNED || t.rank == RANK_SIGNED || t.rank == RANK_FLOAT;
                return !(rank == RANK_COMPLEX && real_number_target);
            }
            case Kind::Exact:
                return rank == t.rank && (weak || precision == t.precision);
            case Kind::Safe:
                break;
        }
        if (rank == RANK_NONE || rank > t.rank) return false;
        if (rank == RANK_BOOL) return true;
        if (weak) return true;
        if (rank == t.rank) return precision <= t.precision;
        switch (rank) {
            // Into a signed type only when strictly wider, so u64 never fits.
            case RANK_UNSIGNED:
                if (t.rank == RANK_SIGNED) return t.precision >= precision + 1;
                [[fallthrough]];
            // Integers into floats and complex: a wider mantissa, or any 64-bit target.
            case RANK_SIGNED:
                return t.precision == 3 || t.precision >= precision + 1;
            // Float into complex: a component at least as wide.
            default:
                return precision <= t.precision;
        }
    }

    friend constexpr bool operator==(const CastKind&, const CastKind&) = default;
};

}  // namespace qelpy::ops::common::dtype_promote
