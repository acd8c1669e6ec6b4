// The documentation texts of the shape functions (after their text signatures) and the summaries of their
// `Array` methods.
#pragma once

namespace qelpy::ops::shape_ops::doc {

// Holds the help texts that the rows of the function table point to, as compile-time constants.
// Text starts right after the opening delimiter, so no blank line leads it. The `reshape` row
// names no separate method summary, so the first paragraph also serves `Array.reshape` and must
// read well alone. In the example, six elements over the known 2 give the inferred 3. The
// ValueErrors match checks made in the body; a wrong element count with no -1 passes those and is
// reported as RuntimeError.
inline constexpr const char* RESHAPE = R"DOC(Reinterprets an array with a different shape.

The elements keep their row-major order: the element at row-major position p of the
result is the element at row-major position p of `array`. No element is copied; the
result is a lazy view.

Args:
    array: An `Array`, a NumPy array or anything else `qel.asarray` accepts.
    shape: The new shape, an int or a tuple of at most 8 ints. One entry may be -1: it
        is inferred from the element count and the other entries.

Returns:
    An `Array` of the new shape and the same dtype; `array` itself when the shape is
    its own.

Raises:
    TypeError: `shape` is neither an int nor a tuple of ints.
    ValueError: more than 8 entries, more than one -1, a negative entry other than -1,
        or a -1 that cannot be inferred (no elements, a zero entry, or an element count
        not divisible by the other entries).
    RuntimeError: the new shape has another element count, or its lengths other than 0
        multiply to more than 2**63 - 1 (as in NumPy).

Reading a region of a reshaped array may read many more blocks of a compact array
than the region holds; re-encode a result that is read often with `qel.compact()`.

```python
qel.reshape(np.arange(6), (2, -1)).numpy()   # [[0, 1, 2], [3, 4, 5]]
```
)DOC";

// The row pairs this with METHOD_FLATTEN, so the opening sentence here can speak of "an array". By
// the rule given, (2, 3) becomes (6,) and an empty (0, 3) becomes (0,).
inline constexpr const char* FLATTEN = R"DOC(Collapses an array into a single dimension.

The result holds the elements in row-major order, as `reshape(array, array.size)`: a
zero-dimensional array becomes shape (1,), a one-dimensional `Array` is returned
itself.

Args:
    array: An `Array`, a NumPy array or anything else `qel.asarray` accepts.

Returns:
    A one-dimensional `Array` of the same dtype.
)DOC";

// The body keeps None and an empty tuple apart: on shape (1, 3, 1), None gives (3,), while `()`
// removes nothing and returns the array itself. With `dim` given, the work and the errors are
// those of remove_dim, so the Raises sections of the two must stay in step.
inline constexpr const char* SQUEEZE = R"DOC(Removes length-1 dimensions from an array's shape.

Without `dim`, every dimension of length 1 is removed; with `dim`, exactly the given
dims, as `remove_dim` does.

Args:
    array: An `Array`, a NumPy array or anything else `qel.asarray` accepts.
    dim: None, or a dim or a tuple of dims (negative values count from the end).

Returns:
    An `Array` of the same dtype; `array` itself when nothing is removed.

Raises:
    ValueError: a dim is out of bounds, or more than 8 dims are given.
    RuntimeError: a dim is given twice, or a given dim does not have length 1.
)DOC";

// The arguments, result and errors of insert_dim and of its alias unsqueeze.
#define QELPY_INSERT_DIM_ARGS_                                                                  \
    "\n"                                                                                        \
    "Args:\n"                                                                                   \
    "    array: An `Array`, a NumPy array or anything else `qel.asarray` accepts.\n"            \
    "    dim: The positions of the new dims in the result's shape, an int or a tuple of ints\n" \
    "        (negative values count from the end of the result's shape).\n"                     \
    "\n"                                                                                        \
    "Returns:\n"                                                                                \
    "    An `Array` of the same dtype; `array` itself for an empty tuple.\n"                    \
    "\n"                                                                                        \
    "Raises:\n"                                                                                 \
    "    ValueError: the result would have more than 8 dims, a position is out of bounds, or\n" \
    "        two positions are the same.\n"

// Adjacent literals are joined by the compiler, so this is one string: the text ends its line, and
// the macro's leading newline adds the blank line before "Args". The shared part must stay true
// for both names, which run the same wrapper.
inline constexpr const char* UNSQUEEZE =
    R"DOC(Inserts new length-1 dimensions at specified positions in an array's shape. Alias for [`qel.insert_dim()`][qel.insert_dim].
)DOC" QELPY_INSERT_DIM_ARGS_;

