// Operand broadcasting: the operands of a two- or three-input op brought to one common shape by NumPy's
// rule before dispatch. Arrays get lazy views (leading length-1 dimensions, then repetition of length-1
// dimensions); a scalar only takes the common shape as the target shape of its future node.
#pragma once

#include <array>
#include <vector>

#include "qel/src/dimension.hpp"
#include "qel/src/error.hpp"
#include "src/ops/common/operand.hpp"
#include "src/util/error.hpp"

namespace qelpy::ops::common::broadcast {

using operand::Operand;

// Two operands at their common shape, in the same order. Shapes that do not broadcast raise RuntimeError
// "operands could not be broadcast together".
PyResult<std::array<Operand, 2>> broadcast_operands(std::array<Operand, 2> operands);

// Any number of operands (`where` has three) at their common shape, in the same order; none or one operand
// comes back unchanged.
PyResult<std::vector<Operand>> broadcast_operands_dyn(std::vector<Operand> operands);

// One operand at `shape`, which its own shape broadcasts to. An operand already of that shape is returned
// as it is (an `Array` object stays that object); a scalar takes `shape` as its target shape; an array
// becomes a core array under an insert-dimension view, a broadcast view or both, whichever change the shape.
qel::Result<Operand> broadcast_operand(Operand operand, const qel::DimDyn& shape);

}  // namespace qelpy::ops::common::broadcast
