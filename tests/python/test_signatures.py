"""The signatures, documentation and argument-binding errors of the module functions and `Array` methods, in
one table each: the frames that make them (the row macros, the reduction template, the argument binder) are
shared, so their texts are checked here once, and every function and every method that links to one has its row.
What a family adds beyond its frame (its names in `__all__`, the methods it has not) stays in its own file."""
import inspect

import numpy as np
import pytest

import qel

BINARY = "(a, b)"
UNARY = "(array)"
DIMS = "(array, dim=None, *, keepdim=False)"
DDOF = "(array, dim=None, *, keepdim=False, ddof=0.0)"

# Module function -> (signature, first line of its documentation).
FUNCTIONS = {
    # arrays in and out
    "compact": ("(array, *, dtype=None, params=None)",
                "Copy any array-like object into a new [`qel.Array`][qel.Array] of compressed blocks."),
    "read_array": ("(path_or_reader, *, params=None, offset=None, len=None, mmap=False, validation=None)",
                   "Read an array from an archive file or a binary file-like object."),
    "write_array": ("(array, path_or_writer, *, append=False, params=None)",
                    "Write an array as one archive to a file or a binary file-like object."),
    "asarray": ("(value, *, dtype=None, params=None)", "Convert any array-like object to a [`qel.Array`][qel.Array]."),
    "cast": ("(array, dtype)", "Casts each element of `array` to a new dtype."),
    "dtype_sub_field": ("(array, sub_field)", "Extracts one named field from a struct dtype array."),
    "where": ("(condition, x, y)", "Selects elements element-wise from `x` or `y` based on `condition`."),
    # arithmetic
    "add": (BINARY, "Element-wise addition of two arrays."),
    "subtract": (BINARY, "Element-wise subtraction of two arrays (`a - b`)."),
    "multiply": (BINARY, "Element-wise multiplication of two arrays."),
    "divide": (BINARY, "Element-wise (true) division of two arrays (`a / b`)."),
    "floor_divide": (BINARY, "Element-wise integer division of two arrays (`a // b`)."),
    "power": (BINARY, "Element-wise exponentiation (`a` raised to the power `b`)."),
    # bitwise and logical
    "bitwise_and": (BINARY, "Element-wise bitwise AND of two arrays."),
    "bitwise_or": (BINARY, "Element-wise bitwise OR of two arrays."),
    "bitwise_xor": (BINARY, "Element-wise bitwise XOR of two arrays."),
    "bitwise_not": (UNARY, "Element-wise bitwise NOT (one's complement)."),
    "bitwise_left_shift": (BINARY, "Element-wise left shift (`a << b`)."),
    "bitwise_right_shift": (BINARY, "Element-wise right shift (`a >> b`)."),
    "bitwise_rotate_left": (BINARY, "Element-wise bitwise left rotation."),
    "bitwise_rotate_right": (BINARY, "Element-wise bitwise right rotation."),
    "count_ones": (UNARY, "Counts the number of set bits (`1`s) in each element (population count)."),
    "count_zeros": (UNARY, "Counts the number of unset bits (`0`s) in each element."),
    "leading_zeros": (UNARY, "Counts the number of leading zero bits in each element."),
    "trailing_zeros": (UNARY, "Counts the number of trailing zero bits in each element."),
    "reverse_bits": (UNARY, "Reverses the bit order of each element."),
    "swap_bytes": (UNARY, "Reverses the byte order of each element."),
    "logical_and": (BINARY, "Element-wise logical AND of two arrays."),
    "logical_or": (BINARY, "Element-wise logical OR of two arrays."),
    "logical_xor": (BINARY, "Element-wise logical XOR of two arrays."),
    "logical_not": (UNARY, "Element-wise logical NOT."),
    # comparison and extrema
    "equal": (BINARY, "Element-wise equality test (`a == b`)."),
    "not_equal": (BINARY, "Element-wise inequality test (`a != b`)."),
    "less": (BINARY, "Element-wise less-than test (`a < b`)."),
    "less_equal": (BINARY, "Element-wise less-than-or-equal test (`a <= b`)."),
    "greater": (BINARY, "Element-wise greater-than test (`a > b`)."),
    "greater_equal": (BINARY, "Element-wise greater-than-or-equal test (`a >= b`)."),
    "maximum": (BINARY, "Element-wise maximum of two arrays."),
    "minimum": (BINARY, "Element-wise minimum of two arrays."),
    "isclose": ("(a, b, rtol, atol)", "Element-wise approximate equality test, analogous to `numpy.isclose`."),
    "clamp": ("(array, min=None, max=None)", "Clamps each element to the range `[min, max]`."),
    # one operand
    "cos": (UNARY, "Computes the cosine of each element (input in radians)."),
    "exp": (UNARY, "Computes the natural exponential (`e^x`) of each element."),
    "log": ("(array, base=None)", "Computes the logarithm of each element."),
    "sin": (UNARY, "Computes the sine of each element (input in radians)."),
    "tan": (UNARY, "Computes the tangent of each element (input in radians)."),
    "acos": (UNARY, "Computes the arccosine of each element; output is in radians in `[0, pi]`."),
    "asin": (UNARY, "Computes the arcsine of each element; output is in radians in `[-pi/2, pi/2]`."),
    "atan": (UNARY, "Computes the arctangent of each element; output is in radians in `(-pi/2, pi/2)`."),
    "sqrt": (UNARY, "Computes the square root of each element."),
    "ceil": (UNARY, "Rounds each element up to the nearest integer (towards +inf)."),
    "floor": (UNARY, "Rounds each element down to the nearest integer (towards -inf)."),
    "round": (UNARY, "Rounds each element to the nearest integer."),
    "sign": (UNARY, "Returns the sign of each element."),
    "square": (UNARY, "Squares each element (`x * x`)."),
    "absolute": (UNARY, "Computes the absolute value of each element."),
    "negative": (UNARY, "Arithmetic negation applied element-wise (`-array`)."),
    "is_nan": (UNARY, "Tests whether each element is `NaN` (not a number)."),
    "is_finite": (UNARY, "Tests whether each element is finite (not `+/-inf` and not `NaN`)."),
    "is_infinite": (UNARY, "Tests whether each element is infinite (`+inf` or `-inf`)."),
    "real": (UNARY, "Extracts the real part of each complex element."),
    "imag": (UNARY, "Extracts the imaginary part of each complex element."),
    # reductions
    "all": (DIMS, "Reduces one or more dims with logical AND: returns `True` if all elements are truthy."),
    "any": (DIMS, "Reduces one or more dims with logical OR: returns `True` if any element is truthy."),
    "max": (DIMS, "Reduces one or more dims by taking the maximum element."),
    "min": (DIMS, "Reduces one or more dims by taking the minimum element."),
    "argmax": (DIMS, "Returns the index of the maximum element along a single dim."),
    "argmin": (DIMS, "Returns the index of the minimum element along a single dim."),
    "sum": (DIMS, "Reduces one or more dims by summing all elements."),
    "mean": (DIMS, "Computes the arithmetic mean along one or more dims."),
    "product": (DIMS, "Reduces one or more dims by multiplying all elements."),
    "std": (DDOF, "Computes the standard deviation along one or more dims."),
    "var": (DDOF, "Computes the variance along one or more dims."),
}
# The reductions' methods: function -> method.
REDUCTION_METHODS = {"all": "all", "any": "any", "max": "max", "min": "min", "argmax": "argmax", "argmin": "argmin",
                     "sum": "sum", "mean": "mean", "product": "prod", "std": "std", "var": "var"}