// In the example the result has 2 + 2 = 4 dims; new ones take positions 0 and 2, and the old
// lengths 2 and 3 fill positions 1 and 3 in order. Written as (2, 0), the positions would give the
// same shape, as the body sorts them.
inline constexpr const char* INSERT_DIM =
    R"DOC(Inserts new length-1 dimensions at specified positions in an array's shape.

The positions are those of the new dims in the result's shape, as in NumPy's
`expand_dims`: `insert_dim(x, (0, 2))` on shape (2, 3) gives (1, 2, 1, 3).
)DOC" QELPY_INSERT_DIM_ARGS_;

#undef QELPY_INSERT_DIM_ARGS_

// On shape (1, 3, 1), dim -1 names dim 2 and gives (1, 3). The two error types reflect two stages:
// a dim is first brought into range, which raises ValueError, and its length is judged later, when
// the view is created.
inline constexpr const char* REMOVE_DIM = R"DOC(Removes length-1 dimensions from an array's shape.

Args:
    array: An `Array`, a NumPy array or anything else `qel.asarray` accepts.
    dim: A dim or a tuple of dims to remove (negative values count from the end); each
        must have length 1.

Returns:
    An `Array` of the same dtype; `array` itself for an empty tuple.

Raises:
    ValueError: a dim is out of bounds, or more than 8 dims are given.
    RuntimeError: a dim is given twice, or a dim does not have length 1.
)DOC";

// The direction matters for three or more dims: shape (2, 3, 4) with dims (1, 2, 0) gives (3, 4,
// 2), since result dim 0 is source dim 1. The first paragraph doubles as the method's summary, as
// the row has no other. The TypeError for strings belongs to the conversion, not to the body.
inline constexpr const char* PERMUTE_DIMS = R"DOC(Reorders the dims of an array (generalized transpose).

Dim i of the result is dim `dims[i]` of `array`, as in NumPy's `transpose`. No element
is copied.

Args:
    array: An `Array`, a NumPy array or anything else `qel.asarray` accepts.
    dims: A permutation of the dims, as any sequence of ints other than a string
        (negative values count from the end); None reverses every dim.

Returns:
    An `Array` of the same dtype; `array` itself for the identity permutation.

Raises:
    TypeError: `dims` is a string or not a sequence of ints.
    ValueError: a dim is out of bounds.
    RuntimeError: `dims` does not name every dim exactly once.
)DOC";

// "The same" is meant after negative dims are resolved: on a two-dimensional array 0 and -2 name
// one dim, so the array itself is returned. The row has no separate method summary, so the first
// line serves both.
inline constexpr const char* SWAPDIMS = R"DOC(Swaps two dims of an array.

Args:
    array: An `Array`, a NumPy array or anything else `qel.asarray` accepts.
    dim0: The first dim (negative values count from the end).
    dim1: The second dim.

Returns:
    An `Array` of the same dtype; `array` itself when the dims are the same.

Raises:
    ValueError: a dim is out of bounds.
)DOC";

// Shape (1, 4) with (3, -1) gives (3, 4): dim 0 is stretched from 1 and dim 1 keeps its length.
// Against (2, 4) the same request is a RuntimeError, as a length of 2 cannot be stretched. A plain
// int suits only a one-dimensional array, since the entry count must match.
inline constexpr const char* BROADCAST =
    R"DOC(Expands an array to a larger shape by repeating elements along length-1 dimensions.

`shape` has as many entries as `array` has dims (no dims are added in front); each is
the dim's own length, -1 for the same, or any length where the dim has length 1.

Args:
    array: An `Array`, a NumPy array or anything else `qel.asarray` accepts.
    shape: The target shape, an int or a tuple of ints.

Returns:
    An `Array` of the target shape and the same dtype; `array` itself when the shape is
    its own.

Raises:
    ValueError: `shape` has another number of dims, or a negative entry other than -1.
    RuntimeError: a dim cannot be broadcast, or the result's lengths other than 0
        multiply to more than 2**63 - 1.
)DOC";

// Reversing both dims of [[1, 2], [3, 4]] gives [[4, 3], [2, 1]]; reversing dim 1 alone gives [[2,
// 1], [4, 3]]. The first line is also the method's summary.
inline constexpr const char* FLIP = R"DOC(Reverses the order of elements along the given dim.

