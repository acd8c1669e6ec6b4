// The search of a dispatch table, apart from the operands themselves: the classes the table is searched
// with, the first admitting entry, and the no-entry error with its names of scalar operand classes.
// No Python objects are involved.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qel/src/error.hpp"
#include "src/ops/common/dtype_promote.hpp"

namespace qelpy::ops::common::dispatch_search {

using dtype_promote::CastKind;
using dtype_promote::RankPrecision;

// When every operand is weak (`add(1, 2.5)`), each one that is not a bool searches as a 64-bit value of its
// kind; a weak operand beside a typed one searches as weak. Only the search sees the change.
template <std::size_t N>
constexpr std::array<RankPrecision, N> search_classes(std::array<RankPrecision, N> operands) {
    for (const RankPrecision& rp : operands) {
        if (rp.precision != dtype_promote::PRECISION_WEAK) return operands;
    }
    for (RankPrecision& rp : operands) {
        if (rp.rank != dtype_promote::RANK_BOOL) rp.precision = 3;
    }
    return operands;
}

// The index of the first entry whose cast kinds admit every operand (operand 1 is asked only once operand 0
// is admitted), or none. An Entry answers `cast_kind(i)` for each operand i.
template <class Entry, std::size_t N>
constexpr std::optional<std::size_t> first_admitting(std::span<const Entry> entries,
                                                     const std::array<RankPrecision, N>& classes) {
    for (std::size_t e = 0; e < entries.size(); ++e) {
        bool admitted = true;
        for (std::size_t i = 0; i < N && admitted; ++i) {
            admitted = entries[e].cast_kind(i).is_cast_allowed(classes[i].rank, classes[i].precision);
        }
        if (admitted) return e;
    }
    return std::nullopt;
}

// How the no-entry message names a scalar operand: by kind alone when weak, else by its element type; a
// float or complex width that no element type has shows as "<?>". Arrays are named by their dtype instead.
constexpr std::string_view scalar_class_name(RankPrecision rp) {
    using namespace dtype_promote;
    const std::size_t column = rp.precision == PRECISION_WEAK ? 0 : (rp.precision <= 3 ? rp.precision + 1u : 5u);
    if (column == 5) return "<?>";
    constexpr std::string_view names[5][5] = {
        {"bool", "bool", "bool", "bool", "bool"},
        {"uint", "u8", "u16", "u32", "u64"},
        {"int", "i8", "i16", "i32", "i64"},
        {"float", "float<?>", "f16", "f32", "f64"},
        {"Complex", "Complex<?>", "Complex<?>", "Complex<f32>", "Complex<f64>"},
    };
    return rp.rank <= RANK_COMPLEX ? names[rp.rank][column] : "<?>";
}

// The error when no entry admits the operands (or one has no plain element type): the op's name, then every
// operand's name in operand order.
inline qel::Error no_entry_error(std::string_view op, std::span<const std::string> operand_names) {
    return qel::Error(qel::ErrorKind::UnsupportedDtype, fmt::format("Op {} does not support operands with dtypes [{}]",
                                                                    op, fmt::join(operand_names, ", ")));
}

}  // namespace qelpy::ops::common::dispatch_search
