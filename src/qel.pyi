"""Multi-dimensional array library with block-compressed storage and lazy-evaluated operations."""

import builtins
import collections.abc
import os
import types
import typing

import _typeshed
import numpy as np
import numpy.typing as npt

# One item of a NumPy-style index, and a whole index.
_IndexItem: typing.TypeAlias = typing.SupportsIndex | builtins.slice | types.EllipsisType
_Index: typing.TypeAlias = _IndexItem | builtins.tuple[_IndexItem, ...]

class _Reader(typing.Protocol):
    """A binary file-like object that an archive is read from."""
    def read(self, size: builtins.int, /) -> builtins.bytes: ...
    def seek(self, offset: builtins.int, whence: builtins.int, /) -> builtins.int: ...
    def tell(self) -> builtins.int: ...

class _Writer(typing.Protocol):
    """A binary file-like object that an archive is written to (`flush` is called when it has one)."""
    def write(self, data: builtins.bytes, /) -> builtins.int: ...
    def seek(self, offset: builtins.int, whence: builtins.int, /) -> builtins.int: ...
    def tell(self) -> builtins.int: ...

_T_co = typing.TypeVar("_T_co", covariant=True)

class _SequenceNotStr(typing.Protocol[_T_co]):
    """Any sequence (a list, a tuple, a `list[str]` held in a variable) but a `str`, which the module refuses for a
    list: a `str`'s `__contains__` takes only a `str`."""
    @typing.overload
    def __getitem__(self, index: builtins.int, /) -> _T_co: ...
    @typing.overload
    def __getitem__(self, index: builtins.slice, /) -> collections.abc.Sequence[_T_co]: ...
    def __contains__(self, value: builtins.object, /) -> builtins.bool: ...
    def __len__(self) -> builtins.int: ...
    def __iter__(self) -> collections.abc.Iterator[_T_co]: ...

class _Params(typing.TypedDict, total=False):
    """The settings of a `params` dict: any of these keys, each with a value of its type or None."""
    block_shape: collections.abc.Sequence[typing.SupportsIndex] | None
    block_shape_fixed_dims: collections.abc.Sequence[builtins.bool | np.bool_] | None
    block_size: typing.SupportsIndex | None
    read_size: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex] | builtins.tuple[typing.SupportsIndex, typing.SupportsIndex] | None
    codec: typing.Literal["zstd"] | None
    compression_level: typing.SupportsIndex | None
    filters: _SequenceNotStr[builtins.str] | None

__all__ = [
    "Array",
    "compact",
    "read_array",
    "write_array",
    "asarray",
    "cast",
    "add",
    "divide",
    "floor_divide",
    "multiply",
    "power",
    "subtract",
    "bitwise_and",
    "bitwise_left_shift",
    "bitwise_not",
    "bitwise_or",
    "bitwise_right_shift",
    "bitwise_rotate_left",
    "bitwise_rotate_right",
    "bitwise_xor",
    "count_ones",
    "count_zeros",
    "leading_zeros",
    "logical_and",
    "logical_not",
    "logical_or",
    "logical_xor",
    "reverse_bits",
    "swap_bytes",
    "trailing_zeros",
    "where",
    "equal",
    "greater",
    "greater_equal",
    "isclose",
    "less",
    "less_equal",
    "maximum",
    "minimum",
    "not_equal",
    "broadcast",
    "concatenate",
    "flatten",
    "flip",
    "insert_dim",
    "permute_dims",
    "remove_dim",
    "repeat",
    "reshape",
    "roll",
    "slice",
    "squeeze",
    "stack",
    "swapdims",
    "tile",
    "unsqueeze",
    "absolute",
    "acos",
    "asin",
    "atan",
    "ceil",
    "cos",
    "exp",
    "floor",
    "log",
    "negative",
    "round",
    "sign",
    "sin",
    "sqrt",
    "square",
    "tan",
    "is_finite",
    "is_infinite",
    "is_nan",
    "all",
    "any",
    "argmax",
    "argmin",
    "clamp",
    "max",
    "mean",
    "min",
    "product",
    "std",
    "sum",
    "var",
    "dtype_sub_field",
    "imag",
    "real",
    "__version__",
    "_build_profile",
]

