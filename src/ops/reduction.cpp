// The reduction functions `all`, `any`, `max`, `min`, `argmax`, `argmin`, `sum`, `mean`, `product`, `var` and
// `std` and their `Array` methods: one row each of the reduction template (dispatch table, body, module function
// and method).
#include "src/ops/reduction.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "qel/src/ops/reduction_arg.hpp"
#include "qel/src/ops/reduction_extrema.hpp"
#include "qel/src/ops/reduction_sum.hpp"
#include "qel/src/ops/reduction_var.hpp"
#include "qel/src/ops/shape_ops/insert_dim.hpp"
#include "src/array.hpp"
#include "src/ops/common/op_rows.hpp"

namespace qelpy::ops::reduction {

using qel::storage::any::ArrayStorageAny;
using DimArg = std::optional<util::ItemOrTuple<std::int32_t>>;

// Puts the reduced dims back as dims of length 1 in a result that has already lost them. `dims`
// holds positions in the unreduced shape, in whatever order; they must be distinct and not
// negative. Reducing dims {2, 0} of a (2, 3, 4) array leaves (3); the sorted positions 0 and 2
// become gaps 0 and 1, and the view has shape (1, 3, 1).
PyResult<ArrayStorageAny> keepdim_after_multi_reduction(ArrayStorageAny result, std::span<const std::size_t> dims) {
    // A copy, because `dims` is a read-only span and the list is sorted and rewritten in place
    // below.
    util::DimList<std::size_t> gaps(dims);
    // The subtraction below relies on ascending order: k must be the number of reduced dims in
    // front of position p. With distinct sorted positions p is at least k, so the unsigned
    // difference cannot wrap; left unsorted, {2, 0} would compute 0 - 1.
    std::sort(gaps.begin(), gaps.end());
    // The k-th sorted position p becomes the gap p - k of the reduced array; the view inserts its k-th new
    // dimension at gap + k of the growing shape, which is p again.
    for (std::size_t k = 0; k < gaps.size(); ++k) gaps[k] -= k;
    using qel::ops::shape_ops::insert_dim::InsertDim;
    // `result` is moved into the view, so it must not be used after this line. An error of the
    // core library is turned into a Python one here and returned to the caller at once.
    InsertDim view = QELPY_TRY(util::into_py_result(InsertDim::create(std::move(result), gaps.as_span())));
    // Erases the view's type again, so that a caller holds the same storage type whether or not
    // the dims were kept.
    return ArrayStorageAny::create(std::move(view));
}

// Turns the `dim` argument of a reduction over several dims into a list of positions. An absent
// argument and an empty tuple are different cases: the first selects each dim of the array, the
// second yields an empty list, which reduces nothing.
PyResult<util::DimList<std::size_t>> reduced_dims(const DimArg& dim, std::size_t ndim) {
    // Tests whether a value is present, not what it is: `dim=0` takes this branch.
    if (dim) {
        // A single integer and a tuple both become one list here, still signed as the caller wrote
        // them, so the step after it need not tell the two forms apart.
        const util::DimList<std::int32_t> written = QELPY_TRY(dim->into_dim_array());
        // Needs `ndim` to count negative dims from the end and to check the bounds: with three
        // dims, -1 becomes 2, while 3 is out of bounds. An error is handed on unchanged, since the
        // return type is the same.
        return util::normalize_dims(written.as_span(), ndim);
    }
    // No `dim` was given: the list becomes 0, 1, ..., ndim - 1, already sorted and free of
    // duplicates. For a zero-dimensional array the loop does not run and the list stays empty.
    util::DimList<std::size_t> dims;
    for (std::size_t d = 0; d < ndim; ++d) dims.push(d);
    return dims;
}

// The counterpart for reductions that take one dim, as argmax and argmin do. Overload resolution
// picks it by the static type of the optional, not by its value. It yields a list of exactly one
// position, so that code after it can treat both kinds of reduction alike.
PyResult<util::DimList<std::size_t>> reduced_dims(std::optional<std::int32_t> dim, std::size_t ndim) {
    util::DimList<std::size_t> dims;
    // An absent `dim` goes to the helper too instead of meaning every dim: it is accepted for a
    // one-dimensional array, where it can only mean dim 0, and is an error otherwise.
    dims.push(QELPY_TRY(util::normalize_dim_optional(dim, static_cast<std::int64_t>(ndim))));
    return dims;
}

namespace {

using common::dispatch::CastKind;
using common::dispatch::Typed;
using qel::ops::OpName;
using util::ItemOrTuple;
using util::Object;
using ReductionTable = common::dispatch::OpDescriptor<1, ReductionArgs>;

// ---------------------------------------------------------------------------------------------------------
// Tables

// The builder of every entry of a table over kernel K: the node over the entry's type and the dims, its kernel
// carrying `ddof` where it has one.
template <class K>
struct BuildReduction {
    // The table entry that matches fixes T, so this one template serves all the entries of a
    // table. `args` comes by rvalue reference and the node is given a span into `args.dims`, which
    // is valid only while `args` lives.
    template <class T>
    auto operator()(Typed<T> input, ReductionArgs&& args) const {
        // Value-initialised, so a kernel without settings enters the node in its default state.
        K kernel{};
        // Decided at compile time for each kernel. Where the kernel has no `ddof` member the
        // assignment is discarded and `args.ddof` is ignored, which lets `reduce` pass 0.0 for sum
        // or max without a separate path. A kernel that renames this member would silently stop
        // receiving the value.
        if constexpr (requires { kernel.ddof; }) kernel.ddof = args.ddof;
        return qel::ops::reduction::Reduction<Typed<T>, K>::create(std::move(input), args.dims.as_span(),
                                                                   std::move(kernel));
    }
};

// One exact entry per element type of the list, in its order.
#define QELPY_REDUCTION_ENTRY_(K, T) ReductionTable::Entry::new1_args<T>(CastKind::Kind::Exact, BuildReduction<K>{}),
// Defines a builder that is itself a template over the kernel, so one type list can serve several
// kernels, as max and min share theirs. The entries are exact, so a type left out of the list is
// refused and not promoted: bool for product, complex for max.
#define QELPY_REDUCTION_TABLE_(builder, LIST) QELPY_TABLE_BUILDER(ReductionTable, builder, LIST, QELPY_REDUCTION_ENTRY_)
// All 14 element types.
QELPY_REDUCTION_TABLE_(all_types_table, QEL_FOR_EACH_SUM_REDUCTION_TYPE)
// The 13 but bool.
QELPY_REDUCTION_TABLE_(no_bool_table, QEL_FOR_EACH_PRODUCT_REDUCTION_TYPE)
// The 12 but complex.
QELPY_REDUCTION_TABLE_(no_complex_table, QEL_FOR_EACH_EXTREMA_REDUCTION_TYPE)
// The same 12, in the same order.
QELPY_REDUCTION_TABLE_(index_table, QEL_FOR_EACH_EXTREMA_REDUCTION_TYPE)
#undef QELPY_REDUCTION_TABLE_
#undef QELPY_REDUCTION_ENTRY_

// One entry over bool that takes any array, cast to bool first (zero false, anything else true).
template <class K>
ReductionTable bool_cast_table(std::string_view name) {
    // BuildReduction is therefore instantiated for bool input alone, whatever the array's type. An
    // f32 array [0.0, 2.5] is read as [false, true], for which `all` gives false and `any` gives
    // true.
    return ReductionTable(name,
                          {ReductionTable::Entry::new1_args<qel::Bool>(CastKind::Kind::AnyType, BuildReduction<K>{})});
}

// ---------------------------------------------------------------------------------------------------------
// The reduction template

// Every row's module function takes (array, dim=None, *, keepdim=False[, ddof=0.0]), its method the same
// after `self`.
constexpr util::Parameter PARAMETERS[] = {{"array"}, {"dim", "None"}, {"keepdim", "False", true}};
// The order is a contract with `reduce`, which reads its slots by index: array 0, dim 1, keepdim
// 2, ddof 3. The `true` marks a keyword-only parameter. A new parameter has to go at the end, or
// the indexes there must change with it.
constexpr util::Parameter PARAMETERS_DDOF[] = {
    {"array"}, {"dim", "None"}, {"keepdim", "False", true}, {"ddof", "0.0", true}};

// The body of a row: `dim` (None or left out: absent; with ONE_DIM one integer, a tuple is refused), `keepdim`
// (left out: false) and `ddof` (left out: 0.0), converted in this order, then the reduction over the table of
// NAME built by BUILD.
template <auto BUILD, OpName NAME, bool ONE_DIM>
PyResult<Object> reduce(util::Slots slots) {
    using Dim = std::conditional_t<ONE_DIM, std::int32_t, ItemOrTuple<std::int32_t>>;
    // Dim is a plain integer for ONE_DIM rows, so `dim=(0, 1)` fails here with a TypeError for
    // argmax but is accepted by sum. The type chosen here also travels with the value into
    // `reduce_dims`.
    const std::optional<Dim> dim = QELPY_TRY(util::extract_optional_argument<Dim>(slots[1], "dim"));
    // Has no optional form as `dim` does, because leaving it out and passing False mean the same
    // thing.
    const bool keepdim = QELPY_TRY(util::extract_argument_or<bool>(slots[2], "keepdim", false));
    // Rows declared with PARAMETERS have only three slots, and reading a fourth would run past the
    // end of the span. The null pointer stands for an argument left out, so the next line yields
    // 0.0 for them.
    PyObject* ddof_object = slots.size() > 3 ? slots[3] : nullptr;
    // Takes effect only in kernels that have a `ddof` member. For var over 4 elements, 0.0 divides
    // by 4 and 1.0 divides by 3.
    const double ddof = QELPY_TRY(util::extract_argument_or<double>(ddof_object, "ddof", 0.0));
    // The template arguments select the table, so every pair of builder and name has its own, and
    // the choice costs nothing at run time.
    const auto& table = common::op_rows::table<BUILD, NAME>();
    // The array is still the caller's raw object at this point and is converted last: a call with
    // both a wrong `dim` type and an array that cannot be converted reports the `dim`. Both steps
    // can fail; only a finished result is wrapped as a Python `Array`.
    return array::new_array(QELPY_TRY(reduce_dims(table, slots[0], dim, keepdim, ddof)));
}

namespace core = qel::ops::reduction;

// The argument list alone, so that var and std can append `ddof` before the blank line that ends it.
#define QELPY_REDUCTION_ARGS_LIST_                                                              \
    "Args:\n"                                                                                   \
    "    array: A Python scalar, a list or tuple, a NumPy array, anything NumPy's `asarray`\n"  \
    "        accepts, or an `Array`.\n"                                                         \
    "    dim: The dim to reduce, a tuple of dims, or None to reduce every dim. Negative dims\n" \
    "        count from the end; an empty tuple reduces nothing.\n"                             \
    "    keepdim: Keep each reduced dim as a dim of length 1, so that the result broadcasts\n"  \
    "        against `array`.\n"

// The added newline makes the blank line that closes the section. The rows with `ddof` use the
// bare list instead, or their extra argument would be cut off from it.
#define QELPY_REDUCTION_ARGS_DOC_ QELPY_REDUCTION_ARGS_LIST_ "\n"

// Stops after the ValueError on purpose: each row appends its own RuntimeError lines, so this text
// must come directly before them.
#define QELPY_REDUCTION_RAISES_DOC_                                                             \
    "Raises:\n"                                                                                 \
    "    TypeError: `dim` is not an int or a tuple of ints, or `keepdim` is not a bool.\n"      \
    "    ValueError: A dim is out of bounds, `dim` names more than 8 dims, or `array` cannot\n" \
    "        be converted.\n"

// Continues the argument list and ends the section with its own blank line, so it belongs
// immediately after QELPY_REDUCTION_ARGS_LIST_.
#define QELPY_DDOF_DOC_                                                                   \
    "    ddof: Delta degrees of freedom: the divisor is the number of elements reduced\n" \
    "        less `ddof` (any float; 1.0 gives the unbiased sample variance).\n\n"

// The runtime errors of a reduction that refuses a reduced dim of length 0, and of one that does not.
#define QELPY_EMPTY_RAISES_DOC_                                                             \
    "    RuntimeError: A dim is named twice, a reduced dim has length 0, or the dtype is\n" \
    "        not supported.\n"
// For the reductions that have a value for no elements: all gives True, any False and sum 0.
// Product has one too (1), but words its own line in order to mention bool.
#define QELPY_NAMED_TWICE_RAISES_DOC_ "    RuntimeError: A dim is named twice, or the dtype is not supported.\n"

// Ends with the complete argument section, so a row that uses it goes straight on to its Returns
// text.
#define QELPY_LOGICAL_DOC_                                                                  \
    "Any dtype is accepted: the elements are cast to bool first (zero is false, anything\n" \
    "else true). The array is evaluated lazily.\n\n" QELPY_REDUCTION_ARGS_DOC_

// The last lines of a float fold's Returns: of two NaNs that meet, vector and one-element loops may keep either.
#define QELPY_FOLD_NANS_DOC_                                                                     \
    "    Where two NaNs meet, the result is a NaN whose sign and payload may be either one's,\n" \
    "    and may differ between reads of the same element (the whole result, a region of it).\n\n"

// The argument macro named inside is expanded where this one is used, not here, so the #undef
// lines have to stay below the table of rows.
#define QELPY_EXTREMA_NAN_DOC_                                                                 \
    "A NaN among two or more elements gives NaN (the canonical quiet NaN); a single element\n" \
    "is returned as it is. When the result is zero and both +0.0 and -0.0 occur, its sign\n"   \
    "may depend on the memory layout and on the processor's vector instruction set. The\n"     \
    "array is evaluated lazily.\n\n" QELPY_REDUCTION_ARGS_DOC_

// WHICH has to be a string literal, since it is joined to its neighbours by literal concatenation.
// The text is complete up to Raises, so the two rows append nothing. By its rules argmax of [3, 7,
// 7] is 1, the first of the equal elements, and argmax of [1.0, NaN, 5.0] is 1, the NaN.
#define QELPY_ARG_REDUCTION_DOC_(WHICH)                                                        \
    "The result holds, for each position of the other dims, the position of the " WHICH "\n"   \
    "element along `dim`; of equal elements the first one counts (-0.0 and +0.0 are equal).\n" \
    "A NaN counts as the " WHICH " element: the position of the first NaN is returned\n"       \
    "wherever there is one. The array is evaluated lazily.\n\n"                                \
    "Args:\n"                                                                                  \
    "    array: A Python scalar, a list or tuple, a NumPy array, anything NumPy's `asarray`\n" \
    "        accepts, or an `Array`.\n"                                                        \
    "    dim: The dim to reduce; negative dims count from the end. None is allowed only\n"     \
    "        for one-dimensional arrays.\n"                                                    \
    "    keepdim: Keep the reduced dim as a dim of length 1, so that the result broadcasts\n"  \
    "        against `array`.\n\n"                                                             \
    "Returns:\n"                                                                               \
    "    A lazy u64 array of positions, of the shape of `array` without `dim`.\n\n"            \
    "Raises:\n"                                                                                \
    "    TypeError: `dim` is not an int, or `keepdim` is not a bool.\n"                        \
    "    ValueError: `dim` is out of bounds, or None for an array that is not\n"               \
    "        one-dimensional, or `array` cannot be converted.\n"                               \
    "    RuntimeError: `dim` has length 0, or the dtype is not supported (complex dtypes\n"    \
    "        are not).\n"

// Fields: function name, parameters, docstring, body, method name. The last may differ from the
// first: the function `product` is the method `prod`. The name is repeated as a template argument
// of `reduce`, so both need changing together. A kernel with `ddof` needs PARAMETERS_DDOF; with
// PARAMETERS it would compile and use 0.0 throughout.
constexpr util::Row ROWS[] = {
    {"all", PARAMETERS,
     "Reduces one or more dims with logical AND: returns `True` if all elements are truthy.\n\n" QELPY_LOGICAL_DOC_
     "Returns:\n"
     "    A lazy bool array. Over a dim of length 0 the result is `True`.\n\n" QELPY_REDUCTION_RAISES_DOC_
         QELPY_NAMED_TWICE_RAISES_DOC_,
     reduce<bool_cast_table<core::AllKernel>, "all", false>, "all"},
    {"any", PARAMETERS,
     "Reduces one or more dims with logical OR: returns `True` if any element is truthy.\n\n" QELPY_LOGICAL_DOC_
     "Returns:\n"
     "    A lazy bool array. Over a dim of length 0 the result is `False`.\n\n" QELPY_REDUCTION_RAISES_DOC_
         QELPY_NAMED_TWICE_RAISES_DOC_,
     reduce<bool_cast_table<core::AnyKernel>, "any", false>, "any"},
    {"max", PARAMETERS,
     "Reduces one or more dims by taking the maximum element.\n\n" QELPY_EXTREMA_NAN_DOC_ "Returns:\n"
     "    A lazy array of the same dtype (complex dtypes are not supported; the maximum of\n"
     "    a bool array is their logical OR).\n\n" QELPY_REDUCTION_RAISES_DOC_ QELPY_EMPTY_RAISES_DOC_,
     reduce<no_complex_table<core::MaxKernel>, "max", false>, "max"},
    {"min", PARAMETERS,
     "Reduces one or more dims by taking the minimum element.\n\n" QELPY_EXTREMA_NAN_DOC_ "Returns:\n"
     "    A lazy array of the same dtype (complex dtypes are not supported; the minimum of\n"
     "    a bool array is their logical AND).\n\n" QELPY_REDUCTION_RAISES_DOC_ QELPY_EMPTY_RAISES_DOC_,
     reduce<no_complex_table<core::MinKernel>, "min", false>, "min"},
    {"argmax", PARAMETERS,
     "Returns the index of the maximum element along a single dim.\n\n" QELPY_ARG_REDUCTION_DOC_("maximum"),
     reduce<index_table<core::ArgMaxKernel>, "argmax", true>, "argmax"},
    {"argmin", PARAMETERS,
     "Returns the index of the minimum element along a single dim.\n\n" QELPY_ARG_REDUCTION_DOC_("minimum"),
     reduce<index_table<core::ArgMinKernel>, "argmin", true>, "argmin"},
    {"sum", PARAMETERS,
     "Reduces one or more dims by summing all elements.\n\n"
     "Integer sums wrap around in 64 bits. Floating-point sums along the innermost contiguous\n"
     "run (the last dim, `dim=-1`, or the whole array) are blocked pairwise; along any other\n"
     "dim (a table's columns, `dim=0`) each output element adds its rows in order, as NumPy's\n"
     "sums do, so the rounding grows with the rows:\n"
     "`qel.compact(np.ones((1 << 25, 2), np.float32)).sum(dim=0)` is 2**24 in each column. For\n"
     "long f16 or f32 columns sum in f64: `a.cast(np.float64).sum(dim=0)`. Floating-point sums\n"
     "add in the array's dtype, but f16 sums add in f32 and round once to f16: along the\n"
     "innermost contiguous run an infinite f16 sum of finite elements means that the exact sum is\n"
     "beyond f16's range, with its sign; along any other dim the rounding of the rows' f32\n"
     "additions alone can pass it: `qel.sum(np.full((1_000_000, 2), np.float16(0.0655)), dim=0)`\n"
     "is inf, where the exact sum is 65,490.7. The\n"
     "last bits may depend on the memory layout and on the processor's vector instruction set,\n"
     "never on the read size or the block shape. The array is evaluated lazily.\n\n" QELPY_REDUCTION_ARGS_DOC_
     "Returns:\n"
     "    A lazy array: i64 for signed integer arrays, u64 for unsigned integer and bool\n"
     "    arrays; floating-point and complex arrays keep their dtype. The sum over a dim of\n"
     "    length 0 is 0 (-0.0 for floating-point dtypes).\n" QELPY_FOLD_NANS_DOC_ QELPY_REDUCTION_RAISES_DOC_
         QELPY_NAMED_TWICE_RAISES_DOC_,
     reduce<all_types_table<core::SumKernel>, "sum", false>, "sum"},
    {"mean", PARAMETERS,
     "Computes the arithmetic mean along one or more dims.\n\n"
     "The elements are summed as by [`qel.sum()`][qel.sum], then the sum is divided by the\n"
     "number of elements reduced into it; an f16 mean divides its f32 sum in f32 and rounds\n"
     "once to f16, so along the innermost contiguous run the mean of finite elements is finite.\n"
     "Along any other dim each output element adds its rows in order, in the array's dtype (f16\n"
     "in f32), as NumPy's mean does, and can be infinite as NumPy's is:\n"
     "`qel.mean(np.full((100_000, 2), 65504, np.float16), dim=0)` is inf, and\n"
     "`qel.compact(np.ones((1 << 25, 2), np.float32)).mean(dim=0)` is [0.5, 0.5]. For long f16 or\n"
     "f32 columns take the mean in f64: `a.cast(np.float64).mean(dim=0)`. The array is evaluated\n"
     "lazily.\n\n" QELPY_REDUCTION_ARGS_DOC_ "Returns:\n"
     "    A lazy array: f64 for integer and bool arrays; floating-point and complex arrays\n"
     "    keep their dtype (a complex mean divides each part by the count).\n" QELPY_FOLD_NANS_DOC_
         QELPY_REDUCTION_RAISES_DOC_ QELPY_EMPTY_RAISES_DOC_,
     reduce<all_types_table<core::MeanKernel>, "mean", false>, "mean"},
    {"product", PARAMETERS,
     "Reduces one or more dims by multiplying all elements.\n\n"
     "Integer products wrap around in 64 bits. Floating-point products are never split pairwise:\n"
     "along the innermost contiguous run a few interleaved partial products are merged, and along\n"
     "any other dim each output element multiplies its rows in order, in the array's dtype (f16\n"
     "products round every step to f16, unlike f16 sums). For long f16 or f32 runs multiply in\n"
     "f64: `a.cast(np.float64).prod(dim=0)`. The array is evaluated lazily.\n\n" QELPY_REDUCTION_ARGS_DOC_ "Returns:\n"
     "    A lazy array: i64 for signed and u64 for unsigned integer arrays; floating-point\n"
     "    and complex arrays keep their dtype. The product over a dim of length 0 is 1.\n" QELPY_FOLD_NANS_DOC_ QELPY_REDUCTION_RAISES_DOC_
     "    RuntimeError: A dim is named twice, or the dtype is not supported (bool is not).\n",
     reduce<no_bool_table<core::ProductKernel>, "product", false>, "prod"},
    {"std", PARAMETERS_DDOF,
     "Computes the standard deviation along one or more dims.\n\n"
     "The square root of [`qel.var()`][qel.var], taken in the result's precision (for f16\n"
     "arrays in f32, of the variance already rounded to f16). The array is evaluated lazily.\n\n" QELPY_REDUCTION_ARGS_LIST_ QELPY_DDOF_DOC_
     "Returns:\n"
     "    A lazy array: f64 for integer and bool arrays; f16, f32 and f64 arrays keep their\n"
     "    dtype; complex arrays give their part's dtype (f32 for complex64, f64 for\n"
     "    complex128).\n" QELPY_FOLD_NANS_DOC_ QELPY_REDUCTION_RAISES_DOC_ QELPY_EMPTY_RAISES_DOC_,
     reduce<all_types_table<core::StandardDeviationKernel>, "std", false>, "std"},
    {"var", PARAMETERS_DDOF,
     "Computes the variance along one or more dims.\n\n"
     "The sum of squared deviations from the mean, divided by the number of elements\n"
     "reduced less `ddof`. The elements are folded in one pass (running mean and sum of\n"
     "squared deviations, merged pairwise), in f64 whatever the array's dtype; the last bits\n"
     "may depend on the memory layout, on the read size and the block shape (which set the\n"
     "groups merged), and on the processor's vector instruction set. For complex arrays the\n"
     "deviations' squared magnitudes are summed. The array is evaluated lazily.\n\n" QELPY_REDUCTION_ARGS_LIST_ QELPY_DDOF_DOC_
     "Returns:\n"
     "    A lazy array: f64 for integer and bool arrays; f16, f32 and f64 arrays keep their\n"
     "    dtype (rounded from f64, f16 through f32); complex arrays give their part's dtype\n"
     "    (f32 for complex64, f64 for complex128). Where the divisor is not positive the\n"
     "    result is NaN.\n" QELPY_FOLD_NANS_DOC_ QELPY_REDUCTION_RAISES_DOC_ QELPY_EMPTY_RAISES_DOC_,
     reduce<all_types_table<core::VarianceKernel>, "var", false>, "var"},
};

#undef QELPY_REDUCTION_ARGS_LIST_
#undef QELPY_REDUCTION_ARGS_DOC_
#undef QELPY_DDOF_DOC_
#undef QELPY_EMPTY_RAISES_DOC_
#undef QELPY_NAMED_TWICE_RAISES_DOC_
#undef QELPY_LOGICAL_DOC_
#undef QELPY_EXTREMA_NAN_DOC_
#undef QELPY_FOLD_NANS_DOC_
#undef QELPY_ARG_REDUCTION_DOC_
#undef QELPY_REDUCTION_RAISES_DOC_

}  // namespace

// The span owns nothing. CPython keeps pointers to the PyMethodDef entries of the functions it
// creates, so the storage behind it must last as long as the module does.
std::span<PyMethodDef> functions() { return util::function_defs<ROWS>(); }
// Built from the same rows, so a function and its method share one body and cannot drift apart;
// the object the method is called on takes the place of `array`, slot 0.
std::span<PyMethodDef> methods() { return util::method_defs<ROWS>(); }

}  // namespace qelpy::ops::reduction