# `Array` method -> (signature, documentation).
METHODS = {
    "compact": ("(self, /, *, params=None)", "Copies the data of an array into a new compact array by compressing it "
                                             "into new blocks. See [`qel.compact()`][qel.compact]."),
    "write_to": ("(self, /, path_or_writer, *, append=False, params=None)",
                 "Write the array to a file or a file-like object. See [`qel.write_array()`][qel.write_array]."),
    "cast": ("(self, /, dtype)", "Casts each element of the array to a new dtype. See [`qel.cast()`][qel.cast]."),
    "add": ("(self, /, other)", "Element-wise addition of two arrays. See [`qel.add()`][qel.add]."),
    "subtract": ("(self, /, other)",
                 "Element-wise subtraction of two arrays. See [`qel.subtract()`][qel.subtract]."),
    "multiply": ("(self, /, other)",
                 "Element-wise multiplication of two arrays. See [`qel.multiply()`][qel.multiply]."),
    "divide": ("(self, /, other)", "Element-wise division of two arrays. See [`qel.divide()`][qel.divide]."),
    "pow": ("(self, /, exponent)", "Element-wise exponentiation (`a ** b`). See [`qel.power()`][qel.power]."),
    "clamp": ("(self, /, min=None, max=None)", "Clamps each element to `[min, max]`. See [`qel.clamp()`][qel.clamp]."),
    "negative": ("(self, /)", "Arithmetic negation applied element-wise. See [`qel.negative()`][qel.negative]."),
    "abs": ("(self, /)", "Computes the absolute value of each element. See [`qel.absolute()`][qel.absolute]."),
    "log": ("(self, /, base=None)", "Computes the logarithm of each element; defaults to the natural logarithm. "
                                    "See [`qel.log()`][qel.log]."),
    "is_nan": ("(self, /)", "Tests whether each element is `NaN`. See [`qel.is_nan()`][qel.is_nan]."),
    "is_finite": ("(self, /)", "Tests whether each element is finite. See [`qel.is_finite()`][qel.is_finite]."),
    "is_infinite": ("(self, /)",
                    "Tests whether each element is infinite. See [`qel.is_infinite()`][qel.is_infinite]."),
    **{name: ("(self, /)", f"{FUNCTIONS[name][1]} See [`qel.{name}()`][qel.{name}].") for name in
       ["exp", "sqrt", "square", "ceil", "floor", "round", "sin", "cos", "tan", "asin", "acos", "atan", "sign"]},
    # The function's parameters after `array`, and its first line.
    **{method: ("(self, /" + FUNCTIONS[name][0].removeprefix("(array"),
                f"{FUNCTIONS[name][1]} See [`qel.{name}()`][qel.{name}].")
       for name, method in REDUCTION_METHODS.items()},
}


