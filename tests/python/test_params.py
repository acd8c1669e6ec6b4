"""The `params` dictionary: accepted keys and types, the order of the checks, and their exception classes and texts."""
import collections
import io

import numpy as np
import pytest

import qel

X = np.zeros((4, 4), np.float32)


def raises(params, exc, text, value=X):
    with pytest.raises(exc) as e:
        qel.asarray(value, params=params)
    assert type(e.value) is exc and str(e.value) == text
    return e.value


@pytest.mark.parametrize("params", [
    None, {}, {"block_shape": None, "codec": None, "filters": None}, {"block_shape": [2, 2]}, {"block_shape": (4, 1)},
    {"block_shape": range(1, 3)}, {"block_shape": [2, 2], "block_shape_fixed_dims": [True, False]},
    {"block_shape": [2, 2], "block_shape_fixed_dims": (np.True_, False)}, {"block_size": 0}, {"block_size": 2**64 - 1},
    {"read_size": 1000}, {"read_size": (0, 0)}, {"read_size": (100, 10)}, {"read_size": (5,)}, {"read_size": True},
    {"codec": "zstd"}, {"compression_level": 127}, {"compression_level": -128}, {"compression_level": np.int8(1)},
    {"filters": ["bit-shuffle", "byte-shuffle"]}, {"filters": []}, {"filters": ("bit-shuffle",) * 4},
    collections.OrderedDict(codec="zstd"),
])
def test_accepted(params):
    a = qel.asarray(X, params=params)
    assert a.shape == (4, 4) and np.array_equal(a.numpy(), X)


TYPE_CASES = [
    ({"block_shape": "12"}, "block_shape must be of type Vec<u32>: TypeError: Can't extract `str` to `Vec`"),
    ({"block_shape": np.array([2, 2])},
     "block_shape must be of type Vec<u32>: TypeError: 'ndarray' object is not an instance of 'Sequence'"),
    ({"block_shape": 2}, "block_shape must be of type Vec<u32>: TypeError: 'int' object is not an instance of 'Sequence'"),
    ({"block_shape": [2, 1.5]},
     "block_shape must be of type Vec<u32>: TypeError: 'float' object cannot be interpreted as an integer"),
    ({"block_shape": [-1]}, "block_shape must be of type Vec<u32>: OverflowError: can't convert negative int to unsigned"),
    ({"block_shape": [2**32]},
     "block_shape must be of type Vec<u32>: OverflowError: Python int too large to convert to C unsigned int"),
    ({"block_shape_fixed_dims": [1, 0]},
     "block_shape_fixed_dims must be of type Vec<bool>: TypeError: 'int' object is not an instance of 'bool'"),
    ({"block_shape_fixed_dims": "tf"},
     "block_shape_fixed_dims must be of type Vec<bool>: TypeError: Can't extract `str` to `Vec`"),
    ({"block_size": 1.5}, "block_size must be of type u64: TypeError: 'float' object cannot be interpreted as an integer"),
    ({"block_size": -1}, "block_size must be of type u64: OverflowError: can't convert negative int to unsigned"),
    ({"read_size": [1, 2]},
     "read_size must be of type ItemOrTuple<u64>: TypeError: expected an int, or a tuple of ints, got list"),
    ({"read_size": -1}, "read_size must be of type ItemOrTuple<u64>: OverflowError: can't convert negative int to unsigned"),
    ({"read_size": (1, "x")},
     "read_size must be of type ItemOrTuple<u64>: TypeError: 'str' object cannot be interpreted as an integer"),
    ({"codec": 5}, "codec must be of type String: TypeError: 'int' object is not an instance of 'str'"),
    ({"compression_level": 2**40},
     "compression_level must be of type i32: OverflowError: Python int too large to convert to C int"),
    ({"compression_level": "3"},
     "compression_level must be of type i32: TypeError: 'str' object cannot be interpreted as an integer"),
    ({"filters": "byte-shuffle"}, "filters must be of type Vec<String>: TypeError: Can't extract `str` to `Vec`"),
    ({"filters": [1]}, "filters must be of type Vec<String>: TypeError: 'int' object is not an instance of 'str'"),
    ({"zeta": 1, "alpha": 2}, "Unexpected array params kwargs: alpha, zeta"),
    ({"zeta": 1, "codec": "lz4"}, "Unexpected array params kwargs: zeta"),
    ({"zeta": 1, "codec": 5}, "codec must be of type String: TypeError: 'int' object is not an instance of 'str'"),
    ({"block_shape": "x", "filters": "y"},
     "block_shape must be of type Vec<u32>: TypeError: Can't extract `str` to `Vec`"),
    ({1: 2}, "'int' object is not an instance of 'str'"),
]


@pytest.mark.parametrize("params,text", TYPE_CASES)
def test_type_errors(params, text):
    raises(params, TypeError, text)


VALID_KEYS = "valid keys: block_shape, block_shape_fixed_dims, block_size, read_size, codec, compression_level, filters"


