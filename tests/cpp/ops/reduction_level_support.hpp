// What the level tests of the reduction folds share: the states' comparison and display, the cases,
// and the row-group checks. The cases are spread over several units, since each case compiles its level builds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "qel/src/ops/reduction_extrema.hpp"
#include "qel/src/ops/reduction_folds.hpp"
#include "qel/src/ops/reduction_sum.hpp"
#include "tests/cpp/support/level_diff.hpp"

namespace qel_test::reduction_levels {

using qel::c32;
using qel::c64;
using qel::f16;
using qel::ops::reduction::AllKernel;
using qel::ops::reduction::AnyKernel;
using qel::ops::reduction::MaxKernel;
using qel::ops::reduction::MeanKernel;
using qel::ops::reduction::MinKernel;
using qel::ops::reduction::ProductKernel;
using qel::ops::reduction::ReductionKernel;
using qel::ops::reduction::SumKernel;
using qel::util::simd::level_name;
using qel::util::simd::SimdLevel;
namespace diff = qel::testing::level_diff;

// The type a kernel accumulates in, which may differ from the element type T. The checks below
// size and index inputs by sizeof(T) and outputs by sizeof(S), so the two must not be swapped.
template <class T, class K>
using StateOf = typename ReductionKernel<K, T>::State;

// Equal bits, or NaN in the same floating parts (which NaN survives where two meet is free).
template <class S>
bool same_state(const S& a, const S& b) {
    // Comparing bits rather than values keeps +0 and -0 apart and still accepts identical NaNs.
    // Two f16 NaNs with different payloads pass through the second test.
    if constexpr (std::is_same_v<S, f16>) {
        return a.bits == b.bits || (a.is_nan() && b.is_nan());
    } else {
        // The helper works on object bytes, so the states are passed as byte pointers and S has to
        // be named explicitly; it can't be deduced from them.
        return diff::same_up_to_nan_choice<S>(reinterpret_cast<const std::byte*>(&a),
                                              reinterpret_cast<const std::byte*>(&b));
    }
}

// Prints the bytes of a state in hex from the highest address down. On a little-endian machine an
// integer thus reads as usual: an int32 state of 1 gives 00000001. In a state of several parts,
// the part stored last comes out first.
template <class S>
std::string show(const S& s) {
    unsigned char b[sizeof(S)];
    std::memcpy(b, &s, sizeof(S));
    std::string out;
    // The index is tested before it is decremented, so it runs from sizeof(S) - 1 down to 0 and
    // the unsigned counter never wraps inside the body.
    for (std::size_t i = sizeof(S); i-- > 0;) out += fmt::format("{:02x}", b[i]);
    return out;
}

// same_state of two states' bytes.
template <class S>
bool same_state_bytes(const std::byte* a, const std::byte* b) {
    // The states are copied into locals because a byte pointer promises no alignment for S. This
    // form also has a plain function signature over bytes, which is what check_rows stores in its
    // family.
    S x, y;
    std::memcpy(&x, a, sizeof(S));
    std::memcpy(&y, b, sizeof(S));
    return same_state(x, y);
}

// X(T, K) for each (element type, kernel) of the one-cell, multi-cell and row-group checks: the sums and the
// products; the row groups also take the extra cases.
// clang-format off: one row a line
#define QEL_REDUCTION_LEVEL_SUM_CASES(X)                                                                               \
    X(std::int8_t, SumKernel)                                                                                          \
    X(std::int16_t, SumKernel)                                                                                         \
    X(std::int32_t, SumKernel)                                                                                         \
    X(std::int64_t, SumKernel)                                                                                         \
    X(std::uint8_t, SumKernel)                                                                                         \
    X(std::uint16_t, SumKernel)                                                                                        \
    X(std::uint32_t, SumKernel)                                                                                        \
    X(qel::Bool, SumKernel)                                                                                            \
    X(f16, SumKernel)                                                                                                  \
    X(float, SumKernel)                                                                                                \
    X(double, SumKernel)                                                                                               \
    X(c32, SumKernel)                                                                                                  \
    X(c64, SumKernel)
// Unlike the sums, the products have no qel::Bool entry. std::uint64_t is in neither list and
// comes in only as a sum among the extra cases.
#define QEL_REDUCTION_LEVEL_PRODUCT_CASES(X)                                                                           \
    X(std::int8_t, ProductKernel)                                                                                      \
    X(std::int16_t, ProductKernel)                                                                                     \
    X(std::int32_t, ProductKernel)                                                                                     \
    X(std::int64_t, ProductKernel)                                                                                     \
    X(std::uint8_t, ProductKernel)                                                                                     \
    X(std::uint16_t, ProductKernel)                                                                                    \
    X(std::uint32_t, ProductKernel)                                                                                    \
    X(f16, ProductKernel)                                                                                              \
    X(float, ProductKernel)                                                                                            \
    X(double, ProductKernel)                                                                                           \
    X(c32, ProductKernel)                                                                                              \
    X(c64, ProductKernel)
// Adds what the two lists above lack: the std::uint64_t sum, maxima and minima over floating,
// integer and Bool elements, and the two logical folds on Bool.
#define QEL_REDUCTION_LEVEL_ROWS_EXTRA_CASES(X)                                                                        \
    X(std::uint64_t, SumKernel)                                                                                        \
    X(f16, MaxKernel)                                                                                                  \
    X(float, MaxKernel)                                                                                                \
    X(double, MinKernel)                                                                                               \
    X(std::int32_t, MaxKernel)                                                                                         \
    X(std::uint8_t, MinKernel)                                                                                         \
    X(qel::Bool, MaxKernel)                                                                                            \
    X(qel::Bool, AllKernel)                                                                                            \
    X(qel::Bool, AnyKernel)
// clang-format on

// Rows folded into one run of states, 15 of them (passes over 8, 4, 2 and 1 rows), row r a rotation by 3r of
// one input stream, laid out a run's length plus one element apart.
inline constexpr std::size_t ROWS = 15;

// Builds all ROWS rows from the n elements at x. row_bytes must be at least n * sizeof(T), or rows
// would overlap and the last would run past the buffer. With n == 0 the inner loop never runs, so
// the remainder by n is not evaluated.
template <class T>
std::vector<std::byte> rows_of(const std::byte* x, std::size_t n, std::size_t row_bytes) {
    // The vector starts zeroed, so the gap after each row holds zero bytes whatever the input is.
    std::vector<std::byte> rows(ROWS * row_bytes);
    for (std::size_t r = 0; r < ROWS; ++r) {
        for (std::size_t i = 0; i < n; ++i) {
            // With n = 7, element 3 of row 2 is x[(3 + 6) % 7] = x[2]. The rotation gives a column
            // different inputs from row to row, so taking a wrong row can show in the result; with
            // n = 1 all rows are equal.
            std::memcpy(rows.data() + r * row_bytes + i * sizeof(T), x + (i + 3 * r) % n * sizeof(T), sizeof(T));
        }
    }
    return rows;
}

// Describes the row fold as a family with two inputs, the elements and the starting states, and
// hands it to the shared level comparison. The group size stays at ROWS;
// check_rows_against_row_by_row varies it.
template <class T, class K>
void check_rows(const std::string& name) {
    using S = StateOf<T, K>;
    diff::Family family;
    family.name = name + " rows";
    family.inputs = {diff::stream_of<T>(), diff::stream_of<S>()};
    family.out_elem_size = sizeof(S);
    family.widest_bytes = std::max(sizeof(T), sizeof(S));
    family.run = [](SimdLevel level, std::span<const std::byte* const> in, std::byte* out, std::size_t n) {
        // The spare element makes the row distance differ from the row length: 7 floats take 28
        // bytes but rows start 32 bytes apart.
        const std::size_t row_bytes = (n + 1) * sizeof(T);
        const std::vector<std::byte> rows = rows_of<T>(in[0], n, row_bytes);
        // The fold accumulates into the states already in out, so they have to be loaded first;
        // otherwise the result would depend on the buffer's earlier contents.
        std::memcpy(out, in[1], n * sizeof(S));
        // Indexing the table picks the build of the requested level, whereas run, used in the next
        // check, takes no level.
        qel::ops::reduction::RowsBuilds<T, K>::table[level](rows.data(), static_cast<std::ptrdiff_t>(row_bytes), ROWS,
                                                            out, n);
    };
    family.same = same_state_bytes<S>;
    diff::check_levels_against_baseline(family);
}

// Row groups against the baseline's multi-cell merge applied row by row (rows upwards in memory too).
template <class T, class K>
void check_rows_against_row_by_row(const std::string& name) {
    using S = StateOf<T, K>;
    // The fixed seed makes failures repeatable. The generator is shared by all sizes, so changing
    // the list of sizes changes the data of the later ones.
    std::mt19937_64 rng(21);
    // The odd sizes leave a remainder for any even number of states per step, while 40 divides
    // evenly by 8.
    for (std::size_t n : {1u, 7u, 40u, 133u}) {
        std::vector<std::byte> x(n * sizeof(T)), states(n * sizeof(S));
        diff::stream_of<T>().fill(x.data(), n, rng);
        diff::stream_of<S>().fill(states.data(), n, rng);
        const std::size_t row_bytes = (n + 2) * sizeof(T);
        const std::vector<std::byte> rows = rows_of<T>(x.data(), n, row_bytes);
        // Counts 1, 2 and 8 need a single pass, while 3 is 2 + 1, 11 is 8 + 2 + 1 and 15 uses
        // every pass size.
        for (std::size_t count : {1u, 2u, 3u, 8u, 11u, 15u}) {
            for (bool upwards : {false, true}) {
                // For upward rows the walk starts at the last row used and steps back. With count
                // = 3 it visits memory rows 2, 1, 0, so the start must depend on count and not on
                // ROWS.
                const std::byte* first = rows.data() + (upwards ? (count - 1) * row_bytes : 0);
                const auto stride = static_cast<std::ptrdiff_t>(row_bytes) * (upwards ? -1 : 1);
                // Both sides start from copies of the same states, since each fold overwrites its
                // buffer.
                std::vector<std::byte> want = states, got = states;
                // The reference merges one row at a time in visiting order. Floating-point
                // addition is not associative, so a row group matches it bit for bit only if it
                // combines the rows of each state in an equivalent order.
                for (std::size_t r = 0; r < count; ++r) {
                    qel::ops::reduction::MultiCellBuilds<T, K, false>::table[SimdLevel::Baseline](
                        qel::ops::reduction::strided_at(first, r, stride), want.data(), n);
                }
                qel::ops::reduction::RowsBuilds<T, K>::run(first, stride, count, got.data(), n);
                for (std::size_t i = 0; i < n; ++i) {
                    S a, b;
                    std::memcpy(&a, want.data() + i * sizeof(S), sizeof(S));
                    std::memcpy(&b, got.data() + i * sizeof(S), sizeof(S));
                    // The assertion returns from this function at the first mismatch, so later
                    // sizes and counts are not tried. The message gives the group size, run
                    // length, state index and direction needed to find the case.
                    ASSERT_TRUE(same_state(a, b)) << name << ": " << count << " rows of " << n << ", state " << i
                                                  << (upwards ? ", rows upwards" : "");
                }
            }
        }
    }
}

}  // namespace qel_test::reduction_levels