# The shape operations: signature and first sentence; methods: signature, sentence, the function pointed to.
SHAPE_SIGNATURES = {
    "broadcast": "(array, shape)",
    "concatenate": "(arrays, dim=0)",
    "flatten": "(array)",
    "flip": "(array, dim=None)",
    "insert_dim": "(array, dim)",
    "permute_dims": "(array, dims=None)",
    "remove_dim": "(array, dim)",
    "repeat": "(array, repeats, dim=None)",
    "reshape": "(array, shape)",
    "roll": "(array, shift, dim=None)",
    "slice": "(array, index)",
    "squeeze": "(array, dim=None)",
    "stack": "(arrays, dim=0)",
    "swapdims": "(array, dim0, dim1)",
    "tile": "(array, repeats, dim=None)",
    "unsqueeze": "(array, dim)",
}

SHAPE_FIRST_SENTENCES = {
    "broadcast": "Expands an array to a larger shape by repeating elements along length-1 dimensions.",
    "concatenate": "Joins a sequence of arrays along an existing dim.",
    "flatten": "Collapses an array into a single dimension.",
    "flip": "Reverses the order of elements along the given dim.",
    "insert_dim": "Inserts new length-1 dimensions at specified positions in an array's shape.",
    "permute_dims": "Reorders the dims of an array (generalized transpose).",
    "remove_dim": "Removes length-1 dimensions from an array's shape.",
    "repeat": "Repeats each element along the given dim.",
    "reshape": "Reinterprets an array with a different shape.",
    "roll": "Rolls elements along a dim, wrapping around at the boundary.",
    "slice": "Selects a sub-region of an array as a lazy view.",
    "squeeze": "Removes length-1 dimensions from an array's shape.",
    "stack": "Joins a sequence of arrays along a **new** dim.",
    "swapdims": "Swaps two dims of an array.",
    "tile": "Replicates the array along a single dim.",
    "unsqueeze": "Inserts new length-1 dimensions at specified positions in an array's shape. "
                 "Alias for [`qel.insert_dim()`][qel.insert_dim].",
}

