// Value conversions of scalar operands: the rounding, truncation, saturation and wrapping of each source
// kind into each element type, the refusal of complex into real numbers, and values held exact in their type.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/ops/common/scalar_cast.hpp"

namespace {

using qel::ScalarKind;
using namespace qelpy::ops::common::scalar_cast;

constexpr std::array<ScalarKind, 14> ALL_KINDS = {
    ScalarKind::I8,  ScalarKind::I16,        ScalarKind::I32,        ScalarKind::I64,  ScalarKind::U8,
    ScalarKind::U16, ScalarKind::U32,        ScalarKind::U64,        ScalarKind::F16,  ScalarKind::F32,
    ScalarKind::F64, ScalarKind::ComplexF32, ScalarKind::ComplexF64, ScalarKind::Bool,
};

// A held value with its kind; floats in their shortest round-trip form (NaN with its sign), so that values
// differing in the last bit show.
std::string show(const std::optional<ScalarValue>& value) {
    if (!value) return "refused";
    auto real = [](double d) {
        return std::isnan(d) ? fmt::format("{}nan", std::signbit(d) ? "-" : "") : fmt::format("{}", d);
    };
    switch (value->index()) {
        case 0:
            return fmt::format("bool {}", std::get<bool>(*value));
        case 1:
            return fmt::format("u64 {}", std::get<std::uint64_t>(*value));
        case 2:
            return fmt::format("i64 {}", std::get<std::int64_t>(*value));
        case 3:
            return fmt::format("f64 {}", real(std::get<double>(*value)));
        default: {
            const auto& c = std::get<qel::Complex<double>>(*value);
            return fmt::format("complex ({}, {})", real(c.re), real(c.im));
        }
    }
}

double f16_value(float x) { return qel::f16::from_f32(x).to_f32(); }

constexpr double F16_MAX = 65504.0;
// Halfway between the largest finite f16 and 2^16: the first value that rounds to infinity.
constexpr double F16_HALFWAY = 65520.0;
const double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t TWO_63 = std::uint64_t{1} << 63;

TEST(ScalarCast, ConversionsOfEachSourceKind) {
    struct Row {
        ScalarValue source;
        ScalarKind target;
        std::string expected;
    };
    const std::vector<Row> rows = {
        // Floats into integers: truncated toward zero, saturated, NaN gives 0.
        {NaN, ScalarKind::I32, "i64 0"},
        {1e20, ScalarKind::I64, "i64 9223372036854775807"},
        {-1e20, ScalarKind::I64, "i64 -9223372036854775808"},
        {-1.5, ScalarKind::U8, "u64 0"},
        {300.7, ScalarKind::U8, "u64 255"},
        {-2.9, ScalarKind::I8, "i64 -2"},
        {1e300, ScalarKind::U64, "u64 18446744073709551615"},
        {-std::numeric_limits<double>::infinity(), ScalarKind::I16, "i64 -32768"},
        // Integers into integers keep their low bits.
        {std::int64_t{-1}, ScalarKind::U8, "u64 255"},
        {std::int64_t{300}, ScalarKind::I8, "i64 44"},
        {TWO_63, ScalarKind::I64, "i64 -9223372036854775808"},
        {std::int64_t{-1}, ScalarKind::U64, "u64 18446744073709551615"},
        {std::uint64_t{0x1'8000'7fff}, ScalarKind::I16, "i64 32767"},
        {std::uint64_t{0x1'8000'8000}, ScalarKind::I16, "i64 -32768"},
        // Bool is 0 or 1 in every number type.
        {true, ScalarKind::I8, "i64 1"},
        {true, ScalarKind::U64, "u64 1"},
        {false, ScalarKind::F16, "f64 0"},
        {true, ScalarKind::ComplexF32, "complex (1, 0)"},
        // Integers into floats: one rounding from the exact integer, never through f64.
        {std::int64_t{(std::int64_t{1} << 60) + (std::int64_t{1} << 36) + 1}, ScalarKind::F32,
         fmt::format("f64 {}", std::ldexp(1.0, 60) + std::ldexp(1.0, 37))},
        {std::numeric_limits<std::uint64_t>::max(), ScalarKind::F32, fmt::format("f64 {}", std::ldexp(1.0, 64))},
        {std::int64_t{(std::int64_t{1} << 53) + 1}, ScalarKind::F64, fmt::format("f64 {}", std::ldexp(1.0, 53))},
        {std::int64_t{65519}, ScalarKind::F16, "f64 65504"},
        {std::int64_t{65520}, ScalarKind::F16, "f64 inf"},
        {std::int64_t{-3}, ScalarKind::ComplexF64, "complex (-3, 0)"},
        // Floats into f16, always through f32: the largest finite value stays; above it, up to the halfway
        // point, it rounds down; the halfway point and a value whose f32 rounding lands on it overflow.
        {F16_MAX, ScalarKind::F16, "f64 65504"},
        {65519.99, ScalarKind::F16, "f64 65504"},
        {F16_HALFWAY, ScalarKind::F16, "f64 inf"},
        {-F16_HALFWAY, ScalarKind::F16, "f64 -inf"},
        {F16_HALFWAY - 1e-6, ScalarKind::F16, "f64 inf"},
        {0.1, ScalarKind::F16, fmt::format("f64 {}", f16_value(0.1f))},
        // 1 + 2^-11 + 2^-40 rounds up when rounded to f16 at once, but to f32 it is the tie 1 + 2^-11,
        // which goes to the even 1.
        {1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40), ScalarKind::F16, "f64 1"},
        {NaN, ScalarKind::F16, "f64 nan"},
        {-NaN, ScalarKind::F32, "f64 -nan"},
        {0.1, ScalarKind::F32, fmt::format("f64 {}", static_cast<double>(0.1f))},
        {1e300, ScalarKind::F32, "f64 inf"},
        {0.1, ScalarKind::F64, "f64 0.1"},
        {0.1, ScalarKind::ComplexF32, fmt::format("complex ({}, 0)", static_cast<double>(0.1f))},
        {0.1, ScalarKind::ComplexF64, "complex (0.1, 0)"},
        // Complex values: both parts rounded for Complex<f32>, the zero test for bool, nothing else.
        {qel::Complex<double>{0.1, -1e300}, ScalarKind::ComplexF32,
         fmt::format("complex ({}, -inf)", static_cast<double>(0.1f))},
        {qel::Complex<double>{0.1, 2.5}, ScalarKind::ComplexF64, "complex (0.1, 2.5)"},
        {qel::Complex<double>{1.0, 0.0}, ScalarKind::Bool, "bool true"},
        {qel::Complex<double>{0.0, -1.0}, ScalarKind::Bool, "bool true"},
        {qel::Complex<double>{0.0, -0.0}, ScalarKind::Bool, "bool false"},
        {qel::Complex<double>{1.0, 0.0}, ScalarKind::F64, "refused"},
        {qel::Complex<double>{1.0, 0.0}, ScalarKind::I8, "refused"},
        {qel::Complex<double>{1.0, 0.0}, ScalarKind::F16, "refused"},
        // The zero test of bool: NaN is true, both zeros false.
        {NaN, ScalarKind::Bool, "bool true"},
        {-0.0, ScalarKind::Bool, "bool false"},
        {std::uint64_t{256}, ScalarKind::Bool, "bool true"},
        {std::int64_t{0}, ScalarKind::Bool, "bool false"},
        {false, ScalarKind::Bool, "bool false"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(show(cast_value(row.source, row.target)), row.expected)
            << show(row.source) << " -> " << fmt::format("{}", row.target);
    }
}

// A cast value is held exact in its type: casting it again to the same type changes nothing, and it is held
// as the kind of the type (u64 for unsigned, i64 for signed, f64 for floats, complex, bool).
TEST(ScalarCast, CastValuesAreHeldExactInTheirType) {
    const std::vector<ScalarValue> sources = {
        true,
        std::int64_t{-129},
        std::int64_t{70000},
        std::uint64_t{TWO_63 + 12345},
        0.1,
        -2.75,
        1e10,
        NaN,
        qel::Complex<double>{1.0 / 3.0, -0.1},
    };
    for (const ScalarValue& source : sources) {
        for (ScalarKind target : ALL_KINDS) {
            const std::optional<ScalarValue> once = cast_value(source, target);
            if (!once) continue;
            SCOPED_TRACE(fmt::format("{} -> {}", show(source), target));
            EXPECT_EQ(show(cast_value(*once, target)), show(once));
            const bool is_unsigned = target >= ScalarKind::U8 && target <= ScalarKind::U64;
            const bool is_signed = target <= ScalarKind::I64;
            const bool is_float = target >= ScalarKind::F16 && target <= ScalarKind::F64;
            const bool is_complex = target == ScalarKind::ComplexF32 || target == ScalarKind::ComplexF64;
            const std::size_t expected_rank = is_unsigned ? 1 : is_signed ? 2 : is_float ? 3 : is_complex ? 4 : 0;
            EXPECT_EQ(once->index(), expected_rank);
        }
    }
}

}  // namespace
