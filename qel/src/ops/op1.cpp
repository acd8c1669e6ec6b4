// The layout hints shared by every one-input node.
#include "qel/src/ops/op1.hpp"

namespace qel::ops::op1 {

storage::params::ArraySpecDynamic one_input_hints(const storage::params::ArraySpecDynamic& input) {
    storage::params::ArraySpecDynamic hints = input;
    hints.add_elementwise_cost(1.0f);
    return hints;
}

}  // namespace qel::ops::op1
