// The shape functions' module-function wrappers and `Array` members: argument binding and conversion, then
// the shared bodies.
#include "src/ops/shape_ops.hpp"

#include <string_view>
#include <tuple>

#include "src/ops/shape_ops/doc.hpp"
#include "src/util/args.hpp"

namespace qelpy::ops::shape_ops {

namespace {

using util::FunctionDescription;

// `dims` of permute_dims: None, or any sequence but a string of 32-bit ints.
PyResult<std::optional<std::vector<std::int32_t>>> extract_dims(PyObject* obj) {
    if (obj == nullptr || obj == Py_None) return std::nullopt;
    auto convert = [&]() -> PyResult<std::vector<std::int32_t>> {
        util::SequenceItems items = QELPY_TRY(util::FromPy<util::SequenceItems>::extract(obj));
        std::vector<std::int32_t> dims;
        for (const Object& item : items.items) dims.push_back(QELPY_TRY(util::extract_i32(item.get())));
        return dims;
    };
    auto dims = convert();
    if (!dims) return std::unexpected(util::with_parameter_note(std::move(dims.error()), "dims"));
    return std::optional(std::move(dims).value());
}

template <std::size_t N>
constexpr FunctionDescription function(std::string_view name, const std::string_view (&parameters)[N],
                                       std::size_t required) {
    return FunctionDescription{"", name, parameters, 0, required, {}};
}

template <std::size_t N>
constexpr FunctionDescription method(std::string_view name, const std::string_view (&parameters)[N],
                                     std::size_t required) {
    return FunctionDescription{"Array", name, parameters, 0, required, {}};
}

constexpr std::string_view ARRAY_SHAPE[] = {"array", "shape"};
constexpr std::string_view ARRAY_ONLY[] = {"array"};
constexpr std::string_view ARRAY_DIM[] = {"array", "dim"};
constexpr std::string_view ARRAY_DIMS[] = {"array", "dims"};
constexpr std::string_view ARRAY_DIM0_DIM1[] = {"array", "dim0", "dim1"};
constexpr std::string_view ARRAY_SHIFT_DIM[] = {"array", "shift", "dim"};
constexpr std::string_view ARRAY_REPEATS_DIM[] = {"array", "repeats", "dim"};
constexpr std::string_view ARRAY_INDEX[] = {"array", "index"};
constexpr std::string_view ARRAYS_DIM[] = {"arrays", "dim"};

constexpr std::string_view SHAPE[] = {"shape"};
constexpr std::string_view DIM[] = {"dim"};
constexpr std::string_view DIMS[] = {"dims"};
constexpr std::string_view DIM0_DIM1[] = {"dim0", "dim1"};
constexpr std::string_view SHIFT_DIM[] = {"shift", "dim"};
constexpr std::string_view REPEATS_DIM[] = {"repeats", "dim"};
constexpr std::string_view INDEX[] = {"index"};

// The bodies with their typed parameters converted, in parameter order, from the bound slots (the array
// first). One per body, shared by the module function and the method.
PyResult<Object> call_reshape(PyObject* array, PyObject* shape) {
    return reshape(array, QELPY_TRY(util::extract_argument<ShapeArg>(shape, "shape")));
}
PyResult<Object> call_squeeze(PyObject* array, PyObject* dim) {
    return squeeze(array, QELPY_TRY(util::extract_optional_argument<DimArg>(dim, "dim")));
}
PyResult<Object> call_insert_dim(PyObject* array, PyObject* dim) {
    return insert_dim(array, QELPY_TRY(util::extract_argument<DimArg>(dim, "dim")));
}
PyResult<Object> call_remove_dim(PyObject* array, PyObject* dim) {
    return remove_dim(array, QELPY_TRY(util::extract_argument<DimArg>(dim, "dim")));
}
PyResult<Object> call_permute_dims(PyObject* array, PyObject* dims) {
    return permute_dims(array, QELPY_TRY(extract_dims(dims)));
}
PyResult<Object> call_swapdims(PyObject* array, PyObject* dim0, PyObject* dim1) {
    const std::int32_t a = QELPY_TRY(util::extract_argument<std::int32_t>(dim0, "dim0"));
    const std::int32_t b = QELPY_TRY(util::extract_argument<std::int32_t>(dim1, "dim1"));
    return swapdims(array, a, b);
}
PyResult<Object> call_broadcast(PyObject* array, PyObject* shape) {
    return broadcast(array, QELPY_TRY(util::extract_argument<ShapeArg>(shape, "shape")));
}
PyResult<Object> call_flip(PyObject* array, PyObject* dim) {
    return flip(array, QELPY_TRY(util::extract_optional_argument<DimArg>(dim, "dim")));
}
PyResult<Object> call_roll(PyObject* array, PyObject* shift, PyObject* dim) {
    const std::int64_t s = QELPY_TRY(util::extract_argument<std::int64_t>(shift, "shift"));
    return roll(array, s, QELPY_TRY(util::extract_optional_argument<std::int32_t>(dim, "dim")));
}
PyResult<Object> call_tile(PyObject* array, PyObject* repeats, PyObject* dim) {
    const std::uint64_t r = QELPY_TRY(util::extract_argument<std::uint64_t>(repeats, "repeats"));
    return tile(array, r, QELPY_TRY(util::extract_optional_argument<std::int32_t>(dim, "dim")));
}
PyResult<Object> call_repeat(PyObject* array, PyObject* repeats, PyObject* dim) {
    const std::uint64_t r = QELPY_TRY(util::extract_argument<std::uint64_t>(repeats, "repeats"));
    return repeat(array, r, QELPY_TRY(util::extract_optional_argument<std::int32_t>(dim, "dim")));
}
PyResult<Object> call_join(PyObject* arrays, PyObject* dim,
                           PyResult<Object> (*body)(std::span<const Object>, std::int32_t)) {
    const util::SequenceItems items = QELPY_TRY(util::extract_argument<util::SequenceItems>(arrays, "arrays"));
    const std::int32_t d = QELPY_TRY(util::extract_argument_or<std::int32_t>(dim, "dim", 0));
    return body(items.items, d);
}

// A module function binds every parameter; a method binds those after `self`, which is the array.
template <const FunctionDescription& D, auto Call>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return util::py_entry([&]() -> PyResult<Object> {
        auto slots = QELPY_TRY(D.template bind<D.parameter_count()>(args, nargs, kwnames));
        return std::apply(Call, slots);
    });
}

template <const FunctionDescription& D, auto Call>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return util::py_entry([&]() -> PyResult<Object> {
        auto slots = QELPY_TRY(D.template bind<D.parameter_count()>(args, nargs, kwnames));
        return std::apply([&](auto... a) { return Call(self, a...); }, slots);
    });
}

