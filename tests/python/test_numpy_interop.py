"""NumPy on the left of an operator, and NumPy reading an `Array`: NumPy's operators and scalars defer to the
`Array`'s reflected operators, NumPy's ufuncs refuse an `Array`, and `np.asarray` sees the values."""
import operator
import re

import numpy as np
import pytest

import qel


def storage_of(a):
    return re.fullmatch(r"Array\(shape=\(.*\), dtype=.*, storage=(.*)\)", repr(a)).group(1)


ARITHMETIC = [
    (operator.add, qel.add),
    (operator.sub, qel.subtract),
    (operator.mul, qel.multiply),
    (operator.truediv, qel.divide),
    (operator.floordiv, qel.floor_divide),
    (operator.pow, qel.power),
    (operator.and_, qel.bitwise_and),
    (operator.or_, qel.bitwise_or),
    (operator.xor, qel.bitwise_xor),
    (operator.lshift, qel.bitwise_left_shift),
    (operator.rshift, qel.bitwise_right_shift),
]
COMPARISONS = [
    (operator.lt, qel.less),
    (operator.le, qel.less_equal),
    (operator.eq, qel.equal),
    (operator.ne, qel.not_equal),
    (operator.gt, qel.greater),
    (operator.ge, qel.greater_equal),
]
LEFT_OPERANDS = {
    "ndarray f64": np.array([4.0, -2.5, 9.0]),
    "ndarray i32": np.array([7, -3, 2], np.int32),
    "0-d f32": np.array(3.0, np.float32),
    "f16": np.float16(1.5),
    "f32": np.float32(2.0),
    "f64": np.float64(-0.5),
    "i32": np.int32(5),
    "u8": np.uint8(3),
    "bool": np.bool_(True),
}
RIGHT_ARRAYS = {
    "f32": np.array([1.0, 2.0, 4.0], np.float32),
    "f64": np.array([0.5, -1.0, 3.0]),
    "i32": np.array([1, 2, 3], np.int32),
    "u8": np.array([1, 2, 3], np.uint8),
}


def outcome(fn):
    """The result of fn() or the class of what it raised."""
    try:
        return fn()
    except Exception as e:  # noqa: BLE001 - the class is the result here
        return type(e)


@pytest.mark.parametrize("left", list(LEFT_OPERANDS), ids=str)
@pytest.mark.parametrize("right", list(RIGHT_ARRAYS), ids=str)
@pytest.mark.parametrize("ops", ARITHMETIC + COMPARISONS, ids=lambda ops: ops[1].__name__)
def test_numpy_left_operand_gives_the_op(ops, left, right):
    operator_fn, function = ops
    x = LEFT_OPERANDS[left]
    a = qel.asarray(RIGHT_ARRAYS[right])
    expected = outcome(lambda: function(x, a))
    got = outcome(lambda: operator_fn(x, a))
    if isinstance(expected, type):
        assert got is expected
        return
    assert isinstance(got, qel.Array)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    if (operator_fn, function) in ARITHMETIC:
        # The very lazy node of the function: the operator reached it with the operands in that order.
        assert storage_of(got) == storage_of(expected)
    np.testing.assert_array_equal(got.numpy(), expected.numpy())


def test_mixed_pipeline_stays_lazy_and_correct():
    x = np.arange(12.0).reshape(3, 4)
    c = qel.compact(x)
    centred = x - qel.mean(c, dim=1, keepdim=True)
    assert isinstance(centred, qel.Array)
    np.testing.assert_array_equal(qel.compact(centred).numpy(), x - x.mean(axis=1, keepdims=True))


@pytest.mark.parametrize("ufunc", [np.sin, np.add, np.negative])
def test_numpy_ufuncs_refuse_an_array(ufunc):
    a = qel.asarray(np.arange(3.0))
    args = (a,) * ufunc.nin
    with pytest.raises(TypeError):
        ufunc(*args)


@pytest.mark.parametrize("source", [np.arange(6.0).reshape(2, 3), np.arange(5, dtype=np.int16),
                                    np.array(2.5, np.float32), np.zeros((0, 3), np.uint8),
                                    np.array([True, False])], ids=str)
def test_asarray_reads_the_values(source):
    a = qel.compact(source)
    for convert in (np.asarray, np.array):
        values = convert(a)
        assert type(values) is np.ndarray
        assert values.dtype == source.dtype and values.shape == source.shape
        np.testing.assert_array_equal(values, source)
    joined = np.concatenate([source.reshape(-1), qel.asarray(source.reshape(-1))])
    np.testing.assert_array_equal(joined, np.concatenate([source.reshape(-1)] * 2))


def test_asarray_with_dtype_and_copy():
    source = np.array([1.5, -2.5, 3.0])
    a = qel.asarray(source)
    converted = np.asarray(a, dtype=np.int32)
    assert converted.dtype == np.int32
    np.testing.assert_array_equal(converted, source.astype(np.int32))
    np.testing.assert_array_equal(np.array(a, copy=True), source)
    with pytest.raises(ValueError, match="^a qel.Array is always copied when converted to a NumPy array$"):
        np.asarray(a, copy=False)
    with pytest.raises(ValueError, match="always copied"):
        a.__array__(copy=False)
    # The result never shares memory with the array's NumPy source.
    assert not np.shares_memory(np.asarray(a), source)
