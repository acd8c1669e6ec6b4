// Operand broadcasting.
#include "src/ops/common/broadcast.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "src/ops/common/broadcast_shape.hpp"

namespace qelpy::ops::common::broadcast {

namespace {

using operand::ScalarOperand;

// Both kinds of operand give a span into storage they own, so the result is valid only while the
// operand stays alive, unmoved and unchanged.
std::span<const std::uint64_t> shape_of(const Operand& operand) {
    if (const auto* scalar = std::get_if<ScalarOperand>(&operand.variant())) return scalar->shape.extents();
    return operand.array_handle()->meta().shape.extents();
}

// What the operands' shapes were, as NumPy names them in its own refusal: "with shapes (203,12) (203,)".
std::string shapes_note(std::span<const std::span<const std::uint64_t>> shapes) {
    std::string out = "with shapes";
    for (std::span<const std::uint64_t> shape : shapes) {
        out += " (";
        // A comma follows each extent, so a one-dimensional shape keeps it, as in "(203,)", and a
        // shape without dimensions prints as "()".
        for (std::size_t k = 0; k < shape.size(); ++k) fmt::format_to(std::back_inserter(out), "{},", shape[k]);
        // A tuple of several extents has no comma after its last.
        if (shape.size() > 1) out.pop_back();
        out += ')';
    }
    return out;
}

}  // namespace

qel::Result<Operand> broadcast_operand(Operand operand, const qel::DimDyn& shape) {
    if (std::ranges::equal(shape_of(operand), shape.extents())) return operand;
    if (auto* scalar = std::get_if<ScalarOperand>(&operand.variant())) {
        // No data is built for a scalar: only its target shape changes, and its held value stays
        // as it was.
        scalar->shape = shape;
        return operand;
    }
    // An `Array` object gives up its reference; its handle is shared.
    qel::storage::any::ArrayStorageAny array = *operand.array_handle();
    return Operand(QEL_TRY(broadcast_shape::broadcast_array(std::move(array), shape.extents())));
}

PyResult<std::vector<Operand>> broadcast_operands_dyn(std::vector<Operand> operands) {
    if (operands.size() <= 1) return operands;
    std::vector<std::span<const std::uint64_t>> shapes;
    shapes.reserve(operands.size());
    for (const Operand& operand : operands) shapes.push_back(shape_of(operand));
    // Shapes (3,1) and (4,) merge to (3,4): aligned at the end, 1 meets 4 and gives 4, then 3
    // meets a missing dimension and stays 3.
    auto common_shape = broadcast_shape::common_shape(shapes);
    if (!common_shape) [[unlikely]] {
        PyErr error = util::from_core_error(common_shape.error());
        // The note needs the original shapes, and the spans still point into untouched operands
        // here.
        error.add_note(shapes_note(shapes));
        return std::unexpected(std::move(error));
    }
    const qel::DimDyn& common = *common_shape;
    // Each pass moves an operand out and puts its replacement back in the same slot, which keeps
    // the order. From the first pass on, the spans in `shapes` may dangle and must not be read;
    // `common` holds its own extents.
    for (Operand& operand : operands) {
        operand = QELPY_TRY(util::into_py_result(broadcast_operand(std::move(operand), common)));
    }
    return operands;
}

PyResult<std::array<Operand, 2>> broadcast_operands(std::array<Operand, 2> operands) {
    // Operands of one shape (the common case) are that shape already.
    if (std::ranges::equal(shape_of(operands[0]), shape_of(operands[1]))) return operands;
    std::vector<Operand> list;
    list.reserve(2);
    list.push_back(std::move(operands[0]));
    list.push_back(std::move(operands[1]));
    std::vector<Operand> broadcast = QELPY_TRY(broadcast_operands_dyn(std::move(list)));
    // The list had two elements and the call keeps the count, so both indexes exist.
    return std::array<Operand, 2>{std::move(broadcast[0]), std::move(broadcast[1])};
}

}  // namespace qelpy::ops::common::broadcast