constexpr FunctionDescription RESHAPE = function("reshape", ARRAY_SHAPE, 2);
constexpr FunctionDescription FLATTEN = function("flatten", ARRAY_ONLY, 1);
constexpr FunctionDescription SQUEEZE = function("squeeze", ARRAY_DIM, 1);
constexpr FunctionDescription UNSQUEEZE = function("unsqueeze", ARRAY_DIM, 2);
constexpr FunctionDescription INSERT_DIM = function("insert_dim", ARRAY_DIM, 2);
constexpr FunctionDescription REMOVE_DIM = function("remove_dim", ARRAY_DIM, 2);
constexpr FunctionDescription PERMUTE_DIMS = function("permute_dims", ARRAY_DIMS, 1);
constexpr FunctionDescription SWAPDIMS = function("swapdims", ARRAY_DIM0_DIM1, 3);
constexpr FunctionDescription BROADCAST = function("broadcast", ARRAY_SHAPE, 2);
constexpr FunctionDescription FLIP = function("flip", ARRAY_DIM, 1);
constexpr FunctionDescription ROLL = function("roll", ARRAY_SHIFT_DIM, 2);
constexpr FunctionDescription TILE = function("tile", ARRAY_REPEATS_DIM, 2);
constexpr FunctionDescription REPEAT = function("repeat", ARRAY_REPEATS_DIM, 2);
constexpr FunctionDescription SLICE = function("slice", ARRAY_INDEX, 2);
constexpr FunctionDescription STACK = function("stack", ARRAYS_DIM, 1);
constexpr FunctionDescription CONCATENATE = function("concatenate", ARRAYS_DIM, 1);

constexpr FunctionDescription M_RESHAPE = method("reshape", SHAPE, 1);
constexpr FunctionDescription M_PERMUTE_DIMS = method("permute_dims", DIMS, 0);
constexpr FunctionDescription M_SWAPDIMS = method("swapdims", DIM0_DIM1, 2);
constexpr FunctionDescription M_BROADCAST = method("broadcast", SHAPE, 1);
constexpr FunctionDescription M_SLICE = method("slice", INDEX, 1);
constexpr FunctionDescription M_SQUEEZE = method("squeeze", DIM, 0);
constexpr FunctionDescription M_UNSQUEEZE = method("unsqueeze", DIM, 1);
constexpr FunctionDescription M_REPEAT = method("repeat", REPEATS_DIM, 1);
constexpr FunctionDescription M_FLIP = method("flip", DIM, 0);
constexpr FunctionDescription M_ROLL = method("roll", SHIFT_DIM, 1);
constexpr FunctionDescription M_TILE = method("tile", REPEATS_DIM, 1);
constexpr FunctionDescription M_INSERT_DIM = method("insert_dim", DIM, 1);
constexpr FunctionDescription M_REMOVE_DIM = method("remove_dim", DIM, 1);

