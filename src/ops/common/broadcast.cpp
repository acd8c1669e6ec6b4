// Operand broadcasting.
#include "src/ops/common/broadcast.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "src/ops/common/broadcast_shape.hpp"

namespace qelpy::ops::common::broadcast {

namespace {

using operand::ScalarOperand;

std::span<const std::uint64_t> shape_of(const Operand& operand) {
    if (const auto* scalar = std::get_if<ScalarOperand>(&operand.variant())) return scalar->shape.extents();
    return operand.array_handle()->meta().shape.extents();
}

}  // namespace

qel::Result<Operand> broadcast_operand(Operand operand, const qel::DimDyn& shape) {
    if (std::ranges::equal(shape_of(operand), shape.extents())) return operand;
    if (auto* scalar = std::get_if<ScalarOperand>(&operand.variant())) {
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
    const qel::DimDyn common = QELPY_TRY(util::into_py_result(broadcast_shape::common_shape(shapes)));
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
    return std::array<Operand, 2>{std::move(broadcast[0]), std::move(broadcast[1])};
}

}  // namespace qelpy::ops::common::broadcast
