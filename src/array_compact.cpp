// Compaction from Python: the module function `compact` and the method `Array.compact`.
#include <optional>
#include <utility>
#include <variant>

#include "src/array.hpp"
#include "src/dtype.hpp"
#include "src/ops.hpp"
#include "src/ops/common/operand.hpp"
#include "src/util/args.hpp"
#include "src/util/interrupt.hpp"
#include "src/util/numpy.hpp"
#include "src/util/row.hpp"

namespace qelpy::array {

namespace {

using qel::storage::params::ArrayParams;
using util::raise;

Array* as_array(PyObject* self) { return reinterpret_cast<Array*>(self); }

// Compresses the source with its own (or a fresh) read context, with the interpreter lock released. The
// caller keeps the source object alive; the context goes back to its cache on every path.
PyResult<CoreArray> run_compaction(Array* source, ArrayParams params) {
    auto compaction = [&]() -> qel::Result<std::variant<CoreArray, CachePoisoned>> {
        auto guard = read_ctx(source);
        if (!guard) return CachePoisoned{};
        qel::Result<CoreArray> compacted = qel::array::compact_with(source->array, params, guard->get());
        if (!compacted) return std::unexpected(std::move(compacted).error());
        // A stop asked for during the last block's compression ends the call without its array, as any stop does.
        if (auto go_on = qel::util::cancel::poll_now(); !go_on) return std::unexpected(std::move(go_on).error());
        return std::move(compacted).value();
    };
    auto outcome = QELPY_TRY(util::run_released(compaction));
    if (std::holds_alternative<CachePoisoned>(outcome)) return std::unexpected(cache_lock_error());
    return std::get<CoreArray>(std::move(outcome));
}

}  // namespace

PyResult<Object> compact(PyObject* value, PyObject* dtype_like, PyObject* params_dict) {
    ArrayParams params = QELPY_TRY(resolve_array_params(params_dict));
    using ops::common::operand::Operand;
    // The parameters reach a wrapped NumPy array's or a scalar's node, so the result inherits them as its
    // source's; they are also the compaction's own.
    Operand operand = QELPY_TRY(Operand::from_any_with_params(value, params, false));
    // An `Array` serves with its own cache (and read context); anything else gets a temporary object.
    Object source = QELPY_TRY(std::move(operand).into_py_array());
    if (dtype_like != nullptr) {
        util::Descr descr = QELPY_TRY(dtype::numpy_descr_from_any(dtype_like));
        qel::Dtype target = QELPY_TRY(dtype::dtype_from_numpy(descr.get()));
        qel::storage::any::ArrayStorageAny cast = QELPY_TRY(ops::cast_impl(as_array(source.get())->handle(), target));
        source = QELPY_TRY(new_array(std::move(cast)));
    }
    CoreArray compacted = QELPY_TRY(run_compaction(as_array(source.get()), std::move(params)));
    return new_array(std::move(compacted));
}

namespace {

// The method compacts its object with its own parameters: it takes no `dtype`.
constexpr util::Parameter COMPACT_PARAMETERS[] = {
    {"array"},
    {.name = "dtype", .default_text = "None", .keyword_only = true, .in_method = false},
    {"params", "None", true}};

PyResult<Object> compact_function(util::Slots slots) {
    PyObject* params_dict = QELPY_TRY(util::extract_params(slots[2]));
    return compact(slots[0], util::optional_object(slots[1]), params_dict);
}

constexpr util::Row ROWS[] = {
    {"compact", COMPACT_PARAMETERS,
     "Copy any array-like object into a new [`qel.Array`][qel.Array] of compressed blocks.\n\n"
     "The array is cut into a grid of equally shaped blocks; each block is passed through\n"
     "the filters and compressed with Zstd on its own, so that later reads decode only the\n"
     "blocks they touch. Lazy arrays are evaluated region by region while they are\n"
     "compressed, and an array that already is compact is decoded and compressed again.\n"
     "The GIL is released while the data is compressed.\n\n"
     "Args:\n"
     "    array: A Python scalar, a list or tuple, a NumPy array, anything NumPy's `asarray`\n"
     "        accepts, or an `Array`.\n"
     "    dtype: The dtype of the result; the array is cast to it before it is compressed.\n"
     "    params: Block layout and codec, as a dict with any of the keys\n"
     "        `block_shape` (a list of block extents, one per dim),\n"
     "        `block_shape_fixed_dims` (a list of bools: keep these extents of `block_shape`\n"
     "        as given and choose only the others), `block_size` (the target size of one\n"
     "        block in bytes), `read_size` (the bytes read at once, an int or a (min, max)\n"
     "        tuple), `codec` (\"zstd\"), `compression_level` (-128 to 127; 3 by default) and\n"
     "        `filters` (at most 4 of \"byte-shuffle\" and \"bit-shuffle\", applied in order;\n"
     "        [\"byte-shuffle\"] by default, [] for none: the guide's \"Block shape\" says when\n"
     "        none compresses better). Settings left out are inherited from `array` or chosen\n"
     "        from the shape, the dtype and the CPU cache sizes.\n\n"
     "Raises:\n"
     "    TypeError: `params` is not a dict or has invalid keys, `dtype` is not understood,\n"
     "        or the cast is unsupported.\n"
     "    ValueError: `array` cannot be converted (more than 8 dimensions, negative strides,\n"
     "        an unsupported dtype), or `params` has invalid values.\n"
     "    RuntimeError: The parameters do not fit the array's shape and dtype, or reading\n"
     "        or compressing the data failed.\n",
     compact_function, "compact",
     "Copies the data of an array into a new compact array by compressing it into new blocks."},
};

}  // namespace

std::span<PyMethodDef> compact_functions() { return util::function_defs<ROWS>(); }
std::span<PyMethodDef> compact_methods() { return util::method_defs<ROWS>(); }

}  // namespace qelpy::array