constexpr auto CALL_FLATTEN = [](PyObject* array) { return flatten(array); };
constexpr auto CALL_SLICE = [](PyObject* array, PyObject* index) { return slice(array, index); };
constexpr auto CALL_STACK = [](PyObject* arrays, PyObject* dim) { return call_join(arrays, dim, stack); };
constexpr auto CALL_CONCATENATE = [](PyObject* arrays, PyObject* dim) { return call_join(arrays, dim, concatenate); };

template <const FunctionDescription& D, auto Call>
PyMethodDef function_def(const char* doc) {
    return {D.func_name.data(), util::fastcall_function(&function_entry<D, Call>), METH_FASTCALL | METH_KEYWORDS, doc};
}

template <const FunctionDescription& D, auto Call>
PyMethodDef method_def(const char* doc) {
    return {D.func_name.data(), util::fastcall_function(&method_entry<D, Call>), METH_FASTCALL | METH_KEYWORDS, doc};
}

PyObject* method_flatten(PyObject* self, PyObject*) {
    return util::py_entry([&] { return flatten(self); });
}

PyMethodDef FUNCTIONS[] = {
    function_def<RESHAPE, call_reshape>(doc::RESHAPE),
    function_def<FLATTEN, CALL_FLATTEN>(doc::FLATTEN),
    function_def<SQUEEZE, call_squeeze>(doc::SQUEEZE),
    function_def<UNSQUEEZE, call_insert_dim>(doc::UNSQUEEZE),
    function_def<INSERT_DIM, call_insert_dim>(doc::INSERT_DIM),
    function_def<REMOVE_DIM, call_remove_dim>(doc::REMOVE_DIM),
    function_def<PERMUTE_DIMS, call_permute_dims>(doc::PERMUTE_DIMS),
    function_def<SWAPDIMS, call_swapdims>(doc::SWAPDIMS),
    function_def<BROADCAST, call_broadcast>(doc::BROADCAST),
    function_def<FLIP, call_flip>(doc::FLIP),
    function_def<ROLL, call_roll>(doc::ROLL),
    function_def<TILE, call_tile>(doc::TILE),
    function_def<REPEAT, call_repeat>(doc::REPEAT),
    function_def<SLICE, CALL_SLICE>(doc::SLICE),
    function_def<STACK, CALL_STACK>(doc::STACK),
    function_def<CONCATENATE, CALL_CONCATENATE>(doc::CONCATENATE),
};

// In the order of the class's method table.
PyMethodDef METHODS[] = {
    method_def<M_RESHAPE, call_reshape>(doc::METHOD_RESHAPE),
    {"flatten", method_flatten, METH_NOARGS, doc::METHOD_FLATTEN},
    method_def<M_PERMUTE_DIMS, call_permute_dims>(doc::METHOD_PERMUTE_DIMS),
    method_def<M_SWAPDIMS, call_swapdims>(doc::METHOD_SWAPDIMS),
    method_def<M_BROADCAST, call_broadcast>(doc::METHOD_BROADCAST),
    method_def<M_SLICE, CALL_SLICE>(doc::METHOD_SLICE),
    method_def<M_SQUEEZE, call_squeeze>(doc::METHOD_SQUEEZE),
    method_def<M_UNSQUEEZE, call_insert_dim>(doc::METHOD_UNSQUEEZE),
    method_def<M_REPEAT, call_repeat>(doc::METHOD_REPEAT),
    method_def<M_FLIP, call_flip>(doc::METHOD_FLIP),
    method_def<M_ROLL, call_roll>(doc::METHOD_ROLL),
    method_def<M_TILE, call_tile>(doc::METHOD_TILE),
    method_def<M_INSERT_DIM, call_insert_dim>(doc::METHOD_INSERT_DIM),
    method_def<M_REMOVE_DIM, call_remove_dim>(doc::METHOD_REMOVE_DIM),
};

}  // namespace

const char* const TRANSPOSE_DOC = doc::TRANSPOSE;

PyObject* get_transpose(PyObject* self, void*) {
    return util::py_entry([&] { return permute_dims(self, std::nullopt); });
}

std::span<PyMethodDef> functions() { return FUNCTIONS; }
std::span<PyMethodDef> methods() { return METHODS; }

}  // namespace qelpy::ops::shape_ops
