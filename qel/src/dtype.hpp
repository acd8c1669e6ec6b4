// Element descriptions: the 14 scalar kinds, struct dtypes with named fields, sub-array shapes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "qel/src/error.hpp"
#include "qel/src/util/arrayvec.hpp"

namespace qel::dtype {

enum class ScalarKind : std::uint8_t {
    I8,
    I16,
    I32,
    I64,
    U8,
    U16,
    U32,
    U64,
    F16,
    F32,
    F64,
    ComplexF32,
    ComplexF64,
    Bool,
};

inline constexpr std::size_t SCALAR_KIND_COUNT = 14;

std::string_view scalar_kind_debug_name(ScalarKind kind);
std::string_view scalar_kind_name(ScalarKind kind);
std::uint16_t scalar_kind_itemsize(ScalarKind kind);
std::uint16_t scalar_kind_alignment(ScalarKind kind);
std::optional<ScalarKind> scalar_kind_from_u8(std::uint8_t value);

// A byte alignment: a power of two from 1 to 32768.
class Alignment {
public:
    static constexpr std::optional<Alignment> from_u64(std::uint64_t v) {
        if (v == 0 || v > 32768 || (v & (v - 1)) != 0) return std::nullopt;
        return Alignment(static_cast<std::uint16_t>(v));
    }
    // For values known to be valid in the code.
    static constexpr Alignment of(std::uint16_t v) { return Alignment(v); }

    constexpr std::uint16_t get() const { return value_; }
    // Rounds n up to a multiple of this alignment.
    constexpr std::uint64_t round_up(std::uint64_t n) const { return (n + value_ - 1) & ~std::uint64_t(value_ - 1); }
    friend constexpr bool operator==(Alignment, Alignment) = default;
    friend constexpr auto operator<=>(Alignment, Alignment) = default;

private:
    explicit constexpr Alignment(std::uint16_t v) : value_(v) {}
    std::uint16_t value_ = 1;
};

enum class StructLayout : std::uint8_t { Aligned, Packed };

using Shape = ArrayVec<std::uint16_t, 4>;

struct Field;

// The owned field list of a struct dtype, copied deeply with it.
using OwnedFields = std::vector<Field>;

// Struct dtypes nest at most this deep (a scalar is 0 levels, a struct of scalars 1): the deepest an archive
// header can hold and still be read back. Every recursive operation on a dtype stays this shallow.
inline constexpr std::size_t STRUCT_DEPTH_MAX = 32;

// InvalidArgument "nested deeper than {} levels, the most an archive can hold".
Error struct_too_deep();

// A struct dtype holds at most this many fields, counted at every level of nesting (a struct of two structs of
// three scalars has 8). A NumPy dtype may share one sub-dtype between fields, so a small one can stand for
// 2^levels fields, where a Dtype and an archive header spell out every field. The bound follows the u16
// itemsize: a record holds at most 65,535 bytes, so a flat record of byte-wide fields, the most fields a record
// of data has at one level, fits; only empty fields (zero bytes, holding nothing) can add many more.
inline constexpr std::size_t STRUCT_FIELDS_MAX = 65536;

// InvalidArgument "more than {} fields, nested ones included, the most a dtype can hold".
Error struct_too_many_fields();

// The longest text of a dtype in a message, in bytes; a longer one is cut there and ends with "...".
inline constexpr std::size_t MESSAGE_TEXT_MAX = 300;

// A dtype's text (any form, UTF-8) as a message shows it: unchanged up to MESSAGE_TEXT_MAX bytes, otherwise cut
// there, on a character boundary, and ended with "...".
std::string message_text(std::string text);

// Whether Dtype::new_struct compares the field names: a caller whose names are known to differ (NumPy refuses a
// repeated name) is spared the cost.
enum class FieldNames : std::uint8_t { Check, KnownDistinct };

class Dtype {
public:
    // Field input of new_struct: (name, offset, dtype).
    using FieldInput = Field;

    constexpr Dtype() : Dtype(ScalarKind::U8) {}
    static Dtype scalar(ScalarKind kind) { return Dtype(kind); }

    // A struct over `fields`; refused when it nests too deep, holds too many fields, names two fields alike (unless
    // `names` vouches that they differ), or its offsets are neither the packed nor the aligned layout.
    static Result<Dtype> new_struct(std::vector<Field> fields, std::span<const std::uint16_t> shape,
                                    std::uint16_t itemsize, Alignment alignment, FieldNames names = FieldNames::Check);
    // A struct over a field list that lives for the whole process (shared by every copy, never freed).
    static Dtype from_static_fields(std::span<const Field> fields, StructLayout layout, Shape shape,
                                    std::uint16_t itemsize, Alignment alignment);

