// One Python argument converted into an operand: a weak or typed scalar, a Python `Array` object, or a core
// array (a NumPy array wrapped in place).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "qel/src/complex.hpp"
#include "qel/src/dimension.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/params.hpp"
#include "src/ops/common/dtype_promote.hpp"
#include "src/ops/common/scalar_cast.hpp"
#include "src/util/error.hpp"

namespace qelpy::ops::common::operand {

using qel::storage::any::ArrayStorageAny;
using qel::storage::params::ArrayParams;

// Rank: 0 bool, 1 unsigned, 2 signed, 3 float, 4 complex; none for what has no kind. Precision: 0 to 3 for
// 8 to 64 bits (complex by one component); weak for a Python scalar.
using dtype_promote::PRECISION_WEAK;
using dtype_promote::RANK_NONE;

// A scalar value held widened. The variant's index is the kind's tag, which equals its rank.
class Scalar {
public:
    enum class Kind : std::uint8_t { Bool = 0, U64 = 1, I64 = 2, F64 = 3, Complex = 4 };
    using Value = scalar_cast::ScalarValue;

    Scalar(Value value) : value_(value) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    std::uint8_t rank() const { return static_cast<std::uint8_t>(value_.index()); }
    const Value& value() const { return value_; }

    // A Python or NumPy scalar alone (clamp limits, isclose tolerances); anything else is refused with
    // TypeError "expected a scalar value".
    static PyResult<Scalar> from_any(PyObject* value);

private:
    Value value_;
};

// The bytes of the element a typed scalar was read from, and its kind. Widening an f16 or f32 (or a part of a
// Complex<f32>) to f64 and narrowing it back quietens a signalling NaN, so a scalar kept at its own kind is
// made from these bytes: a copy keeps the bits.
struct ElementBytes {
    qel::ScalarKind kind;
    std::array<std::uint8_t, 16> bytes{};
};

// A scalar operand: its value, the target shape set by broadcasting (empty after conversion), the parameters
// of its future node, the precision of the element type it came from (weak for a Python scalar), and that
// element's bytes for a float or complex NumPy scalar or zero-dimensional array.
struct ScalarOperand {
    ArrayParams params;
    Scalar value;
    qel::DimDyn shape;
    std::uint8_t precision = PRECISION_WEAK;
    std::optional<ElementBytes> element = std::nullopt;
};

// A strong reference to a Python `Array` object.
struct ArrayObjectOperand {
    Object object;
};

class Operand {
public:
    using Variant = std::variant<ScalarOperand, ArrayObjectOperand, ArrayStorageAny>;

    explicit Operand(Variant value) : value_(std::move(value)) {}

    // `value` borrowed. With `scalar_only`, only Python and NumPy scalars are accepted and an `Array` object is
    // not recognised.
    static PyResult<Operand> from_any_with_params(PyObject* value, const ArrayParams& params, bool scalar_only);

    const Variant& variant() const { return value_; }
    Variant& variant() { return value_; }
    bool is_scalar() const { return std::holds_alternative<ScalarOperand>(value_); }
    // The core array of an `Array` or core-array operand; null for a scalar.
    const ArrayStorageAny* array_handle() const;

    // (rank, precision) of the operand; an array of no plain scalar element type has rank RANK_NONE.
    std::pair<std::uint8_t, std::uint8_t> rank_precision() const;

    // The operand in the element type `target`: an array already of that type unchanged, any other array
    // through the array cast; a scalar's value converted at once (TypeError "Unsupported cast from {} to {}"
    // for a complex value into an integer or float type), keeping its shape and parameters.
    PyResult<Operand> cast(qel::ScalarKind target) &&;

    // A core array: the object's handle shared, the core array itself, or a scalar node of the operand's
    // shape (weak scalars take the widest type of their kind).
    PyResult<ArrayStorageAny> into_array() &&;
    // A Python `Array`: the very object for an `Array` operand, otherwise a new one over `into_array`.
    PyResult<Object> into_py_array() &&;

private:
    Variant value_;
};

// The (rank, precision) of a plain scalar element kind.
std::pair<std::uint8_t, std::uint8_t> kind_rank_precision(qel::ScalarKind kind);

}  // namespace qelpy::ops::common::operand
