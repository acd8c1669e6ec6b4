// The dispatch core's no-entry error.
#include "src/ops/common/dispatch.hpp"

namespace qelpy::ops::common::dispatch {

PyErr unsupported_dtype_error(std::string_view name, std::span<const Operand> operands) {
    std::vector<std::string> names;
    names.reserve(operands.size());
    for (const Operand& operand : operands) {
        if (const ArrayStorageAny* array = operand.array_handle()) {
            names.push_back(array->meta().dtype.to_string());
        } else {
            // Named by its own class: the weak-scalar rule of the search does not show here.
            const auto [rank, precision] = operand.rank_precision();
            names.emplace_back(dispatch_search::scalar_class_name({rank, precision}));
        }
    }
    return util::from_core_error(dispatch_search::no_entry_error(name, names));
}

}  // namespace qelpy::ops::common::dispatch