    Result<void> set_shape(std::span<const std::uint16_t> shape);

    static bool is_aligned_struct(std::span<const Field> fields, std::uint16_t itemsize, Alignment alignment);
    static bool is_packed_struct(std::span<const Field> fields, std::uint16_t itemsize, Alignment alignment);

    bool is_scalar() const { return std::holds_alternative<ScalarKind>(kind_); }
    bool is_struct() const { return !is_scalar(); }
    // The scalar kind, or none for a struct.
    std::optional<ScalarKind> scalar_kind() const;
    // The field list of a struct (empty for a scalar).
    std::span<const Field> fields() const;
    std::optional<StructLayout> layout() const;
    // Levels of struct nesting: 0 for a scalar, one more than the deepest field for a struct.
    std::size_t struct_depth() const { return depth_; }
    // Fields at every level of nesting: 0 for a scalar; for a struct, each field and each field's own count.
    std::size_t field_count() const { return field_count_; }

    const Shape& shape() const { return shape_; }
    std::uint16_t itemsize() const { return itemsize_; }
    Alignment alignment() const { return alignment_; }
    // Product of the sub-array shape (1 when empty).
    std::uint32_t shape_product() const;
    // A plain scalar dtype: natural itemsize and alignment, no sub-array shape.
    bool is_plain_scalar() const;

    static bool fields_eq(const Dtype& a, const Dtype& b);
    friend bool operator==(const Dtype& a, const Dtype& b);

    // The form used in messages: the kind's name for a plain scalar, the debug form otherwise, cut after
    // MESSAGE_TEXT_MAX bytes (on a character boundary) and ended with "..." when it is longer.
    std::string to_string() const;
    std::string debug() const;

private:
    struct OwnedStruct {
        OwnedFields fields;
        StructLayout layout;
    };
    struct StaticStruct {
        std::span<const Field> fields;
        StructLayout layout;
    };

    explicit constexpr Dtype(ScalarKind kind)
        : kind_(kind), itemsize_(scalar_itemsize_(kind)), alignment_(Alignment::of(scalar_alignment_(kind))) {}

    static constexpr std::uint16_t scalar_itemsize_(ScalarKind k) {
        constexpr std::uint16_t sizes[] = {1, 2, 4, 8, 1, 2, 4, 8, 2, 4, 8, 8, 16, 1};
        return sizes[static_cast<std::size_t>(k)];
    }
    static constexpr std::uint16_t scalar_alignment_(ScalarKind k) {
        constexpr std::uint16_t aligns[] = {1, 2, 4, 8, 1, 2, 4, 8, 2, 4, 8, 4, 8, 1};
        return aligns[static_cast<std::size_t>(k)];
    }
    // Appends the debug form; stops early, leaving it incomplete, once `out` is longer than `limit`.
    void debug_into(std::string& out, std::size_t limit) const;

    std::variant<ScalarKind, OwnedStruct, StaticStruct> kind_;
    Shape shape_;
    std::uint16_t itemsize_;
    Alignment alignment_;
    std::uint8_t depth_ = 0;
    std::uint32_t field_count_ = 0;

    friend std::uint16_t scalar_kind_itemsize(ScalarKind);
    friend std::uint16_t scalar_kind_alignment(ScalarKind);
};

struct Field {
    std::string name;
    std::uint16_t offset = 0;
    Dtype dtype;
};

}  // namespace qel::dtype

namespace qel {
using dtype::Alignment;
using dtype::Dtype;
using dtype::ScalarKind;
}  // namespace qel

template <>
struct fmt::formatter<qel::dtype::Dtype> : fmt::formatter<std::string_view> {
    auto format(const qel::dtype::Dtype& d, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(d.to_string(), ctx);
    }
};

template <>
struct fmt::formatter<qel::dtype::ScalarKind> : fmt::formatter<std::string_view> {
    auto format(qel::dtype::ScalarKind k, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(qel::dtype::scalar_kind_name(k), ctx);
    }
};

template <>
struct fmt::formatter<qel::dtype::Alignment> : fmt::formatter<std::uint16_t> {
    auto format(qel::dtype::Alignment a, format_context& ctx) const {
        return fmt::formatter<std::uint16_t>::format(a.get(), ctx);
    }
};