Args:
    array: An `Array`, a NumPy array or anything else `qel.asarray` accepts.
    dim: A dim or a tuple of dims to reverse (negative values count from the end);
        None reverses every dim.

Returns:
    An `Array` of the same shape and dtype; `array` itself when no dim is reversed.

Raises:
    ValueError: a dim is out of bounds, or more than 8 dims are given.
    RuntimeError: a dim is given twice.
)DOC";

// By the formula, [1, 2, 3, 4] with shift 1 reads [4, 1, 2, 3]: element 3 moves to (3 + 1) mod 4 =
// 0. With shift -1, element 0 moves to position 3, which gives [2, 3, 4, 1].
inline constexpr const char* ROLL = R"DOC(Rolls elements along a dim, wrapping around at the boundary.

Element i along the dim moves to position (i + shift) mod n: positive shifts move
elements toward larger indices, and those pushed past the end re-enter at the start.

Args:
    array: An `Array`, a NumPy array or anything else `qel.asarray` accepts.
    shift: The number of positions, any int.
    dim: The dim to roll (negative values count from the end); may be left out only for
        a one-dimensional array.

Returns:
    An `Array` of the same shape and dtype; `array` itself for a shift of 0.

Raises:
    ValueError: the dim is out of bounds, or left out for an array with ndim != 1.
)DOC";

// The result and errors of tile and repeat.
#define QELPY_REPEATS_RESULT_DOC_                                                             \
    "\n"                                                                                      \
    "Returns:\n"                                                                              \
    "    An `Array` of the same dtype; `array` itself for one repeat.\n"                      \
    "\n"                                                                                      \
    "Raises:\n"                                                                               \
    "    OverflowError: `repeats` is negative.\n"                                             \
    "    ValueError: the dim is out of bounds, or left out for an array with ndim != 1.\n"    \
    "    RuntimeError: the array has 8 dims, or the result's lengths other than 0 multiply\n" \
    "        to more than 2**63 - 1.\n"

// Set against `repeat` by the example: here the sequence as a whole recurs. The closing sections
// come from the macro shared with REPEAT, so an edit there changes both texts. The OverflowError
// arises when `repeats` is converted to an unsigned 64-bit value.
inline constexpr const char* TILE = R"DOC(Replicates the array along a single dim.

The whole sequence of the dim is repeated: [1, 2, 3] tiled twice reads
[1, 2, 3, 1, 2, 3].

Args:
    array: An `Array`, a NumPy array or anything else `qel.asarray` accepts.
    repeats: The number of copies, a non-negative int.
    dim: The dim to tile (negative values count from the end); may be left out only for
        a one-dimensional array.
)DOC" QELPY_REPEATS_RESULT_DOC_;

// Uses the same input as the example of `tile`, so that the two orders can be compared. Along a
// dim of length n, both give n * repeats positions: 3 * 2 = 6 here.
inline constexpr const char* REPEAT = R"DOC(Repeats each element along the given dim.

Each element is repeated in place: [1, 2, 3] repeated twice reads [1, 1, 2, 2, 3, 3].

Args:
    array: An `Array`, a NumPy array or anything else `qel.asarray` accepts.
    repeats: The number of copies of each element, a non-negative int.
    dim: The dim to repeat along (negative values count from the end); may be left out
        only for a one-dimensional array.
)DOC" QELPY_REPEATS_RESULT_DOC_;

#undef QELPY_REPEATS_RESULT_DOC_

// For shape (4, 5, 6), the index (1, ..., slice(0, 2)) gives (5, 2): the int removes dim 0, the
// ellipsis keeps dim 1 whole, and the slice keeps two positions of dim 2. The strict bounds differ
// from Python lists, where a slice's stop past the end is clipped.
inline constexpr const char* SLICE = R"DOC(Selects a sub-region of an array as a lazy view.

| index item | selects | result dim |
|---|---|---|
| an int `i` | position `i` (negative counts from the end) | removed |
| `start:stop` | positions `start` to `stop - 1`, step 1 | kept |
| `...` | every position of the dims the other items leave | kept |

`index` is one item or a tuple of items; dims after the last item are selected whole.
Bounds are checked strictly, as for `a[index]`: an int must name a position, a slice's
start and stop must lie in the dim, and only step 1 is allowed.

