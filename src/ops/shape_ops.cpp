// The shape functions' module-function wrappers and `Array` members: argument binding and conversion, then
// the shared bodies.
#include "src/ops/shape_ops.hpp"

#include <string_view>

#include "src/ops/shape_ops/doc.hpp"
#include "src/util/row.hpp"

namespace qelpy::ops::shape_ops {

namespace {

using util::Slots;

// `dims` of permute_dims: None, or any sequence but a string of 32-bit ints.
PyResult<std::optional<std::vector<std::int32_t>>> extract_dims(PyObject* obj) {
    // An unbound slot and None mean the same. An empty sequence does not: it yields an empty
    // vector, which permute_dims takes as a permutation of no dims rather than as "reverse all".
    if (obj == nullptr || obj == Py_None) return std::nullopt;
    // A lambda, so that a failing QELPY_TRY leaves only the conversion and each error passes
    // through the one place below that adds the parameter's name.
    auto convert = [&]() -> PyResult<std::vector<std::int32_t>> {
        util::SequenceItems items = QELPY_TRY(util::FromPy<util::SequenceItems>::extract(obj));
        std::vector<std::int32_t> dims;
        // Stops at the first item that is not a 32-bit int; the dims gathered so far are dropped.
        for (const Object& item : items.items) dims.push_back(QELPY_TRY(util::extract_i32(item.get())));
        return dims;
    };
    auto dims = convert();
    if (!dims) return std::unexpected(util::with_parameter_note(std::move(dims.error()), "dims"));
    return std::optional(std::move(dims).value());
}

// The bodies over the bound slots (the array first), typed parameters converted in parameter order. One per
// body, shared by the module function and the method.
PyResult<Object> call_reshape(Slots s) {
    // A failed conversion returns here, before the body runs, so a bad `shape` is reported before
    // `array` is converted.
    return reshape(s[0], QELPY_TRY(util::extract_argument<ShapeArg>(s[1], "shape")));
}
PyResult<Object> call_flatten(Slots s) { return flatten(s[0]); }
// An absent `dim` reaches the body as nullopt and selects all length-1 dims; an empty tuple stays
// a value and selects none.
PyResult<Object> call_squeeze(Slots s) {
    return squeeze(s[0], QELPY_TRY(util::extract_optional_argument<DimArg>(s[1], "dim")));
}
// Serves both the `insert_dim` and the `unsqueeze` row.
PyResult<Object> call_insert_dim(Slots s) {
    return insert_dim(s[0], QELPY_TRY(util::extract_argument<DimArg>(s[1], "dim")));
}
PyResult<Object> call_remove_dim(Slots s) {
    return remove_dim(s[0], QELPY_TRY(util::extract_argument<DimArg>(s[1], "dim")));
}
PyResult<Object> call_permute_dims(Slots s) { return permute_dims(s[0], QELPY_TRY(extract_dims(s[1]))); }
PyResult<Object> call_swapdims(Slots s) {
    // Two statements rather than two call arguments: C++ leaves the evaluation order of arguments
    // open, and when both values are bad the error must name `dim0`.
    const std::int32_t a = QELPY_TRY(util::extract_argument<std::int32_t>(s[1], "dim0"));
    const std::int32_t b = QELPY_TRY(util::extract_argument<std::int32_t>(s[2], "dim1"));
    return swapdims(s[0], a, b);
}
PyResult<Object> call_broadcast(Slots s) {
    return broadcast(s[0], QELPY_TRY(util::extract_argument<ShapeArg>(s[1], "shape")));
}
PyResult<Object> call_flip(Slots s) {
    return flip(s[0], QELPY_TRY(util::extract_optional_argument<DimArg>(s[1], "dim")));
}
PyResult<Object> call_roll(Slots s) {
    // Converted before `dim` for the same reason: the first bad parameter is the one reported.
    const std::int64_t shift = QELPY_TRY(util::extract_argument<std::int64_t>(s[1], "shift"));
    return roll(s[0], shift, QELPY_TRY(util::extract_optional_argument<std::int32_t>(s[2], "dim")));
}
PyResult<Object> call_tile(Slots s) {
    // The unsigned type refuses a negative count during conversion, so the body needs no check for
    // it.
    const std::uint64_t repeats = QELPY_TRY(util::extract_argument<std::uint64_t>(s[1], "repeats"));
    return tile(s[0], repeats, QELPY_TRY(util::extract_optional_argument<std::int32_t>(s[2], "dim")));
}
PyResult<Object> call_repeat(Slots s) {
    const std::uint64_t repeats = QELPY_TRY(util::extract_argument<std::uint64_t>(s[1], "repeats"));
    return repeat(s[0], repeats, QELPY_TRY(util::extract_optional_argument<std::int32_t>(s[2], "dim")));
}
// `index` stays a raw object, as its items may be ints, slices or an ellipsis; the body interprets
// it.
PyResult<Object> call_slice(Slots s) { return slice(s[0], s[1]); }
// One wrapper for `stack` and `concatenate`, whose signatures match. Here slot 0 is the sequence
// of arrays, not an array. `items` must stay alive across the call, because JOIN gets a view of
// its elements.
template <PyResult<Object> (*JOIN)(std::span<const Object>, std::int32_t)>
PyResult<Object> call_join(Slots s) {
    const util::SequenceItems items = QELPY_TRY(util::extract_argument<util::SequenceItems>(s[0], "arrays"));
    // The fallback 0 must agree with the "0" that ARRAYS_DIM gives as the default.
    const std::int32_t dim = QELPY_TRY(util::extract_argument_or<std::int32_t>(s[1], "dim", 0));
    return JOIN(items.items, dim);
}

using util::Parameter;
// The order of the names is the order of the slots that the call_ functions index, so the two must
// change together. A second string is the default of a parameter that may be left out.
constexpr Parameter ARRAY_ONLY[] = {{"array"}};
constexpr Parameter ARRAY_SHAPE[] = {{"array"}, {"shape"}};
constexpr Parameter ARRAY_DIM[] = {{"array"}, {"dim"}};
constexpr Parameter ARRAY_DIM_NONE[] = {{"array"}, {"dim", "None"}};
// Goes with `extract_dims`, which accepts the absent slot.
constexpr Parameter ARRAY_DIMS_NONE[] = {{"array"}, {"dims", "None"}};
constexpr Parameter ARRAY_DIM0_DIM1[] = {{"array"}, {"dim0"}, {"dim1"}};
constexpr Parameter ARRAY_SHIFT_DIM[] = {{"array"}, {"shift"}, {"dim", "None"}};
constexpr Parameter ARRAY_REPEATS_DIM[] = {{"array"}, {"repeats"}, {"dim", "None"}};
constexpr Parameter ARRAY_INDEX[] = {{"array"}, {"index"}};
constexpr Parameter ARRAYS_DIM[] = {{"arrays"}, {"dim", "0"}};

// In the order of the class's method table; `stack` and `concatenate` have no method.
constexpr util::Row ROWS[] = {
    {"reshape", ARRAY_SHAPE, doc::RESHAPE, call_reshape, "reshape"},
    {"flatten", ARRAY_ONLY, doc::FLATTEN, call_flatten, "flatten", doc::METHOD_FLATTEN},
    {"permute_dims", ARRAY_DIMS_NONE, doc::PERMUTE_DIMS, call_permute_dims, "permute_dims"},
    {"swapdims", ARRAY_DIM0_DIM1, doc::SWAPDIMS, call_swapdims, "swapdims"},
    {"broadcast", ARRAY_SHAPE, doc::BROADCAST, call_broadcast, "broadcast", doc::METHOD_BROADCAST},
    {"slice", ARRAY_INDEX, doc::SLICE, call_slice, "slice", doc::METHOD_SLICE},
    {"squeeze", ARRAY_DIM_NONE, doc::SQUEEZE, call_squeeze, "squeeze", doc::METHOD_SQUEEZE},
    {"unsqueeze", ARRAY_DIM, doc::UNSQUEEZE, call_insert_dim, "unsqueeze", doc::METHOD_UNSQUEEZE},
    {"repeat", ARRAY_REPEATS_DIM, doc::REPEAT, call_repeat, "repeat"},
    {"flip", ARRAY_DIM_NONE, doc::FLIP, call_flip, "flip"},
    {"roll", ARRAY_SHIFT_DIM, doc::ROLL, call_roll, "roll", doc::METHOD_ROLL},
    {"tile", ARRAY_REPEATS_DIM, doc::TILE, call_tile, "tile"},
    {"insert_dim", ARRAY_DIM, doc::INSERT_DIM, call_insert_dim, "insert_dim", doc::METHOD_INSERT_DIM},
    {"remove_dim", ARRAY_DIM, doc::REMOVE_DIM, call_remove_dim, "remove_dim", doc::METHOD_REMOVE_DIM},
    {"stack", ARRAYS_DIM, doc::STACK, call_join<stack>},
    {"concatenate", ARRAYS_DIM, doc::CONCATENATE, call_join<concatenate>},
};

}  // namespace

// The `extern` declaration in the header gives this constant external linkage; a namespace-scope
// const without it would be local to this file.
const char* const TRANSPOSE_DOC = doc::TRANSPOSE;

// Nullopt asks permute_dims for the reversed order: shape (2, 3, 4) becomes (4, 3, 2). With fewer
// than two dims the reversal is the identity, and the array's own object comes back.
PyObject* get_transpose(PyObject* self, void*) {
    return util::py_entry([&] { return permute_dims(self, std::nullopt); });
}

// Both tables are generated from ROWS, so a function and its method share one row, one wrapper and
// one parameter list.
std::span<PyMethodDef> functions() { return util::function_defs<ROWS>(); }
std::span<PyMethodDef> methods() { return util::method_defs<ROWS>(); }

}  // namespace qelpy::ops::shape_ops