SHAPE_METHODS = {
    "reshape": ("(self, /, shape)", "Reinterprets an array with a different shape.", "reshape"),
    "flatten": ("(self, /)", "Collapses the array into a single dimension.", "flatten"),
    "permute_dims": ("(self, /, dims=None)", "Reorders the dims of an array (generalized transpose).",
                     "permute_dims"),
    "swapdims": ("(self, /, dim0, dim1)", "Swaps two dims of an array.", "swapdims"),
    "broadcast": ("(self, /, shape)",
                  "Expands the array to a larger shape by repeating elements along length-1 dimensions.", "broadcast"),
    "slice": ("(self, /, index)", "Selects a sub-region of the array as a lazy view.", "slice"),
    "squeeze": ("(self, /, dim=None)", "Removes length-1 dimensions from the array's shape.", "squeeze"),
    "unsqueeze": ("(self, /, dim)", "Inserts new length-1 dimensions at specified positions in the array's shape.",
                  "unsqueeze"),
    "repeat": ("(self, /, repeats, dim=None)", "Repeats each element along the given dim.", "repeat"),
    "flip": ("(self, /, dim=None)", "Reverses the order of elements along the given dim.", "flip"),
    "roll": ("(self, /, shift, dim=None)", "Rolls elements along a dim, wrapping at the boundary.", "roll"),
    "tile": ("(self, /, repeats, dim=None)", "Replicates the array along a single dim.", "tile"),
    "insert_dim": ("(self, /, dim)", "Inserts new length-1 dimensions at specified positions.", "insert_dim"),
    "remove_dim": ("(self, /, dim)", "Removes length-1 dimensions from the array's shape.", "remove_dim"),
}
FUNCTIONS.update({name: (SHAPE_SIGNATURES[name], SHAPE_FIRST_SENTENCES[name]) for name in SHAPE_SIGNATURES})
METHODS.update({name: (signature, f"{sentence} See [`qel.{function}()`][qel.{function}].")
                for name, (signature, sentence, function) in SHAPE_METHODS.items()})


# The read-out methods, whose whole texts are their own (`test_array.py` checks their signatures).
READ_OUT_METHODS = {"numpy", "item", "plain"}


def test_every_function_and_method_has_its_row():
    # A function or method added without its row here fails, rather than going unchecked.
    functions = {name for name in qel.__all__ if name != "Array" and callable(getattr(qel, name))}
    assert set(FUNCTIONS) == functions
    methods = {name for name in dir(qel.Array) if not name.startswith("_") and callable(getattr(qel.Array, name))}
    assert set(METHODS) == methods - READ_OUT_METHODS


@pytest.mark.parametrize("name", sorted(FUNCTIONS))
def test_function_signature_and_documentation(name):
    signature, first = FUNCTIONS[name]
    f = getattr(qel, name)
    assert str(inspect.signature(f)) == signature
    assert f.__doc__.split("\n")[0] == first
    assert f.__module__ == "qel"


@pytest.mark.parametrize("name", sorted(METHODS))
def test_method_signature_and_documentation(name):
    signature, doc = METHODS[name]
    m = getattr(qel.Array, name)
    assert str(inspect.signature(m)) == signature
    assert m.__doc__ == doc


def test_the_part_properties_are_documented():
    assert qel.Array.real.__doc__ == "Extracts the real part of each complex element."
    assert qel.Array.imag.__doc__ == "Extracts the imaginary part of each complex element."


X = np.ones(2)
A = qel.asarray(X)
X2 = np.ones((2, 3))
S = qel.asarray(np.arange(6, dtype=np.int32).reshape(2, 3))