Args:
    array: An `Array`, a NumPy array or anything else `qel.asarray` accepts.
    index: An int, a slice, an ellipsis, or a tuple of them.

Returns:
    A new `Array` of the same dtype.

Raises:
    TypeError: an item is not an int, a slice or `...`.
    IndexError: too many items, more than one `...`, or a position out of bounds.
    ValueError: a slice step other than 1.

```python
qel.slice(a, (1, slice(0, 2)))   # a[1, 0:2]
```
)DOC";

// Two arrays of shape (3, 4) give (2, 3, 4) at dim 0 and (3, 4, 2) at dim -1, because negative
// values count against the result's three dims. The default for `dim` is 0. There is no `Array`
// method for this function, hence no method summary below.
inline constexpr const char* STACK = R"DOC(Joins a sequence of arrays along a **new** dim.

Every array must have the same shape and dtype; no dtype is promoted. The result has one
dim more than the inputs, of length `len(arrays)`, at position `dim`.

Args:
    arrays: A sequence (not a string) of `Array` objects, NumPy arrays or anything else
        `qel.asarray` accepts.
    dim: The position of the new dim in the result (negative values count from the end
        of the result's shape).

Returns:
    A new `Array`.

Raises:
    ValueError: `arrays` is empty, the arrays have different numbers of dims, or `dim`
        is out of bounds.
    RuntimeError: the arrays differ in shape or dtype, have 8 dims, or the result's
        lengths other than 0 multiply to more than 2**63 - 1.
)DOC";

// Shapes (2, 3) and (4, 3) joined along dim 0 give (6, 3); along dim 1 they are refused, as 2 and
// 4 differ. Unlike `stack`, negative dims count from the inputs' own dims, whose number does not
// change.
inline constexpr const char* CONCATENATE = R"DOC(Joins a sequence of arrays along an existing dim.

Every array must have the same dtype and the same lengths in every dim but `dim`; no
dtype is promoted. The result's length along `dim` is the sum of the inputs' lengths.

Args:
    arrays: A sequence (not a string) of `Array` objects, NumPy arrays or anything else
        `qel.asarray` accepts.
    dim: The dim to join along (negative values count from the end).

Returns:
    An `Array`; the only element itself when `arrays` has one.

Raises:
    ValueError: `arrays` is empty, the arrays have different numbers of dims, or `dim`
        is out of bounds.
    RuntimeError: the arrays differ in dtype or in a length other than along `dim`, or
        the result's lengths other than 0 multiply to more than 2**63 - 1.
)DOC";

// The methods' summaries, where they are not the first paragraph of the function's documentation.
inline constexpr const char* METHOD_FLATTEN = "Collapses the array into a single dimension.";
// Says "the array", since a method acts on its own object, where the function's text says "an
// array".
inline constexpr const char* METHOD_BROADCAST =
    "Expands the array to a larger shape by repeating elements along length-1 dimensions.";
// Leaves out the index table, which stands in the function's text.
inline constexpr const char* METHOD_SLICE = "Selects a sub-region of the array as a lazy view.";
// Covers both forms of the call, with and without `dim`.
inline constexpr const char* METHOD_SQUEEZE = "Removes length-1 dimensions from the array's shape.";
// Drops the alias sentence that opens the function's text.
inline constexpr const char* METHOD_UNSQUEEZE =
    "Inserts new length-1 dimensions at specified positions in the array's shape.";
// The direction of a positive shift is explained in the function's text.
inline constexpr const char* METHOD_ROLL = "Rolls elements along a dim, wrapping at the boundary.";
// Shorter than the summary of `unsqueeze`, though both methods run the same wrapper.
inline constexpr const char* METHOD_INSERT_DIM = "Inserts new length-1 dimensions at specified positions.";
// The method takes `dim` as a required argument, unlike `squeeze`.
inline constexpr const char* METHOD_REMOVE_DIM = "Removes length-1 dimensions from the array's shape.";
// Documents the property `T` and reaches its definition through `TRANSPOSE_DOC`, not through the
// row table. The space that ends the first literal keeps the two sentences apart once the literals
// are joined.
inline constexpr const char* TRANSPOSE = "Reverses all dims; shorthand for `permute_dims()` with no arguments. "
                                         "See [`qel.permute_dims()`][qel.permute_dims].";

}  // namespace qelpy::ops::shape_ops::doc