@typing.final
class Array:
    """A multi-dimensional compressed array."""
    __array_ufunc__: typing.ClassVar[None]
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]
    @property
    def shape(self) -> builtins.tuple[builtins.int, ...]:
        """The shape of the array: a tuple of dim lengths."""
    @property
    def ndim(self) -> builtins.int:
        """The number of dimensions (dims) of the array."""
    @property
    def size(self) -> builtins.int:
        """The total number of elements in the array (the product of the dim lengths)."""
    @property
    def dtype(self) -> np.dtype[typing.Any]:
        """The data type of the array elements, as a NumPy dtype object."""
    @property
    def T(self) -> Array:
        """Reverses all dims; shorthand for `permute_dims()` with no arguments."""
    @property
    def real(self) -> Array:
        """Extracts the real part of each complex element."""
    @property
    def imag(self) -> Array:
        """Extracts the imaginary part of each complex element."""
    def __repr__(self, /) -> builtins.str:
        """Return a string representation of the array as `Array(shape=..., dtype=..., storage=...)`."""
    def __str__(self, /) -> builtins.str:
        """Return a string representation of the array as `Array(shape=..., dtype=..., storage=...)`."""
    def __lt__(self, other: typing.Any, /) -> Array:
        """Element-wise less-than test (`a < b`)."""
    def __le__(self, other: typing.Any, /) -> Array:
        """Element-wise less-than-or-equal test (`a <= b`)."""
    def __eq__(self, other: typing.Any, /) -> Array:  # type: ignore[override]
        """Element-wise equality test (`a == b`)."""
    def __ne__(self, other: typing.Any, /) -> Array:  # type: ignore[override]
        """Element-wise inequality test (`a != b`)."""
    def __gt__(self, other: typing.Any, /) -> Array:
        """Element-wise greater-than test (`a > b`)."""
    def __ge__(self, other: typing.Any, /) -> Array:
        """Element-wise greater-than-or-equal test (`a >= b`)."""
    def __add__(self, other: typing.Any, /) -> Array:
        """Element-wise addition of two arrays."""
    def __radd__(self, other: typing.Any, /) -> Array:
        """Element-wise addition of two arrays."""
    def __sub__(self, other: typing.Any, /) -> Array:
        """Element-wise subtraction of two arrays."""
    def __rsub__(self, other: typing.Any, /) -> Array:
        """Element-wise subtraction of two arrays."""
    def __mul__(self, other: typing.Any, /) -> Array:
        """Element-wise multiplication of two arrays."""
    def __rmul__(self, other: typing.Any, /) -> Array:
        """Element-wise multiplication of two arrays."""
    def __pow__(self, exponent: typing.Any, modulo: None = None, /) -> Array:
        """Element-wise exponentiation (`a ** b`)."""
    def __rpow__(self, base: typing.Any, modulo: None = None, /) -> Array:
        """Element-wise exponentiation (`b ** a`)."""
    def __neg__(self, /) -> Array:
        """Arithmetic negation applied element-wise."""
    def __pos__(self, /) -> Array:
        """Unary plus (`+a`)."""
    def __abs__(self, /) -> Array:
        """Computes the absolute value of each element."""
    def __bool__(self, /) -> typing.NoReturn:
        """Always raises: an array has no single truth value."""
    def __invert__(self, /) -> Array:
        """Element-wise bitwise NOT (one's complement)."""
    def __lshift__(self, other: typing.Any, /) -> Array:
        """Element-wise left shift (`a << b`)."""
    def __rlshift__(self, other: typing.Any, /) -> Array:
        """Element-wise left shift (`a << b`)."""
    def __rshift__(self, other: typing.Any, /) -> Array:
        """Element-wise right shift (`a >> b`)."""
    def __rrshift__(self, other: typing.Any, /) -> Array:
        """Element-wise right shift (`a >> b`)."""
    def __and__(self, other: typing.Any, /) -> Array:
        """Element-wise bitwise AND of two arrays."""
    def __rand__(self, other: typing.Any, /) -> Array:
        """Element-wise bitwise AND of two arrays."""
    def __xor__(self, other: typing.Any, /) -> Array:
        """Element-wise bitwise XOR of two arrays."""
    def __rxor__(self, other: typing.Any, /) -> Array:
        """Element-wise bitwise XOR of two arrays."""
    def __or__(self, other: typing.Any, /) -> Array:
        """Element-wise bitwise OR of two arrays."""
    def __ror__(self, other: typing.Any, /) -> Array:
        """Element-wise bitwise OR of two arrays."""
    def __floordiv__(self, other: typing.Any, /) -> Array:
        """Element-wise floor division of two arrays."""
    def __rfloordiv__(self, other: typing.Any, /) -> Array:
        """Element-wise floor division of two arrays."""
    def __truediv__(self, other: typing.Any, /) -> Array:
        """Element-wise division of two arrays."""
    def __rtruediv__(self, other: typing.Any, /) -> Array:
        """Element-wise division of two arrays."""
    def __len__(self, /) -> builtins.int:
        """The length of the array along the first dim (dim 0)."""
    def __getitem__(self, index: _Index, /) -> npt.NDArray[typing.Any]:
        """Decodes the region that a NumPy-style index selects into a new NumPy array."""
    def numpy(self, /, index: _Index | None = None, *, out: npt.NDArray[typing.Any] | None = None) -> npt.NDArray[typing.Any]:
        """Decodes the array, or the region selected by `index`, into a NumPy array."""
    def item(self, /) -> typing.Any:
        """Returns the element of a zero-dimensional array as a Python scalar."""
    def plain(self, /, index: _Index | None = None) -> Array:
        """Decodes the array, or the region selected by `index`, into plain uncompressed memory and returns it as a new `Array`."""
    def __array__(self, /, dtype: typing.Any | None = None, copy: builtins.bool | None = None) -> npt.NDArray[typing.Any]:
        """Decodes the whole array into a new NumPy array, as `numpy()` does."""
    def compact(self, /, *, params: _Params | None = None) -> Array:
        """Copies the data of an array into a new compact array by compressing it into new blocks."""
    def write_to(self, /, path_or_writer: builtins.str | builtins.bytes | os.PathLike[builtins.str] | os.PathLike[builtins.bytes] | _Writer, *, append: builtins.bool = False, params: _Params | None = None) -> None:
        """Write the array to a file or a file-like object."""
    def add(self, /, other: typing.Any) -> Array:
        """Element-wise addition of two arrays."""
    def subtract(self, /, other: typing.Any) -> Array:
        """Element-wise subtraction of two arrays."""
    def multiply(self, /, other: typing.Any) -> Array:
        """Element-wise multiplication of two arrays."""
    def divide(self, /, other: typing.Any) -> Array:
        """Element-wise division of two arrays."""
    def pow(self, /, exponent: typing.Any) -> Array:
        """Element-wise exponentiation (`a ** b`)."""
    def negative(self, /) -> Array:
        """Arithmetic negation applied element-wise."""
    def abs(self, /) -> Array:
        """Computes the absolute value of each element."""
    def exp(self, /) -> Array:
        """Computes the natural exponential (`e^x`) of each element."""
    def sqrt(self, /) -> Array:
        """Computes the square root of each element."""
    def square(self, /) -> Array:
        """Squares each element (`x * x`)."""
    def ceil(self, /) -> Array:
        """Rounds each element up to the nearest integer (towards +inf)."""
    def floor(self, /) -> Array:
        """Rounds each element down to the nearest integer (towards -inf)."""
    def round(self, /) -> Array:
        """Rounds each element to the nearest integer."""
    def sin(self, /) -> Array:
        """Computes the sine of each element (input in radians)."""
    def cos(self, /) -> Array:
        """Computes the cosine of each element (input in radians)."""
    def tan(self, /) -> Array:
        """Computes the tangent of each element (input in radians)."""
    def asin(self, /) -> Array:
        """Computes the arcsine of each element; output is in radians in `[-pi/2, pi/2]`."""
    def acos(self, /) -> Array:
        """Computes the arccosine of each element; output is in radians in `[0, pi]`."""
    def atan(self, /) -> Array:
        """Computes the arctangent of each element; output is in radians in `(-pi/2, pi/2)`."""
    def log(self, /, base: typing.SupportsFloat | typing.SupportsIndex | None = None) -> Array:
        """Computes the logarithm of each element; defaults to the natural logarithm."""
    def sign(self, /) -> Array:
        """Returns the sign of each element."""
    def is_finite(self, /) -> Array:
        """Tests whether each element is finite."""
    def is_infinite(self, /) -> Array:
        """Tests whether each element is infinite."""
    def is_nan(self, /) -> Array:
        """Tests whether each element is `NaN`."""
    def clamp(self, /, min: typing.Any | None = None, max: typing.Any | None = None) -> Array:
        """Clamps each element to `[min, max]`."""
    def all(self, /, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None, *, keepdim: builtins.bool = False) -> Array:
        """Reduces one or more dims with logical AND: returns `True` if all elements are truthy."""
    def any(self, /, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None, *, keepdim: builtins.bool = False) -> Array:
        """Reduces one or more dims with logical OR: returns `True` if any element is truthy."""
    def max(self, /, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None, *, keepdim: builtins.bool = False) -> Array:
        """Reduces one or more dims by taking the maximum element."""
    def min(self, /, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None, *, keepdim: builtins.bool = False) -> Array:
        """Reduces one or more dims by taking the minimum element."""
    def argmax(self, /, dim: typing.SupportsIndex | None = None, *, keepdim: builtins.bool = False) -> Array:
        """Returns the index of the maximum element along a single dim."""
    def argmin(self, /, dim: typing.SupportsIndex | None = None, *, keepdim: builtins.bool = False) -> Array:
        """Returns the index of the minimum element along a single dim."""
    def sum(self, /, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None, *, keepdim: builtins.bool = False) -> Array:
        """Reduces one or more dims by summing all elements."""
    def mean(self, /, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None, *, keepdim: builtins.bool = False) -> Array:
        """Computes the arithmetic mean along one or more dims."""
    def prod(self, /, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None, *, keepdim: builtins.bool = False) -> Array:
        """Reduces one or more dims by multiplying all elements."""
    def std(self, /, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None, *, keepdim: builtins.bool = False, ddof: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> Array:
        """Computes the standard deviation along one or more dims."""
    def var(self, /, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None, *, keepdim: builtins.bool = False, ddof: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> Array:
        """Computes the variance along one or more dims."""
    def cast(self, /, dtype: typing.Any) -> Array:
        """Casts each element of the array to a new dtype."""
    def reshape(self, /, shape: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...]) -> Array:
        """Reinterprets an array with a different shape."""
    def flatten(self, /) -> Array:
        """Collapses the array into a single dimension."""
    def permute_dims(self, /, dims: _typeshed.SupportsGetItem[int, typing.SupportsIndex] | None = None) -> Array:
        """Reorders the dims of an array (generalized transpose)."""
    def swapdims(self, /, dim0: typing.SupportsIndex, dim1: typing.SupportsIndex) -> Array:
        """Swaps two dims of an array."""
    def broadcast(self, /, shape: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...]) -> Array:
        """Expands the array to a larger shape by repeating elements along length-1 dimensions."""
    def slice(self, /, index: typing.Any) -> Array:
        """Selects a sub-region of the array as a lazy view."""
    def squeeze(self, /, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None) -> Array:
        """Removes length-1 dimensions from the array's shape."""
    def unsqueeze(self, /, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...]) -> Array:
        """Inserts new length-1 dimensions at specified positions in the array's shape."""
    def repeat(self, /, repeats: typing.SupportsIndex, dim: typing.SupportsIndex | None = None) -> Array:
        """Repeats each element along the given dim."""
    def flip(self, /, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None) -> Array:
        """Reverses the order of elements along the given dim."""
    def roll(self, /, shift: typing.SupportsIndex, dim: typing.SupportsIndex | None = None) -> Array:
        """Rolls elements along a dim, wrapping at the boundary."""
    def tile(self, /, repeats: typing.SupportsIndex, dim: typing.SupportsIndex | None = None) -> Array:
        """Replicates the array along a single dim."""
    def insert_dim(self, /, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...]) -> Array:
        """Inserts new length-1 dimensions at specified positions."""
    def remove_dim(self, /, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...]) -> Array:
        """Removes length-1 dimensions from the array's shape."""

