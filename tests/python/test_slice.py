"""The slice function and `Array.slice`: the basic index grammar as lazy views, against NumPy's indexing."""
import numpy as np
import pytest

import qel
from test_read_out import index_forms


@pytest.mark.parametrize("shape", [(), (5,), (3, 4), (2, 3, 4), (2, 1, 3), (0, 3), (3, 0),
                                   (1, 2, 1, 2, 1, 2, 1, 2)])
def test_slice_matches_numpy_indexing(shape):
    x = np.arange(int(np.prod(shape)), dtype=np.int32).reshape(shape)
    sources = [x, qel.asarray(x)]
    if x.size:
        sources.append(qel.compact(x, params={"block_shape": [min(2, e) for e in shape]}))
    for source in sources:
        for index in index_forms(shape):
            got = qel.slice(source, index)
            want = x[index]
            assert isinstance(got, qel.Array)
            assert got.shape == want.shape, index
            np.testing.assert_array_equal(got.numpy(), want)


@pytest.mark.parametrize("dtype", [np.int8, np.uint64, np.float16, np.complex128, np.bool_,
                                   np.dtype([("a", "u1"), ("b", "<i2")])], ids=str)
def test_slice_keeps_the_dtype_object(dtype):
    x = np.zeros((3, 4), dtype=dtype)
    a = qel.asarray(x)
    for index in [1, (slice(0, 2), 1), (..., 2), ()]:
        got = a.slice(index)
        assert got.dtype is a.dtype
        np.testing.assert_array_equal(got.numpy(), x[index])


def test_slice_builds_views_over_the_input():
    a = qel.asarray(np.arange(12).reshape(3, 4))
    assert repr(qel.slice(a, (slice(0, 2), 1))) == "Array(shape=(2,), dtype=i64, storage=RemoveDim<Slice<Plain>>)"
    assert repr(a.slice((slice(0, 2), slice(1, 3)))) == "Array(shape=(2, 2,), dtype=i64, storage=Slice<Plain>)"
    whole = qel.slice(a, ...)
    assert whole is not a and whole.shape == (3, 4)
    assert qel.slice(a, ()).shape == (3, 4)
    assert qel.slice(a, (1, 2)).shape == ()
    assert qel.slice(a, (1, 2)).item() == 6
    assert qel.slice(a, -1).numpy().tolist() == [8, 9, 10, 11]
    # Slicing twice composes.
    assert a.slice(slice(1, 3)).slice((..., slice(2, 4))).numpy().tolist() == [[6, 7], [10, 11]]


def test_a_start_at_the_extent_is_an_empty_selection():
    a = qel.asarray(np.arange(3))
    assert a.slice(slice(3, None)).shape == (0,)
    assert a.slice(slice(3, 3)).shape == (0,)
    empty = qel.asarray(np.zeros((0, 2)))
    assert empty.slice(slice(None)).shape == (0, 2)
    assert empty.slice((slice(0, 0), 1)).shape == (0,)


@pytest.mark.parametrize("index, exc, message", [
    ((0, 0, 0), IndexError, "too many indices for array: array is 2-dimensional, but 3 were indexed"),
    ((0,) * 9, IndexError, "too many indices for array: array is 2-dimensional, but 9 were indexed"),
    ((..., ...), IndexError, "an index can only have a single ellipsis ('...')"),
    ((1.5, 100), TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
    (None, TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
    ([0, 1], TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
    (2**64, IndexError, "index 18446744073709551616 is out of bounds for dim 0 with size 3"),
    (3, IndexError, "index 3 is out of bounds for dim 0 with size 3"),
    ((0, -5), IndexError, "index -5 is out of bounds for dim 1 with size 4"),
    (slice(None, None, 2), ValueError, "slice step must be 1"),
    ((slice(0, 1), slice(2, 6)), IndexError, "slice stop 6 is out of bounds for dim 1 with size 4"),
    ((0, slice(5, 5)), IndexError, "slice start 5 is out of bounds for dim 1 with size 4"),
    (slice(-4, None), IndexError, "slice start -4 is out of bounds for dim 0 with size 3"),
    (slice(2, 1), IndexError, "slice start 2 must be <= stop 1 for dim 0"),
    (slice(-1, 1), IndexError, "slice start -1 must be <= stop 1 for dim 0"),
])
def test_slice_errors(index, exc, message):
    a = qel.asarray(np.arange(12).reshape(3, 4))
    for f in (qel.slice, qel.Array.slice):
        with pytest.raises(exc) as info:
            f(a, index)
        assert str(info.value) == message


def test_slice_argument_errors_come_first():
    with pytest.raises(ValueError) as info:
        qel.slice(object(), (..., ...))
    assert str(info.value) == "Unsupported dtype: dtype('O')"
    with pytest.raises(ValueError) as info:
        qel.slice(np.arange(3), slice(0, 3, 0))
    assert "slice step cannot be zero" in str(info.value)
    # A stop beyond the interpreter's index range is out of bounds as any other.
    with pytest.raises(IndexError) as info:
        qel.slice(np.arange(3), slice(1, 2**70))
    assert str(info.value) == "slice stop 1180591620717411303424 is out of bounds for dim 0 with size 3"