# (call, the binder's TypeError text): every frame's four binding failures, function and method alike.
BINDING_ERRORS = [
    (lambda: qel.add(X), "add() missing 1 required positional argument: 'b'"),
    (lambda: qel.add(X, X, X), "add() takes 2 positional arguments but 3 were given"),
    (lambda: qel.add(X, c=X), "add() got an unexpected keyword argument 'c'"),
    (lambda: qel.add(X, a=X), "add() got multiple values for argument 'a'"),
    (lambda: A.pow(), "Array.pow() missing 1 required positional argument: 'exponent'"),
    # A method knows a parameter by its own name only, and takes no parameter its function has and it lacks.
    (lambda: A.add(b=X), "Array.add() got an unexpected keyword argument 'b'"),
    (lambda: A.subtract(X, other=X), "Array.subtract() got multiple values for argument 'other'"),
    (lambda: A.compact(dtype="f8"), "Array.compact() got an unexpected keyword argument 'dtype'"),
    (lambda: A.write_to(), "Array.write_to() missing 1 required positional argument: 'path_or_writer'"),
    (lambda: qel.less(X), "less() missing 1 required positional argument: 'b'"),
    (lambda: qel.maximum(X, X, X), "maximum() takes 2 positional arguments but 3 were given"),
    (lambda: qel.equal(X, c=X), "equal() got an unexpected keyword argument 'c'"),
    (lambda: qel.greater(X, a=X), "greater() got multiple values for argument 'a'"),
    (lambda: qel.isclose(X, X, 0.1), "isclose() missing 1 required positional argument: 'atol'"),
    (lambda: qel.isclose(X, X), "isclose() missing 2 required positional arguments: 'rtol' and 'atol'"),
    (lambda: qel.clamp(), "clamp() missing 1 required positional argument: 'array'"),
    (lambda: qel.clamp(X, 1, 2, 3), "clamp() takes from 1 to 3 positional arguments but 4 were given"),
    (lambda: A.clamp(1, 2, 3), "Array.clamp() takes from 0 to 2 positional arguments but 3 were given"),
    (lambda: A.clamp(array=1), "Array.clamp() got an unexpected keyword argument 'array'"),
    (lambda: qel.sqrt(), "sqrt() missing 1 required positional argument: 'array'"),
    (lambda: qel.cos(1.0, 2.0), "cos() takes 1 positional arguments but 2 were given"),
    (lambda: qel.exp(x=1.0), "exp() got an unexpected keyword argument 'x'"),
    (lambda: A.log(2, 3), "Array.log() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda: A.sqrt(1), None),
    (lambda: qel.reshape(S), "reshape() missing 1 required positional argument: 'shape'"),
    (lambda: S.roll(1, axis=0), "Array.roll() got an unexpected keyword argument 'axis'"),
    (lambda: qel.unsqueeze(S, 0, 1), "unsqueeze() takes 2 positional arguments but 3 were given"),
    (lambda: qel.tile(S, 2, repeats=2), "tile() got multiple values for argument 'repeats'"),
    (lambda: qel.var(X2, 0, False, 1.0), "var() takes from 1 to 2 positional arguments but 4 were given"),
    *[case for name, method in REDUCTION_METHODS.items() for case in (
        (lambda op=getattr(qel, name): op(X2, 0, True),
         f"{name}() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda op=getattr(qel, name): op(), f"{name}() missing 1 required positional argument: 'array'"),
        (lambda op=getattr(qel, name): op(X2, axis=0), f"{name}() got an unexpected keyword argument 'axis'"),
        (lambda m=method: getattr(qel.asarray(X2), m)(0, True),
         f"Array.{method}() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda m=method: getattr(qel.asarray(X2), m)(array=A),
         f"Array.{method}() got an unexpected keyword argument 'array'"),
    )],
]


@pytest.mark.parametrize("call, message", BINDING_ERRORS)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    if message is not None:
        assert str(info.value) == message
        assert getattr(info.value, "__notes__", None) is None


def test_every_parameter_binds_by_keyword():
    assert np.array_equal(qel.add(a=X, b=2).numpy(), qel.add(X, b=2).numpy())
    assert np.array_equal(A.add(other=1).numpy(), [2.0, 2.0])
    assert np.array_equal(qel.less_equal(b=X, a=2 * X).numpy(), [False, False])
    assert qel.cos(array=0.0).item() == 1.0
    assert qel.isclose(a=X, b=X, atol=0, rtol=0).numpy().tolist() == [True, True]