def compact(array: typing.Any, *, dtype: typing.Any | None = None, params: _Params | None = None) -> Array:
    """Copy any array-like object into a new [`qel.Array`][qel.Array] of compressed blocks."""

def read_array(path_or_reader: builtins.str | builtins.bytes | os.PathLike[builtins.str] | os.PathLike[builtins.bytes] | _Reader, *, params: _Params | None = None, offset: typing.SupportsIndex | None = None, len: typing.SupportsIndex | None = None, mmap: builtins.bool = False, validation: typing.Literal["minimal", "strict"] | None = None) -> Array:
    """Read an array from an archive file or a binary file-like object."""

def write_array(array: typing.Any, path_or_writer: builtins.str | builtins.bytes | os.PathLike[builtins.str] | os.PathLike[builtins.bytes] | _Writer, *, append: builtins.bool = False, params: _Params | None = None) -> None:
    """Write an array as one archive to a file or a binary file-like object."""

def asarray(value: typing.Any, *, dtype: typing.Any | None = None, params: _Params | None = None) -> Array:
    """Convert any array-like object to a [`qel.Array`][qel.Array]."""

def cast(array: typing.Any, dtype: typing.Any) -> Array:
    """Casts each element of `array` to a new dtype."""

def add(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise addition of two arrays."""

def divide(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise (true) division of two arrays (`a / b`)."""

def floor_divide(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise integer division of two arrays (`a // b`)."""

def multiply(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise multiplication of two arrays."""

def power(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise exponentiation (`a` raised to the power `b`)."""

def subtract(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise subtraction of two arrays (`a - b`)."""

def bitwise_and(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise bitwise AND of two arrays."""

def bitwise_left_shift(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise left shift (`a << b`)."""

def bitwise_not(array: typing.Any) -> Array:
    """Element-wise bitwise NOT (one's complement)."""

def bitwise_or(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise bitwise OR of two arrays."""

def bitwise_right_shift(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise right shift (`a >> b`)."""

def bitwise_rotate_left(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise bitwise left rotation."""

def bitwise_rotate_right(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise bitwise right rotation."""

def bitwise_xor(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise bitwise XOR of two arrays."""

def count_ones(array: typing.Any) -> Array:
    """Counts the number of set bits (`1`s) in each element (population count)."""

def count_zeros(array: typing.Any) -> Array:
    """Counts the number of unset bits (`0`s) in each element."""

def leading_zeros(array: typing.Any) -> Array:
    """Counts the number of leading zero bits in each element."""

def logical_and(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise logical AND of two arrays."""

def logical_not(array: typing.Any) -> Array:
    """Element-wise logical NOT."""

def logical_or(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise logical OR of two arrays."""

def logical_xor(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise logical XOR of two arrays."""

def reverse_bits(array: typing.Any) -> Array:
    """Reverses the bit order of each element."""

def swap_bytes(array: typing.Any) -> Array:
    """Reverses the byte order of each element."""

def trailing_zeros(array: typing.Any) -> Array:
    """Counts the number of trailing zero bits in each element."""

def where(condition: typing.Any, x: typing.Any, y: typing.Any) -> Array:
    """Selects elements element-wise from `x` or `y` based on `condition`."""

def equal(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise equality test (`a == b`)."""

def greater(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise greater-than test (`a > b`)."""

def greater_equal(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise greater-than-or-equal test (`a >= b`)."""

def isclose(a: typing.Any, b: typing.Any, rtol: typing.Any, atol: typing.Any) -> Array:
    """Element-wise approximate equality test, analogous to `numpy.isclose`."""

def less(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise less-than test (`a < b`)."""

def less_equal(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise less-than-or-equal test (`a <= b`)."""

def maximum(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise maximum of two arrays."""

def minimum(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise minimum of two arrays."""

def not_equal(a: typing.Any, b: typing.Any) -> Array:
    """Element-wise inequality test (`a != b`)."""

def broadcast(array: typing.Any, shape: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...]) -> Array:
    """Expands an array to a larger shape by repeating elements along length-1 dimensions."""

def concatenate(arrays: collections.abc.Sequence[typing.Any], dim: typing.SupportsIndex = 0) -> Array:
    """Joins a sequence of arrays along an existing dim."""

def flatten(array: typing.Any) -> Array:
    """Collapses an array into a single dimension."""

def flip(array: typing.Any, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None) -> Array:
    """Reverses the order of elements along the given dim."""

def insert_dim(array: typing.Any, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...]) -> Array:
    """Inserts new length-1 dimensions at specified positions in an array's shape."""

def permute_dims(array: typing.Any, dims: _typeshed.SupportsGetItem[int, typing.SupportsIndex] | None = None) -> Array:
    """Reorders the dims of an array (generalized transpose)."""

def remove_dim(array: typing.Any, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...]) -> Array:
    """Removes length-1 dimensions from an array's shape."""

def repeat(array: typing.Any, repeats: typing.SupportsIndex, dim: typing.SupportsIndex | None = None) -> Array:
    """Repeats each element along the given dim."""

def reshape(array: typing.Any, shape: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...]) -> Array:
    """Reinterprets an array with a different shape."""

def roll(array: typing.Any, shift: typing.SupportsIndex, dim: typing.SupportsIndex | None = None) -> Array:
    """Rolls elements along a dim, wrapping around at the boundary."""

def slice(array: typing.Any, index: typing.Any) -> Array:
    """Selects a sub-region of an array as a lazy view."""

def squeeze(array: typing.Any, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None) -> Array:
    """Removes length-1 dimensions from an array's shape."""

def stack(arrays: collections.abc.Sequence[typing.Any], dim: typing.SupportsIndex = 0) -> Array:
    """Joins a sequence of arrays along a **new** dim."""

def swapdims(array: typing.Any, dim0: typing.SupportsIndex, dim1: typing.SupportsIndex) -> Array:
    """Swaps two dims of an array."""

def tile(array: typing.Any, repeats: typing.SupportsIndex, dim: typing.SupportsIndex | None = None) -> Array:
    """Replicates the array along a single dim."""

def unsqueeze(array: typing.Any, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...]) -> Array:
    """Inserts new length-1 dimensions at specified positions in an array's shape."""

def absolute(array: typing.Any) -> Array:
    """Computes the absolute value of each element."""

def acos(array: typing.Any) -> Array:
    """Computes the arccosine of each element; output is in radians in `[0, pi]`."""

def asin(array: typing.Any) -> Array:
    """Computes the arcsine of each element; output is in radians in `[-pi/2, pi/2]`."""

def atan(array: typing.Any) -> Array:
    """Computes the arctangent of each element; output is in radians in `(-pi/2, pi/2)`."""

def ceil(array: typing.Any) -> Array:
    """Rounds each element up to the nearest integer (towards +inf)."""

def cos(array: typing.Any) -> Array:
    """Computes the cosine of each element (input in radians)."""

def exp(array: typing.Any) -> Array:
    """Computes the natural exponential (`e^x`) of each element."""

def floor(array: typing.Any) -> Array:
    """Rounds each element down to the nearest integer (towards -inf)."""

def log(array: typing.Any, base: typing.SupportsFloat | typing.SupportsIndex | None = None) -> Array:
    """Computes the logarithm of each element."""

def negative(array: typing.Any) -> Array:
    """Arithmetic negation applied element-wise (`-array`)."""

def round(array: typing.Any) -> Array:
    """Rounds each element to the nearest integer."""

def sign(array: typing.Any) -> Array:
    """Returns the sign of each element."""

def sin(array: typing.Any) -> Array:
    """Computes the sine of each element (input in radians)."""

def sqrt(array: typing.Any) -> Array:
    """Computes the square root of each element."""

def square(array: typing.Any) -> Array:
    """Squares each element (`x * x`)."""

def tan(array: typing.Any) -> Array:
    """Computes the tangent of each element (input in radians)."""

def is_finite(array: typing.Any) -> Array:
    """Tests whether each element is finite (not `+/-inf` and not `NaN`)."""

def is_infinite(array: typing.Any) -> Array:
    """Tests whether each element is infinite (`+inf` or `-inf`)."""

def is_nan(array: typing.Any) -> Array:
    """Tests whether each element is `NaN` (not a number)."""

def all(array: typing.Any, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None, *, keepdim: builtins.bool = False) -> Array:
    """Reduces one or more dims with logical AND: returns `True` if all elements are truthy."""

def any(array: typing.Any, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None, *, keepdim: builtins.bool = False) -> Array:
    """Reduces one or more dims with logical OR: returns `True` if any element is truthy."""

def argmax(array: typing.Any, dim: typing.SupportsIndex | None = None, *, keepdim: builtins.bool = False) -> Array:
    """Returns the index of the maximum element along a single dim."""

def argmin(array: typing.Any, dim: typing.SupportsIndex | None = None, *, keepdim: builtins.bool = False) -> Array:
    """Returns the index of the minimum element along a single dim."""

def clamp(array: typing.Any, min: typing.Any | None = None, max: typing.Any | None = None) -> Array:
    """Clamps each element to the range `[min, max]`."""

def max(array: typing.Any, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None, *, keepdim: builtins.bool = False) -> Array:
    """Reduces one or more dims by taking the maximum element."""

def mean(array: typing.Any, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None, *, keepdim: builtins.bool = False) -> Array:
    """Computes the arithmetic mean along one or more dims."""

def min(array: typing.Any, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None, *, keepdim: builtins.bool = False) -> Array:
    """Reduces one or more dims by taking the minimum element."""

def product(array: typing.Any, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None, *, keepdim: builtins.bool = False) -> Array:
    """Reduces one or more dims by multiplying all elements."""

def std(array: typing.Any, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None, *, keepdim: builtins.bool = False, ddof: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> Array:
    """Computes the standard deviation along one or more dims."""

def sum(array: typing.Any, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None, *, keepdim: builtins.bool = False) -> Array:
    """Reduces one or more dims by summing all elements."""

def var(array: typing.Any, dim: typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...] | None = None, *, keepdim: builtins.bool = False, ddof: typing.SupportsFloat | typing.SupportsIndex = 0.0) -> Array:
    """Computes the variance along one or more dims."""

def dtype_sub_field(array: typing.Any, sub_field: builtins.str) -> Array:
    """Extracts one named field from a struct dtype array."""

def imag(array: typing.Any) -> Array:
    """Extracts the imaginary part of each complex element."""

def real(array: typing.Any) -> Array:
    """Extracts the real part of each complex element."""

__version__: builtins.str

_build_profile: builtins.str

class PanicException(BaseException): ...
