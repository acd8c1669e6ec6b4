"""Read-out into NumPy: `numpy`, `__getitem__`, `item` and `plain`; index forms, errors, `out` and memory order."""
import itertools

import numpy as np
import pytest

import qel
from support import random_bytes

BIG = 10**30


def slice_forms(extent):
    """Every step-1 slice this grammar accepts over one extent (a start equal to the extent included)."""
    bounds = [None, *range(-extent, extent + 1)]
    forms = []
    for start, stop in itertools.product(bounds, bounds):
        s = 0 if start is None else start + extent if start < 0 else start
        t = extent if stop is None else stop + extent if stop < 0 else stop
        if 0 <= s <= extent and 0 <= t <= extent and s <= t:
            forms.append(slice(start, stop))
    return forms


def item_forms(extent):
    return [*range(-extent, extent), *slice_forms(extent)]


def index_forms(shape):
    """A broad sample of accepted indices: per-dim items, shortened tuples and ellipses at every position."""
    ndim = len(shape)
    per_dim = [item_forms(e)[:: max(1, len(item_forms(e)) // 7)] for e in shape]
    forms = [(), Ellipsis, (Ellipsis,)]
    for n in range(1, ndim + 1):
        forms += itertools.islice(itertools.product(*per_dim[:n]), 40)
        for pos in range(n + 1 if n < 8 else 0):
            # Items before the ellipsis index the first dims, items after it the last ones.
            dims = per_dim[:pos] + per_dim[ndim - (n - pos):]
            for combo in itertools.islice(itertools.product(*dims), 20):
                forms.append(combo[:pos] + (Ellipsis,) + combo[pos:])
    if shape:
        forms += item_forms(shape[0])
    return forms


def check_same(a, x, index):
    got = a[index]
    want = x[index]
    assert got.shape == want.shape and got.dtype == want.dtype, index
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(a.numpy(index), want)


@pytest.mark.parametrize("shape", [(5,), (3, 4), (2, 3, 4), (2, 1, 3), (0, 3), (3, 0), (1, 2, 1, 2, 1, 2, 1, 2)])
def test_indexing_matches_numpy(shape):
    x = np.arange(int(np.prod(shape)), dtype=np.int32).reshape(shape)
    a = qel.asarray(x)
    for index in index_forms(shape):
        check_same(a, x, index)


def test_special_index_items():
    x = np.arange(12, dtype=np.float64).reshape(3, 4)
    a = qel.asarray(x)
    np.testing.assert_array_equal(a[np.int64(-1), np.uint8(2)], x[-1, 2])
    np.testing.assert_array_equal(a[-BIG + BIG:], x)
    # A bound past the signed 64-bit range is out of bounds as any other, not clamped to the extent.
    with pytest.raises(IndexError, match=f"^slice stop {BIG} is out of bounds for dim 0 with size 3$"):
        a[:BIG]

    class Index:
        def __index__(self):
            return 2

    np.testing.assert_array_equal(a[Index()], x[2])
    # The start may equal the extent: an empty selection, as in NumPy.
    assert a[3:].shape == (0, 4) and a[3:3].shape == (0, 4) and a[:, 4:].shape == (3, 0)
    assert qel.asarray(np.zeros((0, 3)))[:].shape == (0, 3)


def test_whole_array_and_zero_dimensional():
    x = np.arange(12, dtype=np.uint16).reshape(3, 4)
    a = qel.asarray(x)
    out = a.numpy()
    assert out.shape == (3, 4) and np.array_equal(out, x) and not np.shares_memory(out, x)
    assert a.numpy(None).shape == (3, 4)
    z = qel.asarray(np.float32(2.5))
    assert z[...].shape == () and z[()].shape == () and z.numpy() == np.float32(2.5)
    empty = qel.asarray(np.zeros((0, 4)))
    assert empty.numpy().shape == (0, 4) and empty[...].shape == (0, 4)


DTYPES = ["?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8", "c16",
          [("a", "<i4"), ("b", "<f8")], np.dtype([("a", "u1"), ("t", "<f4", (2,))], align=True)]


def element_bytes(a):
    """The bytes of the elements in C order, without the padding of structs (NumPy's copies leave it undefined)."""
    if a.dtype.names is None:
        return np.ascontiguousarray(a).tobytes()
    return b"".join(element_bytes(a[name]) for name in a.dtype.names)


LAYOUTS = {
    "C": lambda x: x,
    "F": np.asfortranarray,
    "transposed": lambda x: x.transpose(2, 0, 1),
    "sliced": lambda x: x[1:, ::2, 1:4:3],
    "broadcast": lambda x: np.broadcast_to(x[0, :1], (4, 3, 5)),
    "zero-d": lambda x: x[1, 2, 3],
    "empty": lambda x: x[:, 3:, :],
    "misaligned": lambda x: np.frombuffer(b"\0" + x.tobytes(), x.dtype, x.size, 1).reshape(x.shape),
}


@pytest.mark.parametrize("layout", LAYOUTS)
@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_round_trip(dtype, layout):
    x = LAYOUTS[layout](random_bytes(dtype, (2, 3, 5), seed=3))
    a = qel.asarray(x)
    x = np.asarray(x)
    for got in (a.numpy(), a[...], a[()]):
        assert got.shape == x.shape and got.dtype == x.dtype and element_bytes(got) == element_bytes(x)
    if x.ndim > 0 and x.size > 0:
        assert element_bytes(a[-1]) == element_bytes(x[-1])


SHAPE = (3, 4)


@pytest.mark.parametrize("index,exc,text", [
    (3, IndexError, "index 3 is out of bounds for dim 0 with size 3"),
    (-4, IndexError, "index -4 is out of bounds for dim 0 with size 3"),
    ((0, 4), IndexError, "index 4 is out of bounds for dim 1 with size 4"),
    ((..., -5), IndexError, "index -5 is out of bounds for dim 1 with size 4"),
    (slice(5, None), IndexError, "slice start 5 is out of bounds for dim 0 with size 3"),
    (slice(-5, None), IndexError, "slice start -5 is out of bounds for dim 0 with size 3"),
    (slice(None, 5), IndexError, "slice stop 5 is out of bounds for dim 0 with size 3"),
    (slice(None, -5), IndexError, "slice stop -5 is out of bounds for dim 0 with size 3"),
    (slice(2, 1), IndexError, "slice start 2 must be <= stop 1 for dim 0"),
    (slice(-1, 1), IndexError, "slice start -1 must be <= stop 1 for dim 0"),
    ((slice(None), slice(3, 1)), IndexError, "slice start 3 must be <= stop 1 for dim 1"),
    (slice(None, None, 2), ValueError, "slice step must be 1"),
    (slice(None, None, -1), ValueError, "slice step must be 1"),
    (slice(None, None, 0), ValueError, "slice step cannot be zero"),
    (slice(1.5, None), TypeError, None),
    ((..., ...), IndexError, "an index can only have a single ellipsis ('...')"),
    ((0, 0, 0), IndexError, "too many indices for array: array is 2-dimensional, but 3 were indexed"),
    ((0, ..., 0, 0), IndexError, "too many indices for array: array is 2-dimensional, but 3 were indexed"),
    ((0,) * 9, IndexError, "too many indices for array: array is 2-dimensional, but 9 were indexed"),
    (("x",) * 9, IndexError, "too many indices for array: array is 2-dimensional, but 9 were indexed"),
    (1.0, TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
    ([0, 1], TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
    (None, TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
    (2**70, IndexError, "index 1180591620717411303424 is out of bounds for dim 0 with size 3"),
    ((1.5, 100), TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
    (np.array([0]), TypeError, "only integers, slices (`:`), and ellipsis (`...`) are valid indices"),
])
def test_index_errors(index, exc, text):
    a = qel.asarray(np.zeros(SHAPE))
    reads = [lambda: a[index], lambda: a.numpy(index), lambda: a.plain(index)]
    # As a method argument, None means no index.
    for read in reads[:1] if index is None else reads:
        with pytest.raises(exc) as e:
            read()
        assert type(e.value) is exc
        if text is not None:
            assert str(e.value) == text


INDEX_ENTRIES = {
    "getitem": lambda a, index: a[index],
    "numpy": lambda a, index: a.numpy(index),
    "plain": lambda a, index: a.plain(index),
    "slice": lambda a, index: qel.slice(a, index).numpy(),
    "slice_method": lambda a, index: a.slice(index).numpy(),
}


@pytest.mark.parametrize("entry", INDEX_ENTRIES.values(), ids=INDEX_ENTRIES.keys())
def test_a_python_boolean_is_no_index(entry):
    # NumPy reads a boolean as a mask (`x[True]` has shape (1, 3, 4)); it was taken as row 1 or 0.
    a = qel.asarray(np.arange(24).reshape(2, 3, 4))
    for flag in (True, False):
        for index in (flag, (flag,), (flag, 0), (0, flag), (0, 0, flag), (..., flag), (flag, ...), (0, ..., flag),
                      (slice(None), flag, 1), (np.True_, 0)):
            with pytest.raises(TypeError) as e:
                entry(a, index)
            assert str(e.value) == "only integers, slices (`:`), and ellipsis (`...`) are valid indices", index


@pytest.mark.parametrize("entry", INDEX_ENTRIES.values(), ids=INDEX_ENTRIES.keys())
def test_an_ellipsis_standing_for_no_dims_is_not_counted(entry):
    x = np.arange(2**8).reshape((2,) * 8)
    a = qel.asarray(x)
    full = (1, 0, 1, 1, 0, 1, 0, 1)
    for index in ((...,) + full, full + (...,), full[:3] + (...,) + full[3:], full[:7] + (..., slice(1, 2))):
        got = entry(a, index)
        assert np.array_equal(got, x[index]) and np.shape(got) == x[index].shape, index
    for index, text in (((...,) + full + (0,), "too many indices for array: array is 8-dimensional, but 9 were indexed"),
                        (full[:4] + (..., ...) + full[4:], "an index can only have a single ellipsis ('...')"),
                        (full + (..., ...), "an index can only have a single ellipsis ('...')")):
        with pytest.raises(IndexError) as e:
            entry(a, index)
        assert str(e.value) == text, index


def test_index_errors_on_zero_dimensional_and_empty():
    z = qel.asarray(np.float64(1))
    with pytest.raises(IndexError, match=r"^too many indices for array: array is 0-dimensional, but 1 were indexed$"):
        z[0]
    e = qel.asarray(np.zeros((0, 2)))
    with pytest.raises(IndexError, match=r"^index 0 is out of bounds for dim 0 with size 0$"):
        e[0]
    with pytest.raises(IndexError, match=r"^slice start 1 is out of bounds for dim 0 with size 0$"):
        e[1:]


def test_out_receives_the_values():
    x = np.arange(12, dtype=np.int32).reshape(3, 4)
    a = qel.asarray(x)
    dst = np.full((3, 4), -1, np.int32)
    assert a.numpy(out=dst) is dst and np.array_equal(dst, x)
    dst = np.zeros(4, np.int32)
    assert a.numpy(1, out=dst) is dst and np.array_equal(dst, x[1])
    big = np.zeros((3, 8), np.int32)
    assert a.numpy(out=big[:, ::2]) is not None
    assert np.array_equal(big[:, ::2], x) and not big[:, 1::2].any()
    fortran = np.zeros((3, 4), np.int32, order="F")
    a.numpy(out=fortran)
    assert np.array_equal(fortran, x)
    # Extents of 1 may have any stride, zero extents skip the stride and alignment checks.
    row = np.zeros((1, 4), np.int32)
    a.numpy(slice(0, 1), out=np.lib.stride_tricks.as_strided(row, strides=(-16, 4)))
    assert np.array_equal(row, x[:1])
    a.numpy(slice(1, 1), out=np.zeros((0, 4), np.int32)[:, ::-1])
    z = np.zeros((), np.int32)
    assert qel.asarray(np.int32(7)).numpy(out=z) is z and z == 7


def test_out_struct_and_subarray_field():
    dt = np.dtype([("a", "<i4"), ("t", "<f4", (2,))], align=True)
    x = np.zeros(3, dt)
    x["a"] = [1, 2, 3]
    x["t"] = [[1, 2], [3, 4], [5, 6]]
    out = np.zeros(3, dt)
    qel.asarray(x).numpy(out=out)
    assert out.tobytes() == x.tobytes()


@pytest.mark.parametrize("make_out,exc,text", [
    (lambda: np.zeros((3, 4), np.float32), ValueError, "out has dtype float32, expected int32"),
    (lambda: np.zeros((3, 4), ">i4"), ValueError, "out has dtype >i4, expected int32"),
    (lambda: np.zeros((4, 3), np.int32), ValueError, "out has shape [4, 3], expected [3, 4]"),
    (lambda: np.zeros((3, 4, 1), np.int32), ValueError, "out has shape [3, 4, 1], expected [3, 4]"),
    (lambda: np.zeros(12, np.int32), ValueError, "out has shape [12], expected [3, 4]"),
    (lambda: np.broadcast_to(np.zeros(4, np.int32), (3, 4)), ValueError, "out is not writeable"),
    (lambda: np.frombuffer(bytearray(49), np.int32, 12, 1).reshape(3, 4), ValueError,
     "out array is not aligned to 4 bytes"),
    (lambda: np.zeros((3, 4), np.int32)[::-1], ValueError,
     "out array has a negative stride -16 on dim 0, unsupported"),
    (lambda: np.lib.stride_tricks.as_strided(np.zeros(4, np.int32), (3, 4), (0, 4)), ValueError,
     "out has a zero stride on dim 0, broadcast views cannot be written into"),
    (lambda: np.lib.stride_tricks.as_strided(np.zeros(40, np.int32), (3, 4), (18, 4)), ValueError,
     "out has stride 18 on dim 0, which is not a multiple of the dtype alignment 4"),
    (lambda: [[0] * 4] * 3, TypeError, "'list' object is not an instance of 'ndarray'"),
    (lambda: qel.asarray(np.zeros((3, 4), np.int32)), TypeError, "'Array' object is not an instance of 'ndarray'"),
])
def test_out_errors(make_out, exc, text):
    x = np.arange(12, dtype=np.int32).reshape(3, 4)
    out = make_out()
    before = np.array(out, copy=True) if isinstance(out, np.ndarray) else None
    with pytest.raises(exc) as e:
        qel.asarray(x).numpy(out=out)
    assert type(e.value) is exc and str(e.value) == text
    if exc is TypeError:
        assert e.value.__notes__ == ["while processing 'out'"]
    if before is not None:
        assert np.array_equal(out, before)


def test_out_overlapping_an_input_is_read_through_a_temporary():
    x = np.arange(10, dtype=np.int64)
    a = qel.asarray(x[:8])
    want = x[:8].copy()
    a.numpy(out=x[2:])
    assert np.array_equal(x[2:], want)
    y = np.arange(10, dtype=np.int64)
    b = qel.asarray(y[2:])
    want = y[2:].copy()
    b.numpy(out=y[:8])
    assert np.array_equal(y[:8], want)
    # Reading an array into its own buffer changes nothing.
    z = np.arange(6.0).reshape(2, 3)
    assert qel.asarray(z).numpy(out=z) is z and np.array_equal(z, np.arange(6.0).reshape(2, 3))


def test_memory_order_follows_the_source():
    x = np.arange(24, dtype=np.float32).reshape(4, 6)
    assert qel.asarray(x).numpy().flags.c_contiguous
    f = np.asfortranarray(x)
    r = qel.asarray(f).numpy()
    assert r.flags.f_contiguous and not r.flags.c_contiguous and np.array_equal(r, x)
    t = qel.asarray(x.T).numpy()
    assert t.flags.f_contiguous and np.array_equal(t, x.T)
    # Layout order (2, 0, 1): an integer on dim 0 leaves the order (1, 0).
    base = np.arange(60, dtype=np.int16).reshape(5, 3, 4)
    v = base.transpose(1, 2, 0)
    a = qel.asarray(v)
    r = a[0]
    assert np.array_equal(r, v[0]) and r.flags.f_contiguous and not r.flags.c_contiguous
    assert a.numpy().strides == (8, 2, 24)


@pytest.mark.parametrize("value,expected", [
    (np.int8(-3), -3), (np.uint64(2**64 - 1), 2**64 - 1), (np.float16(1.5), 1.5), (np.float32(0.1), float(np.float32(0.1))),
    (np.complex64(1 + 2j), 1 + 2j), (np.bool_(True), True), (7, 7), (2**63, 2**63), (2.5, 2.5), (1j, 1j),
    (False, False), (np.array(4, np.uint8), 4),
])
def test_item(value, expected):
    got = qel.asarray(value).item()
    assert got == expected and type(got) is type(expected)


def test_item_of_a_struct_and_errors():
    dt = np.dtype([("a", "<i4"), ("b", "<f8")])
    x = np.zeros((), dt)
    x["a"], x["b"] = 3, 0.5
    assert qel.asarray(x).item() == (3, 0.5)
    for shape, ndim in (((1,), 1), ((2, 3), 2)):
        with pytest.raises(ValueError) as e:
            qel.asarray(np.zeros(shape)).item()
        assert str(e.value) == f"item() requires a zero-dimensional array, got an array with ndim {ndim}"


def test_plain():
    x = np.arange(12, dtype=np.float32).reshape(3, 4)
    a = qel.asarray(x)
    p = a.plain(0)
    assert repr(p) == "Array(shape=(4,), dtype=f32, storage=Plain)"
    x[0] = -1
    assert np.array_equal(p.numpy(), np.arange(4, dtype=np.float32))
    whole = a.plain()
    assert whole.shape == (3, 4) and np.array_equal(whole.numpy(), x)
    z = qel.asarray(np.zeros((), dtype=[("a", "<i4")])).plain()
    assert repr(z).endswith("storage=Plain)") and z.ndim == 0
    s = a.plain((1, 2))
    assert repr(s) == "Array(shape=(), dtype=f32, storage=Scalar)" and s.item() == 6.0


def test_binding_errors_of_members():
    a = qel.asarray(np.zeros(3))
    cases = [
        (lambda: a.numpy(0, 1), "Array.numpy() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: a.numpy(outt=1), "Array.numpy() got an unexpected keyword argument 'outt'"),
        (lambda: a.numpy(0, index=0), "Array.numpy() got multiple values for argument 'index'"),
        (lambda: a.plain(0, 1), "Array.plain() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda: a.plain(out=None), "Array.plain() got an unexpected keyword argument 'out'"),
        (lambda: a.item(1), "Array.item() takes no arguments (1 given)"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == text
