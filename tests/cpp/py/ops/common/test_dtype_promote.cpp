// Element-type admission and the table search: the admission table and the promotion examples as data,
// the weak-scalar rule, and the names of scalar operand classes.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/ops/common/dispatch_search.hpp"
#include "src/ops/common/dtype_promote.hpp"

namespace {

using qel::ScalarKind;
using namespace qelpy::ops::common::dtype_promote;
using qelpy::ops::common::dispatch_search::first_admitting;
using qelpy::ops::common::dispatch_search::no_entry_error;
using qelpy::ops::common::dispatch_search::scalar_class_name;
using qelpy::ops::common::dispatch_search::search_classes;

// Tests whether one operand may enter a target type, then the table search that rests on that
// answer. An operand is a rank, from bool through unsigned, signed and float to complex, together
// with a precision. promote passes two operands through search_classes, which changes them only if
// both are weak, and takes the first entry whose rules admit both, so the order of a table decides
// the result. A weak operand is judged by its rank and not by its width.
constexpr std::uint8_t WEAK = PRECISION_WEAK;

// Other tables rely on this order: expected[i] in the rank test and character i of each admission
// string belong to ALL_KINDS[i]. Moving or adding a kind means changing them as well.
constexpr std::array<ScalarKind, 14> ALL_KINDS = {
    ScalarKind::I8,  ScalarKind::I16,        ScalarKind::I32,        ScalarKind::I64,  ScalarKind::U8,
    ScalarKind::U16, ScalarKind::U32,        ScalarKind::U64,        ScalarKind::F16,  ScalarKind::F32,
    ScalarKind::F64, ScalarKind::ComplexF32, ScalarKind::ComplexF64, ScalarKind::Bool,
};

RankPrecision of(ScalarKind k) { return rank_precision_of(k); }

// Weak Python scalars and a NumPy bool scalar.
constexpr RankPrecision WEAK_BOOL{RANK_BOOL, WEAK};
constexpr RankPrecision WEAK_INT{RANK_SIGNED, WEAK};
// Python ints are split by value: one within the i64 range is signed, while one above it, such as
// 2**63, is unsigned.
constexpr RankPrecision WEAK_UINT{RANK_UNSIGNED, WEAK};
constexpr RankPrecision WEAK_FLOAT{RANK_FLOAT, WEAK};
constexpr RankPrecision WEAK_COMPLEX{RANK_COMPLEX, WEAK};

// As static_asserts these also require the check to work in constant expressions. An i16 holds
// every u8 value, but an i64 ends at 2**63 - 1 and cannot hold every u64.
static_assert(CastKind::safe(ScalarKind::I16).is_cast_allowed(RANK_UNSIGNED, 0));
static_assert(!CastKind::safe(ScalarKind::I64).is_cast_allowed(RANK_UNSIGNED, 3));

TEST(DtypePromote, RankAndPrecisionOfEveryElementType) {
    // Each pair is rank, then precision. Precision 0 to 3 stands for 8, 16, 32 and 64 bits, so f16
    // starts at 1. A complex type is graded by one component, which makes Complex<f32> {4, 2}.
    const std::array<RankPrecision, 14> expected = {{
        {2, 0},
        {2, 1},
        {2, 2},
        {2, 3},
        {1, 0},
        {1, 1},
        {1, 2},
        {1, 3},
        {3, 1},
        {3, 2},
        {3, 3},
        {4, 2},
        {4, 3},
        {0, 0},
    }};
    for (std::size_t i = 0; i < ALL_KINDS.size(); ++i) {
        EXPECT_EQ(of(ALL_KINDS[i]), expected[i]) << fmt::format("{}", ALL_KINDS[i]);
    }
}

TEST(DtypePromote, SafeAdmissionTable) {
    struct Row {
        const char* name;
        RankPrecision operand;
        // Targets in ScalarKind order: i8 i16 i32 i64 u8 u16 u32 u64 f16 f32 f64 c64 c128 bool.
        const char* admitted;
    };
    // Integers of up to 32 bits enter only types that hold all their values: i16 goes into f32 but
    // not into f16, whose significand has 11 bits. The 64-bit integers are admitted to f64
    // although it cannot hold each of them exactly. Signed operands never enter unsigned targets.
    // Weak rows follow rank alone, so a weak unsigned int is admitted even to i8.
    const std::vector<Row> rows = {
        {"i8", of(ScalarKind::I8), "YYYY....YYYYY."},
        {"i16", of(ScalarKind::I16), ".YYY.....YYYY."},
        {"i32", of(ScalarKind::I32), "..YY......Y.Y."},
        {"i64", of(ScalarKind::I64), "...Y......Y.Y."},
        {"u8", of(ScalarKind::U8), ".YYYYYYYYYYYY."},
        {"u16", of(ScalarKind::U16), "..YY.YYY.YYYY."},
        {"u32", of(ScalarKind::U32), "...Y..YY..Y.Y."},
        {"u64", of(ScalarKind::U64), ".......Y..Y.Y."},
        {"f16", of(ScalarKind::F16), "........YYYYY."},
        {"f32", of(ScalarKind::F32), ".........YYYY."},
        {"f64", of(ScalarKind::F64), "..........Y.Y."},
        {"c64", of(ScalarKind::ComplexF32), "...........YY."},
        {"c128", of(ScalarKind::ComplexF64), "............Y."},
        {"bool", of(ScalarKind::Bool), "YYYYYYYYYYYYYY"},
        {"weak bool", WEAK_BOOL, "YYYYYYYYYYYYYY"},
        {"weak int I64", WEAK_INT, "YYYY....YYYYY."},
        {"weak int U64", WEAK_UINT, "YYYYYYYYYYYYY."},
        {"weak float", WEAK_FLOAT, "........YYYYY."},
        {"weak complex", WEAK_COMPLEX, "...........YY."},
        // A NumPy bool scalar is weak too and behaves as a bool array.
        {"numpy bool scalar", WEAK_BOOL, "YYYYYYYYYYYYYY"},
        // Structured and other non-plain element types are never admitted safely.
        {"none", {RANK_NONE, 0}, ".............."},
    };
    for (const Row& row : rows) {
        // Gathering the answers into one string lets a failure show the whole row. For u64 the
        // marks fall at positions 7, 10 and 12, which are u64, f64 and c128.
        std::string got;
        for (ScalarKind target : ALL_KINDS) {
            got += CastKind::safe(target).is_cast_allowed(row.operand.rank, row.operand.precision) ? 'Y' : '.';
        }
        EXPECT_EQ(got, row.admitted) << row.name;
    }
}

TEST(DtypePromote, ExactAndAnyType) {
    struct Row {
        CastKind cast;
        RankPrecision operand;
        bool admitted;
        const char* what;
    };
    // An exact rule wants the same rank, and the same precision unless the operand is weak: F32
    // refuses a float64 scalar but takes a Python float. In the any_type rows, only complex into a
    // type that is neither complex nor bool is refused. Since any_type admits rank none,
    // structured operands have to be stopped before this check.
    const std::vector<Row> rows = {
        {CastKind::exact(ScalarKind::F32), of(ScalarKind::F32), true, "the target type itself"},
        {CastKind::exact(ScalarKind::F32), {RANK_FLOAT, 3}, false, "a NumPy float64 scalar"},
        {CastKind::exact(ScalarKind::F32), WEAK_FLOAT, true, "a Python float"},
        {CastKind::exact(ScalarKind::F16), WEAK_FLOAT, true, "a Python float into f16"},
        {CastKind::exact(ScalarKind::I8), WEAK_INT, true, "a Python int into every signed type"},
        {CastKind::exact(ScalarKind::I8), of(ScalarKind::I16), false, "a wider signed array"},
        {CastKind::exact(ScalarKind::U8), WEAK_INT, false, "a Python int in the i64 range into unsigned"},
        {CastKind::exact(ScalarKind::U8), WEAK_UINT, true, "a Python int above the i64 range into unsigned"},
        {CastKind::exact(ScalarKind::I64), of(ScalarKind::Bool), false, "bool into an integer"},
        {CastKind::exact(ScalarKind::Bool), WEAK_BOOL, true, "a Python bool into bool"},
        {CastKind::exact(ScalarKind::Bool), WEAK_INT, false, "a Python int into bool"},
        {CastKind::exact(ScalarKind::ComplexF32), WEAK_COMPLEX, true, "a Python complex"},
        {CastKind::exact(ScalarKind::F64), {RANK_NONE, 0}, false, "a structured array"},
        {CastKind::any_type(ScalarKind::Bool), of(ScalarKind::ComplexF64), true, "complex into bool"},
        {CastKind::any_type(ScalarKind::ComplexF32), of(ScalarKind::ComplexF64), true, "complex into complex"},
        {CastKind::any_type(ScalarKind::F64), of(ScalarKind::ComplexF64), false, "complex into a float"},
        {CastKind::any_type(ScalarKind::U8), WEAK_COMPLEX, false, "a Python complex into an integer"},
        {CastKind::any_type(ScalarKind::U8), of(ScalarKind::F64), true, "a float into an integer"},
        {CastKind::any_type(ScalarKind::Bool), WEAK_COMPLEX, true, "a Python complex into bool"},
        {CastKind::any_type(ScalarKind::I8), {RANK_NONE, 0}, true, "rank none: the dispatch core refuses it first"},
        {CastKind::safe(ScalarKind::ComplexF64), {RANK_NONE, WEAK}, false, "rank none, weak"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.cast.is_cast_allowed(row.operand.rank, row.operand.precision), row.admitted) << row.what;
    }
}

// An entry of a two-operand table as the search sees it.
struct Entry2 {
    std::array<CastKind, 2> casts;
    // Operand i is judged by rule i of the entry. The array access is not bounds-checked, so i
    // must be 0 or 1.
    CastKind cast_kind(std::size_t i) const { return casts[i]; }
};

// Both operands get the same target, so exchanging them cannot change the result, and promote can
// read the result type from the first rule alone.
std::vector<Entry2> safe_table(std::initializer_list<ScalarKind> order) {
    std::vector<Entry2> entries;
    for (ScalarKind k : order) entries.push_back({{CastKind::safe(k), CastKind::safe(k)}});
    return entries;
}

// The entry order of `add`: narrow to wide, unsigned before signed at each width.
const std::vector<Entry2> ADD_ORDER = safe_table({
    ScalarKind::U8,
    ScalarKind::I8,
    ScalarKind::U16,
    ScalarKind::I16,
    ScalarKind::U32,
    ScalarKind::I32,
    ScalarKind::U64,
    ScalarKind::I64,
    ScalarKind::F16,
    ScalarKind::F32,
    ScalarKind::F64,
    ScalarKind::ComplexF32,
    ScalarKind::ComplexF64,
});

std::optional<ScalarKind> promote(const std::vector<Entry2>& table, RankPrecision a, RankPrecision b) {
    // The classes are adjusted before the search: two Python ints searched as weak would stop at
    // I8, but as 64-bit values they reach I64. For u8 with i8, the entries U8, I8 and U16 each
    // refuse one side, and I16 is the first to admit both.
    auto found = first_admitting<Entry2, 2>(table, search_classes<2>({a, b}));
    if (!found) return std::nullopt;
    return table[*found].casts[0].target;
}

TEST(DtypePromote, PromotionExamples) {
    struct Row {
        RankPrecision a, b;
        ScalarKind result;
        const char* what;
    };
    // Two bools give U8 because the table has no Bool entry and U8 comes first. A u8 array with
    // 2**63 also stays U8, as the weak operand is judged by rank. A u64 array with a Python int
    // ends at F64: U64 refuses the signed side, I64 refuses u64, and F16 and F32 do not admit u64.
    const std::vector<Row> rows = {
        {of(ScalarKind::U8), of(ScalarKind::I8), ScalarKind::I16, "u8 array, i8 array"},
        {of(ScalarKind::U8), WEAK_INT, ScalarKind::I16, "u8 array, Python int"},
        {of(ScalarKind::U8), WEAK_UINT, ScalarKind::U8, "u8 array, Python int 2^63"},
        {of(ScalarKind::U64), WEAK_INT, ScalarKind::F64, "u64 array, Python int"},
        {of(ScalarKind::U64), of(ScalarKind::U8), ScalarKind::U64, "u64 array, u8 array"},
        {of(ScalarKind::I64), of(ScalarKind::U64), ScalarKind::F64, "i64 array, u64 array"},
        {of(ScalarKind::I32), of(ScalarKind::U32), ScalarKind::I64, "i32 array, u32 array"},
        {of(ScalarKind::U8), of(ScalarKind::I32), ScalarKind::I32, "u8 array, i32 array"},
        {of(ScalarKind::F16), of(ScalarKind::I16), ScalarKind::F32, "f16 array, i16 array"},
        {of(ScalarKind::F16), WEAK_INT, ScalarKind::F16, "f16 array, Python int"},
        {of(ScalarKind::I8), WEAK_FLOAT, ScalarKind::F16, "i8 array, Python float"},
        {of(ScalarKind::F32), of(ScalarKind::I32), ScalarKind::F64, "f32 array, i32 array"},
        {of(ScalarKind::U32), of(ScalarKind::F32), ScalarKind::F64, "u32 array, f32 array"},
        {of(ScalarKind::ComplexF32), of(ScalarKind::F64), ScalarKind::ComplexF64, "Complex<f32> array, f64 array"},
        {of(ScalarKind::ComplexF32), of(ScalarKind::U16), ScalarKind::ComplexF32, "Complex<f32> array, u16 array"},
        {of(ScalarKind::ComplexF32), of(ScalarKind::I32), ScalarKind::ComplexF64, "Complex<f32> array, i32 array"},
        {of(ScalarKind::U8), WEAK_COMPLEX, ScalarKind::ComplexF32, "u8 array, Python complex"},
        {of(ScalarKind::Bool), of(ScalarKind::Bool), ScalarKind::U8, "bool array, bool array"},
        {of(ScalarKind::Bool), of(ScalarKind::I8), ScalarKind::I8, "bool array, i8 array"},
        // Every operand weak: non-bool operands search as 64-bit values.
        {WEAK_INT, WEAK_INT, ScalarKind::I64, "add(1, 2)"},
        {WEAK_INT, WEAK_FLOAT, ScalarKind::F64, "add(1, 2.5)"},
        {WEAK_BOOL, WEAK_BOOL, ScalarKind::U8, "add(True, True)"},
        {WEAK_BOOL, WEAK_INT, ScalarKind::I64, "add(True, 1)"},
        {WEAK_UINT, WEAK_INT, ScalarKind::F64, "add(2**63, 1)"},
        // A weak scalar beside a typed scalar stays weak.
        {{RANK_UNSIGNED, 0}, WEAK_INT, ScalarKind::I16, "numpy.uint8 scalar, Python int"},
    };
    for (const Row& row : rows) {
        auto got = promote(ADD_ORDER, row.a, row.b);
        ASSERT_TRUE(got.has_value()) << row.what;
        EXPECT_EQ(*got, row.result) << row.what;
        // Promotion is symmetric for a table whose entries treat both operands alike.
        EXPECT_EQ(promote(ADD_ORDER, row.b, row.a), row.result) << row.what << ", exchanged";
    }
}

TEST(DtypePromote, SearchClassesChangeOnlyWhenEveryOperandIsWeak) {
    using Pair = std::array<RankPrecision, 2>;
    // The parentheses around Pair keep the commas inside its braces from splitting the macro's
    // arguments.
    EXPECT_EQ(search_classes<2>({WEAK_INT, WEAK_FLOAT}), (Pair{{{RANK_SIGNED, 3}, {RANK_FLOAT, 3}}}));
    // A weak bool keeps its weak precision; so does a NumPy bool scalar, which makes an int beside it 64-bit.
    EXPECT_EQ(search_classes<2>({WEAK_BOOL, WEAK_INT}), (Pair{{WEAK_BOOL, {RANK_SIGNED, 3}}}));
    EXPECT_EQ(search_classes<2>({WEAK_BOOL, WEAK_BOOL}), (Pair{{WEAK_BOOL, WEAK_BOOL}}));
    // One typed operand is enough to leave the weak one as it is, so the array's width guides the
    // search.
    EXPECT_EQ(search_classes<2>({of(ScalarKind::U8), WEAK_INT}), (Pair{{of(ScalarKind::U8), WEAK_INT}}));
    // A lone weak operand counts as every operand being weak, so it becomes 64-bit.
    EXPECT_EQ(search_classes<1>({WEAK_COMPLEX}), (std::array<RankPrecision, 1>{{{RANK_COMPLEX, 3}}}));
    EXPECT_EQ(search_classes<1>({of(ScalarKind::F16)}), (std::array<RankPrecision, 1>{{of(ScalarKind::F16)}}));
}

// The exact entry has to stand before the F64 one. That one admits every pair the exact entry
// does, and would win if it came first.
TEST(DtypePromote, FirstAdmittingEntryWinsAndNoneIsReported) {
    // Entries asking different things of each operand: a float array with an exact integer exponent first.
    const std::vector<Entry2> table = {
        {{CastKind::exact(ScalarKind::F32), CastKind::exact(ScalarKind::I32)}},
        {{CastKind::safe(ScalarKind::F64), CastKind::safe(ScalarKind::F64)}},
        {{CastKind::safe(ScalarKind::ComplexF64), CastKind::safe(ScalarKind::ComplexF64)}},
    };
    auto search = [&](RankPrecision a, RankPrecision b) {
        return first_admitting<Entry2, 2>(table, search_classes<2>({a, b}));
    };
    // Beside a typed array the int stays weak, so the exact I32 rule takes it by rank. An I64
    // array fails that rule on precision, and the search moves on to entry 1.
    EXPECT_EQ(search(of(ScalarKind::F32), WEAK_INT), 0u);
    EXPECT_EQ(search(of(ScalarKind::F32), of(ScalarKind::I32)), 0u);
    EXPECT_EQ(search(of(ScalarKind::F32), of(ScalarKind::I64)), 1u);
    EXPECT_EQ(search(of(ScalarKind::F16), WEAK_INT), 1u);
    EXPECT_EQ(search(WEAK_COMPLEX, of(ScalarKind::F32)), 2u);
    EXPECT_EQ(search(of(ScalarKind::Bool), of(ScalarKind::ComplexF64)), 2u);

    const std::vector<Entry2> real_only = safe_table({ScalarKind::F32, ScalarKind::F64});
    // Finding nothing is an ordinary result: a complex operand that no real entry admits and an
    // empty table both give nullopt, and the error is built separately.
    EXPECT_EQ((first_admitting<Entry2, 2>(real_only, search_classes<2>({of(ScalarKind::ComplexF32), WEAK_INT}))),
              std::nullopt);
    EXPECT_EQ((first_admitting<Entry2, 2>(std::span<const Entry2>(), search_classes<2>({WEAK_INT, WEAK_INT}))),
              std::nullopt);
}

TEST(DtypePromote, ScalarClassNames) {
    // Rows: ranks bool to complex; columns: weak, then precisions 0 to 3.
    const std::array<std::array<const char*, 5>, 5> names = {{
        {"bool", "bool", "bool", "bool", "bool"},
        {"uint", "u8", "u16", "u32", "u64"},
        {"int", "i8", "i16", "i32", "i64"},
        {"float", "float<?>", "f16", "f32", "f64"},
        {"Complex", "Complex<?>", "Complex<?>", "Complex<f32>", "Complex<f64>"},
    }};
    // Column c of names belongs to precisions[c], and the row index is the rank itself. Widths
    // that a rank lacks still get a name, such as float<?> for precision 0, while bool reads the
    // same at every precision.
    const std::uint8_t precisions[] = {WEAK, 0, 1, 2, 3};
    for (std::uint8_t rank = 0; rank < 5; ++rank) {
        for (std::size_t c = 0; c < 5; ++c) {
            // Without the int conversion, rank would be printed as a character, because
            // std::uint8_t streams as one.
            EXPECT_EQ(scalar_class_name({rank, precisions[c]}), names[rank][c]) << int(rank) << " " << c;
        }
    }
}

TEST(DtypePromote, NoEntryErrorNamesEveryOperand) {
    const std::string one[] = {"f32"};
    qel::Error e = no_entry_error("imag", one);
    EXPECT_EQ(e.kind(), qel::ErrorKind::UnsupportedDtype);
    EXPECT_EQ(e.message(), "Op imag does not support operands with dtypes [f32]");
    // A weak operand is listed by its class without a width, so a Python int shows as int beside
    // the other operand's full type name. The names keep operand order.
    const std::string two[] = {std::string(scalar_class_name(WEAK_INT)), "Complex<f32>"};
    EXPECT_EQ(no_entry_error("bitwise_and", two).message(),
              "Op bitwise_and does not support operands with dtypes [int, Complex<f32>]");
}

}  // namespace