@pytest.mark.parametrize("params,guess", [
    ({"blockshape": [2, 2]}, "'block_shape'"),
    ({"clevel": 5}, "'compression_level'"),  # an abbreviation of the key
    ({"compression": 5}, "'compression_level'"),
    ({"filter": []}, "'filters'"),
    ({"Block_Size": 1}, "'block_size'"),
    ({"fixed_dims": [True]}, "'block_shape_fixed_dims'"),
    ({"shuffle": True}, None),
    ({"level": 3}, None),
    ({"chunks": (2, 2)}, None),
    # Several unknown keys: each guess names the key it is for.
    ({"zeta": 1, "blocksize": 2, "codecs": "zstd"}, "'block_size' for 'blocksize', 'codec' for 'codecs'"),
])
def test_unknown_keys_are_noted_with_the_valid_ones_and_a_near_match(params, guess):
    error = raises(params, TypeError, "Unexpected array params kwargs: " + ", ".join(sorted(params)))
    assert error.__notes__ == [VALID_KEYS + (f"; did you mean {guess}?" if guess else "")]


def test_the_keys_the_note_names_are_the_keys_taken():
    keys = VALID_KEYS.removeprefix("valid keys: ").split(", ")
    assert qel.asarray(X, params=dict.fromkeys(keys)).shape == X.shape


@pytest.mark.parametrize("filters", [["bit_shuffle"], ["byte-shuffle", "Bit-shuffle"], ("zlib", "bit-shuffle")])
def test_an_unknown_filter_is_noted_with_the_valid_names(filters):
    # The message is the refusal alone, with the first unknown name; the note gives the names taken, whichever call
    # read the params.
    unknown = next(name for name in filters if name not in ("byte-shuffle", "bit-shuffle"))
    note = ["valid filters: byte-shuffle, bit-shuffle"]
    assert raises({"filters": filters}, ValueError, f"Unsupported filter: {unknown}").__notes__ == note
    with pytest.raises(ValueError) as error:
        qel.write_array(X, io.BytesIO(), params={"filters": filters})
    assert str(error.value) == f"Unsupported filter: {unknown}" and error.value.__notes__ == note
    for name in note[0].removeprefix("valid filters: ").split(", "):
        assert np.array_equal(qel.compact(X, params={"filters": [name]}).numpy(), X)


@pytest.mark.parametrize("params,exc,text", [
    ({"read_size": ()}, ValueError, "read_size must be a scalar or a 2-element tuple, got 0 elements"),
    ({"read_size": (1, 2, 3)}, ValueError, "read_size must be a scalar or a 2-element tuple, got 3 elements"),
    ({"codec": "ZSTD"}, ValueError, "Unsupported codec: ZSTD"),
    ({"codec": "lz4", "filters": ["zlib"]}, ValueError, "Unsupported codec: lz4"),
    ({"compression_level": 128}, RuntimeError, "compression level 128 is out of the supported range"),
    ({"compression_level": -129}, RuntimeError, "compression level -129 is out of the supported range"),
    ({"filters": ["zlib"]}, ValueError, "Unsupported filter: zlib"),
    ({"filters": ["byte-shuffle", "Bit-shuffle"]}, ValueError, "Unsupported filter: Bit-shuffle"),
    ({"filters": ["bit-shuffle"] * 5}, RuntimeError, "At most 4 filters are supported"),
    ({"block_shape": [1] * 9}, ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
    ({"block_shape": [1] * 2, "block_shape_fixed_dims": [True] * 9}, ValueError,
     "Number of dimensions 9 exceeds the maximum supported 8"),
    # Checked against the array when its node is made.
    ({"block_shape": [2]}, RuntimeError, "ndim does not match block_shape length: expected 2, got 1"),
    ({"block_shape": [2, 2], "block_shape_fixed_dims": [True]}, RuntimeError,
     "ndim does not match block_shape_fixed_dims length: expected 2, got 1"),
    ({"block_shape_fixed_dims": [True, True]}, RuntimeError,
     "block_shape_fixed_dims is specified but block_shape is not specified"),
    ({"block_shape": [8, 2], "block_shape_fixed_dims": [True, True]}, RuntimeError,
     "block_shape [8, 2] is invalid for array shape [4, 4]"),
])
def test_value_errors(params, exc, text):
    raises(params, exc, text)


def test_params_of_a_scalar_node():
    assert qel.asarray(5, params={"block_size": 64}).item() == 5
    raises({"block_shape": [1]}, RuntimeError, "ndim does not match block_shape length: expected 0, got 1", value=5)


def test_params_with_an_array_value():
    a = qel.asarray(X)
    assert qel.asarray(a, params={"block_shape": [1, 2, 3]}) is a
    raises({"codec": "x"}, ValueError, "Unsupported codec: x", value=a)


def test_params_must_be_a_dict():
    class Mapping(dict):
        pass

    assert qel.asarray(X, params=Mapping(block_size=1)).shape == (4, 4)
    for bad, name in (([], "list"), ("x", "str"), (1, "int"), (collections.UserDict(), "UserDict")):
        e = raises(bad, TypeError, f"'{name}' object is not an instance of 'dict'")
        assert e.__notes__ == ["while processing 'params'"]
