"""The class `Array`: type properties, metadata properties, text form, truth value and length."""
import inspect

import numpy as np
import pytest

import qel
from support import run_threads


def test_type_properties():
    assert qel.Array.__name__ == "Array" and qel.Array.__module__ == "qel"
    assert qel.Array.__qualname__ == "Array" and qel.Array.__mro__ == (qel.Array, object)
    with pytest.raises(TypeError):
        qel.Array()
    with pytest.raises(TypeError):

        class Sub(qel.Array):  # final class
            pass

    a = qel.asarray(np.zeros(3))
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(AttributeError):
        a.anything = 1
    with pytest.raises(AttributeError):
        a.shape = (1,)
    with pytest.raises(TypeError):
        iter(a)
    assert not hasattr(a, "__dict__")
    doc = qel.Array.__doc__
    assert doc.startswith("A multi-dimensional compressed array.\n")
    assert "`Array` is the central type in qel. It stores n-dimensional numeric data in a" in doc
    for section in ("# Creating arrays", "# Reading data", "# Operations", "## Shape operations", "# Persistence",
                    "# Copying and re-encoding", "# Architecture overview"):
        assert f"\n{section}\n" in doc
    assert "is always a fresh allocation" in doc and "The read releases the GIL while" in doc


@pytest.mark.parametrize("shape", [(), (0,), (3,), (3, 2), (2, 0, 4), (1,) * 8, (2, 1, 3, 1, 2, 1, 2, 1)])
def test_metadata_properties(shape):
    a = qel.asarray(np.zeros(shape, dtype=np.float32))
    assert a.shape == shape and type(a.shape) is tuple
    assert a.ndim == len(shape)
    assert a.size == int(np.prod(shape, dtype=np.int64))
    assert a.dtype == np.float32 and a.dtype is a.dtype


def test_property_docs():
    assert qel.Array.shape.__doc__ == "The shape of the array: a tuple of dim lengths."
    assert qel.Array.ndim.__doc__ == "The number of dimensions (dims) of the array."
    assert qel.Array.size.__doc__ == (
        "The total number of elements in the array (the product of the dim lengths).")
    assert qel.Array.dtype.__doc__ == "The data type of the array elements, as a NumPy dtype object."


def test_text_form():
    a = qel.asarray(np.zeros(3, np.float32))
    assert str(a) == repr(a) == "Array(shape=(3,), dtype=f32, storage=Plain)"
    assert repr(qel.asarray(np.zeros((2, 3), np.int16))) == "Array(shape=(2, 3,), dtype=i16, storage=Plain)"
    assert repr(qel.asarray(7)) == "Array(shape=(), dtype=i64, storage=Scalar)"
    assert repr(qel.asarray(np.complex64(1))) == "Array(shape=(), dtype=Complex<f32>, storage=Scalar)"
    assert repr(qel.asarray(np.zeros((1, 0), bool))) == "Array(shape=(1, 0,), dtype=bool, storage=Plain)"
    structured = repr(qel.asarray(np.zeros(2, [("a", "<i4")])))
    assert structured.startswith("Array(shape=(2,), dtype=Dtype { fields: [") and structured.endswith(
        ", storage=Plain)")


@pytest.mark.parametrize("value", [np.zeros(1), np.ones(()), np.zeros((3, 2)), 1, True])
def test_truth_value_always_raises(value):
    a = qel.asarray(value)
    message = ("the truth value of a qel.Array is ambiguous; use .any() or .all(), and .item() to get a Python "
               "bool")
    for test in (bool, lambda x: not x, lambda x: x and 1, lambda x: 1 if x else 0):
        with pytest.raises(ValueError) as e:
            test(a)
        assert str(e.value) == message


def test_len():
    assert len(qel.asarray(np.zeros((3, 2)))) == 3
    assert len(qel.asarray(np.zeros((0, 2)))) == 0
    with pytest.raises(ValueError, match="^zero-dimensional array has no length$"):
        len(qel.asarray(1.5))


def test_member_signatures():
    assert str(inspect.signature(qel.Array.numpy)) == "(self, /, index=None, *, out=None)"
    assert str(inspect.signature(qel.Array.item)) == "(self, /)"
    assert str(inspect.signature(qel.Array.plain)) == "(self, /, index=None)"
    a = qel.asarray(np.zeros(2))
    assert str(inspect.signature(a.numpy)) == "(index=None, *, out=None)"
    assert str(inspect.signature(qel.asarray)) == "(value, *, dtype=None, params=None)"


def test_concurrent_reads_of_one_array():
    x = np.random.default_rng(0).random((512, 512), dtype=np.float32)
    a = qel.asarray(x)

    def read(_):
        for i in range(50):
            assert np.array_equal(a[i], x[i])
            assert np.array_equal(a.numpy(), x)

    run_threads(read, 4)


def test_dtype_is_made_once_per_object():
    x = np.zeros(3, np.float32)
    a, b = qel.asarray(x), qel.asarray(x)
    assert a.dtype is a.dtype and b.dtype is b.dtype
    assert a.numpy().dtype == a.dtype
