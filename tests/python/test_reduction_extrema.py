"""The reductions max, min, all and any: values against NumPy, NaN and signed-zero rules (the zero that survives
against a model of the fold order), bool bytes, empty reductions, caller buffers, inputs of every kind and the
storage text. What every reduction shares is in test_reduction.py and test_signatures.py."""
import math

import numpy as np
import pytest

import qel
from support import ALL_DTYPES, FLOAT_DTYPES, INT_DTYPES, random_values

EXTREMA_DTYPES = [np.bool_] + INT_DTYPES + FLOAT_DTYPES
OPS = {"max": qel.max, "min": qel.min, "all": qel.all, "any": qel.any}
CANONICAL_NAN = {np.float16: 0x7E00, np.float32: 0x7FC00000, np.float64: 0x7FF8000000000000}
# A signalling NaN: quiet bit clear, payload 1.
SIGNALLING_NAN = {np.float16: 0x7C01, np.float32: 0x7F800001, np.float64: 0x7FF0000000000001}
UINT = {np.float16: np.uint16, np.float32: np.uint32, np.float64: np.uint64}


def vector_bytes():
    """The vector width of the level the library picks on this processor (its required instruction groups as
    the kernel reports them)."""
    try:
        with open("/proc/cpuinfo") as f:
            flags = set(next(line for line in f if line.startswith("flags")).split(":")[1].split())
    except (OSError, StopIteration):
        return 16
    avx2 = {"avx", "avx2", "bmi1", "bmi2", "abm", "movbe", "sse4_2", "ssse3", "pni", "popcnt"}
    avx512 = avx2 | {"avx512f", "avx512bw", "avx512dq", "avx512vl", "avx512cd", "avx512_vpopcntdq",
                     "avx512_bitalg", "avx512vbmi", "avx512_vbmi2", "gfni"}
    if avx512 <= flags:
        return 64
    if avx2 <= flags:
        return 32
    return 16


def fold_block(dtype):
    """The fold block of a contiguous one-cell run at this processor's level: 8 vectors of the element type."""
    return 8 * vector_bytes() // np.dtype(dtype).itemsize


def bits(value, dtype):
    return int(np.asarray(value, dtype).view(UINT[dtype]))


def same(got, want):
    """Equal values and dtypes, with NaN equal to NaN and zeros compared with their signs."""
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == want.dtype and got.shape == want.shape
    if got.dtype.kind != "f":
        return bool(np.array_equal(got, want))
    nan = np.isnan(got) & np.isnan(want)
    return bool(np.all(nan | ((got == want) & (np.signbit(got) == np.signbit(want)))))


# ----------------------------------------------------------------------------------------------------------
# A model of the fold order: which of two equal values survives decides the sign of a zero result.


def combine(a, b, dtype, is_max):
    """combine(earlier, later) on Python floats: a NaN gives NaN; else f32 and f64 keep the earlier value only
    when strictly greater (smaller), f16 takes the later one only when strictly greater (smaller)."""
    if math.isnan(a) or math.isnan(b):
        return math.nan
    if dtype == np.float16:
        return b if (b > a if is_max else b < a) else a
    return a if (a > b if is_max else a < b) else b


def one_cell_model(x, block, is_max):
    """A one-cell run: element by element below one fold block; else slot s folds elements s, s + block, ...
    of the whole blocks, the slots are merged by halving (lower slot earlier), then the rest follows in order."""
    dtype = x.dtype.type
    x = [float(v) for v in x]
    whole = len(x) // block * block
    if whole == 0:
        value = x[0]
        for v in x[1:]:
            value = combine(value, v, dtype, is_max)
        return value
    slots = x[:block]
    for start in range(block, whole, block):
        slots = [combine(s, v, dtype, is_max) for s, v in zip(slots, x[start:start + block])]
    while len(slots) > 1:
        h = len(slots) // 2
        slots = [combine(slots[s], slots[s + h], dtype, is_max) for s in range(h)]
    value = slots[0]
    for v in x[whole:]:
        value = combine(value, v, dtype, is_max)
    return value


def zeros_run(dtype, n, filler, places):
    x = np.full(n, filler, dtype)
    for position, zero in places.items():
        x[position] = zero
    return x


# (dtype, length, filler, {position: zero}) from the worked examples: the surviving zero differs between
# levels, between the leaf and the element-by-element fold, or between the slot positions.
ZERO_RUNS = [
    (np.float64, 2, 0.0, {0: -0.0, 1: 0.0}),
    (np.float64, 2, 0.0, {0: 0.0, 1: -0.0}),
    (np.float16, 2, 0.0, {0: -0.0, 1: 0.0}),
    (np.float16, 2, 0.0, {0: 0.0, 1: -0.0}),
    (np.float64, 16, -1.0, {13: 0.0, 14: -0.0}),
    (np.float64, 32, -1.0, {3: 0.0, 19: -0.0}),
    (np.float64, 64, -1.0, {16: 0.0, 32: -0.0}),
    (np.float64, 48, -1.0, {3: 0.0, 40: -0.0}),
    (np.float64, 20, -1.0, {3: 0.0, 5: -0.0}),
    (np.float32, 32, -1.0, {1: 0.0, 2: -0.0}),
    (np.float32, 40, -1.0, {1: 0.0, 2: -0.0}),
    (np.float32, 64, -1.0, {1: 0.0, 2: -0.0}),
    (np.float32, 128, -1.0, {32: 0.0, 64: -0.0}),
    (np.float16, 64, -1.0, {1: 0.0, 2: -0.0}),
    (np.float16, 100, -1.0, {1: -0.0, 2: 0.0}),
    (np.float16, 128, -1.0, {3: 0.0, 67: -0.0}),
    (np.float16, 256, -1.0, {64: 0.0, 128: -0.0}),
    (np.float64, 32, 0.0, {i: -0.0 for i in range(1, 32, 2)}),
    (np.float64, 64, 0.0, {i: -0.0 for i in range(1, 64, 2)}),
    (np.float16, 128, 0.0, {i: -0.0 for i in range(1, 128, 2)}),
    (np.float64, 1000, -1.0, {17: 0.0, 600: -0.0, 999: -0.0}),
]


@pytest.mark.parametrize("dtype, n, filler, places", ZERO_RUNS)
@pytest.mark.parametrize("is_max", [True, False])
def test_surviving_zero_follows_the_fold_order(dtype, n, filler, places, is_max):
    x = zeros_run(dtype, n, filler if is_max else -filler, places)
    op = qel.max if is_max else qel.min
    want = one_cell_model(x, fold_block(dtype), is_max)
    got = op(x).item()
    assert got == 0 and math.copysign(1, got) == math.copysign(1, want)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_surviving_zero_of_strided_runs(dtype):
    # Every other element: a strided run, folded with 16 slots at every level.
    x = zeros_run(dtype, 64, -1.0, {2 * 13: 0.0, 2 * 14: -0.0})
    got = qel.max(x[::2]).item()
    want = one_cell_model(x[::2], 16, True)
    assert math.copysign(1, got) == math.copysign(1, want)


def test_surviving_zero_of_kept_dims():
    # Reducing dim 0 of a row-major array merges row after row into the states: f32 and f64 keep the later zero,
    # f16 the earlier one.
    for dtype, sign in ((np.float64, -1), (np.float32, -1), (np.float16, 1)):
        x = np.array([[0.0] * 5, [-0.0] * 5, [-1.0] * 5], dtype)
        assert np.all(np.signbit(qel.max(x, 0).numpy()) == (sign < 0))
        y = np.array([[-0.0] * 5, [0.0] * 5, [1.0] * 5], dtype)
        assert np.all(np.signbit(qel.min(y, 0).numpy()) == (sign > 0))


@pytest.mark.parametrize("dtype, sign", [(np.float64, -1), (np.float32, -1), (np.float16, 1)])
@pytest.mark.parametrize("is_max", [True, False])
def test_surviving_zero_of_kept_dims_in_column_blocks(dtype, sign, is_max):
    # Each column a block of its own: a tile holds one output's rows, which fold in order all the same, as in the
    # row-major array, however a fold in vectors would pick the zero. The zeros sit in slots that a halving tree
    # merges against their order (1 and 16 of one fold block at every level), and one column keeps no zero.
    filler = -1.0 if is_max else 1.0
    x = np.full((20000, 3), filler, dtype)
    x[1, :2], x[16, :2] = (0.0, -0.0) if is_max else (-0.0, 0.0)
    op = qel.max if is_max else qel.min
    got = op(qel.compact(x, params={"block_shape": [20000, 1]}), 0).numpy()
    rows = op(x, 0).numpy()
    assert got.tobytes() == rows.tobytes()
    later_negative = is_max == (sign < 0)
    assert list(np.signbit(got[:2])) == [later_negative] * 2 and got[2] == filler


# ----------------------------------------------------------------------------------------------------------
# Values against NumPy


CASES = [((7,), None), ((7,), 0), ((5, 6), 0), ((5, 6), 1), ((5, 6), (1, 0)), ((3, 4, 5), (0, 2)),
         ((3, 4, 5), -1), ((2, 3, 4, 5), (3, -3)), ((3, 4), ()), ((130, 70, 3), (0, 2)), ((), None),
         ((1000, 33), 0), ((33, 1000), 1), ((3, 5000), None)]


@pytest.mark.parametrize("dtype", EXTREMA_DTYPES)
@pytest.mark.parametrize("shape, dim", CASES)
def test_values_against_numpy(dtype, shape, dim):
    x = random_values(dtype, shape, seed=len(shape))
    axis = dim if dim is None or isinstance(dim, int) else tuple(dim)
    assert same(qel.max(x, dim).numpy(), np.max(x, axis=axis))
    assert same(qel.min(x, dim).numpy(), np.min(x, axis=axis))
    assert same(qel.all(x, dim).numpy(), np.all(x, axis=axis))
    assert same(qel.any(x, dim).numpy(), np.any(x, axis=axis))


@pytest.mark.parametrize("dtype", EXTREMA_DTYPES)
@pytest.mark.parametrize("layout", ["fortran", "strided", "reversed", "compact"])
def test_layouts_and_paths(dtype, layout):
    x = random_values(dtype, (300, 257), seed=3)
    if layout == "fortran":
        x = np.asfortranarray(x)
        a = x
    elif layout == "strided":
        x = x[::3, 1::2]
        a = x
    elif layout == "reversed":
        a = qel.flip(x, 1)
        x = x[:, ::-1]
    else:
        a = qel.compact(x, params={"block_shape": [64, 32]})
    for dim in (None, 0, 1, (1, 0)):
        axis = dim if not isinstance(dim, tuple) else tuple(dim)
        assert same(qel.max(a, dim).numpy(), np.max(x, axis=axis)), dim
        assert same(qel.min(a, dim).numpy(), np.min(x, axis=axis)), dim
        assert same(qel.all(a, dim).numpy(), np.all(x, axis=axis)), dim
        assert same(qel.any(a, dim).numpy(), np.any(x, axis=axis)), dim


@pytest.mark.parametrize("dtype", INT_DTYPES)
def test_integer_extremes(dtype):
    info = np.iinfo(dtype)
    for n in (1, 2, 15, 16, 17, 127, 128, 129, 511, 512, 513, 1000):
        for position in sorted({0, n // 2, n - 1}):
            x = np.full(n, info.min + 1 if n > 1 else info.max, dtype)
            x[position] = info.max
            assert qel.max(x).item() == info.max
            y = np.full(n, info.max - 1 if n > 1 else info.min, dtype)
            y[position] = info.min
            assert qel.min(y).item() == info.min


def test_signedness():
    assert qel.max(np.array([0x8000000000000000, 0x7FFFFFFFFFFFFFFF], np.uint64)).item() == 0x8000000000000000
    assert qel.max(np.array([-(2**63), 2**63 - 1], np.int64)).item() == 2**63 - 1
    assert qel.max(np.array([2**64 - 1, 1], np.uint64)).item() == 2**64 - 1
    assert qel.max(np.array([-1, 1], np.int64)).item() == 1
    assert qel.min(np.array([200, 100], np.uint8)).item() == 100
    assert qel.min(np.array([-56, 100], np.int8)).item() == -56
    assert qel.max(np.array([0xFFFF, 1], np.uint16)).item() == 0xFFFF
    assert qel.min(np.array([0x80000000, 1], np.uint32)).item() == 1


# ----------------------------------------------------------------------------------------------------------
# NaN


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("n", [2, 16, 33, 64, 300, 1000])
def test_nan_gives_the_canonical_nan(dtype, n):
    uint = UINT[dtype]
    width = np.dtype(dtype).itemsize * 8
    # A negative NaN with a payload, and a signalling NaN.
    odd_nans = [(1 << (width - 1)) | (CANONICAL_NAN[dtype] + 1), SIGNALLING_NAN[dtype]]
    for odd in odd_nans:
        for position in sorted({0, n // 3, n - 1}):
            x = random_values(dtype, n, seed=n)
            x.view(uint)[position] = odd
            for op in (qel.max, qel.min):
                got = op(x).item()
                assert math.isnan(got)
                assert bits(op(x).numpy(), dtype) == CANONICAL_NAN[dtype]
    # Along a kept dim as well.
    x = random_values(dtype, (4, n), seed=1)
    x.view(uint)[2, n - 1] = odd_nans[0]
    got = qel.max(x, 0).numpy()
    assert got.view(uint)[n - 1] == CANONICAL_NAN[dtype]
    assert not np.isnan(np.delete(got, n - 1)).any()


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_a_single_element_is_copied_bit_for_bit(dtype):
    uint = UINT[dtype]
    width = np.dtype(dtype).itemsize * 8
    pattern = (1 << (width - 1)) | SIGNALLING_NAN[dtype] | 4
    x = np.array([pattern], uint).view(dtype)
    for op in (qel.max, qel.min):
        assert bits(op(x).numpy(), dtype) == pattern
    # One element per output along a reduced dim of length 1.
    y = np.array([[pattern, 0]], uint).view(dtype)
    assert list(qel.max(y, 0).numpy().view(uint)) == [pattern, 0]
    z = np.array([-0.0], dtype)
    assert math.copysign(1, qel.max(z).item()) == -1


def test_f16_order_and_infinities():
    # The smallest positive subnormal > +0 = -0 > the smallest negative subnormal; infinities are ordinary values.
    x = np.array([0x8001, 0x0000, 0x0001, 0x8000], np.uint16).view(np.float16)
    assert qel.max(x).numpy().view(np.uint16) == 0x0001
    assert qel.min(x).numpy().view(np.uint16) == 0x8001
    y = np.array([np.inf, 65504, -np.inf], np.float16)
    assert qel.max(y).item() == np.inf and qel.min(y).item() == -np.inf
    assert qel.max(np.array([0x7C00, 0x7C01], np.uint16).view(np.float16)).numpy().view(np.uint16) == 0x7E00


# ----------------------------------------------------------------------------------------------------------
# Bool


def test_bool_bytes_other_than_one_count_as_true():
    x = np.array([2, 1], np.uint8).view(np.bool_)
    assert qel.all(x).item() is True
    assert qel.min(x).item() is True
    y = np.array([0, 0x80, 0], np.uint8).view(np.bool_)
    assert qel.any(y).item() is True and qel.max(y).item() is True and qel.all(y).item() is False
    # The results are bytes 0 and 1, in every path.
    z = np.array([[2, 4, 0], [8, 0, 0], [16, 3, 0]] * 50, np.uint8).view(np.bool_)
    for op in (qel.all, qel.any, qel.max, qel.min):
        for dim in (None, 0, 1):
            assert set(np.atleast_1d(op(z, dim).numpy()).view(np.uint8)) <= {0, 1}
    assert list(qel.max(z, 0).numpy().view(np.uint8)) == [1, 1, 0]
    assert list(qel.all(z, 0).numpy().view(np.uint8)) == [1, 0, 0]
    assert list(qel.max(z[:3], ()).numpy().view(np.uint8).ravel()) == [1, 1, 0, 1, 0, 0, 1, 1, 0]


@pytest.mark.parametrize("n", [1, 127, 128, 129, 1000, 5000])
def test_all_and_any_read_every_position(n):
    for position in sorted({0, n // 2, n - 1}):
        x = np.ones(n, np.bool_)
        x[position] = False
        assert qel.all(x).item() is False and qel.min(x).item() is False
        assert qel.any(x).item() is (n > 1)
        y = np.zeros(n, np.bool_)
        y[position] = True
        assert qel.any(y).item() is True and qel.max(y).item() is True
        assert qel.all(y).item() is (n == 1)


@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_all_and_any_cast_to_bool_first(dtype):
    x = np.zeros((3, 4), dtype)
    x[1, 2] = 1
    x[2] = 1
    assert qel.all(x).dtype == np.bool_ and qel.any(x, 0).dtype == np.bool_
    assert list(qel.any(x, 1).numpy()) == [False, True, True]
    assert list(qel.all(x, 1).numpy()) == [False, False, True]
    if np.dtype(dtype).kind == "c":
        y = np.array([0j, 1j], dtype)
        assert qel.any(y).item() is True and qel.all(y).item() is False
    if np.dtype(dtype).kind == "f":
        assert qel.all(np.array([np.nan, -0.0], dtype), 0).numpy().tolist() is False
        assert qel.all(np.array([np.nan, 0.5], dtype)).item() is True


# ----------------------------------------------------------------------------------------------------------
# Result dtypes, empty reductions, caller buffers, inputs and the storage text


@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_result_dtypes(dtype):
    x = np.ones((2, 3), dtype)
    for name in ("max", "min"):
        if np.dtype(dtype).kind == "c":
            text = "Complex<f32>" if dtype == np.complex64 else "Complex<f64>"
            with pytest.raises(RuntimeError, match=rf"^Op {name} does not support operands with dtypes \[{text}\]$"):
                OPS[name](x)
        else:
            assert OPS[name](x, 1).dtype == np.dtype(dtype)
    assert qel.all(x, 1).dtype == np.bool_ and qel.any(x).dtype == np.bool_


@pytest.mark.parametrize("dtype", EXTREMA_DTYPES)
def test_empty_reductions(dtype):
    x = np.zeros((3, 0, 2), dtype)
    assert qel.all(x, 1).numpy().tolist() == [[True, True]] * 3
    assert qel.any(x, (1, 2)).numpy().tolist() == [False] * 3
    assert qel.all(x).item() is True and qel.any(x).item() is False
    assert qel.all(x, 1, keepdim=True).shape == (3, 1, 2)
    for op in (qel.max, qel.min):
        with pytest.raises(RuntimeError, match="^reduction on empty dimension not supported$"):
            op(x, 1)
        with pytest.raises(RuntimeError, match="^reduction on empty dimension not supported$"):
            op(x)
        # A kept dim of length 0 is no error.
        assert op(x, 2).shape == (3, 0)
        assert op(x, ()).shape == (3, 0, 2)


@pytest.mark.parametrize("dtype", EXTREMA_DTYPES)
def test_read_into_caller_buffers(dtype):
    x = random_values(dtype, (50, 40, 6), seed=9)
    want = np.max(x, axis=1)
    big = np.zeros((50, 12), dtype)
    assert same(qel.max(x, 1).numpy(out=big[:, ::2]), want)
    assert same(big[:, ::2], want)
    assert not big[:, 1::2].any()
    assert same(qel.all(x, (0, 2)).numpy(out=np.zeros(80, np.bool_)[::2]), np.all(x, axis=(0, 2)))


def test_inputs_of_every_kind():
    assert qel.max(5).item() == 5 and qel.max(5).dtype == np.int64
    assert qel.min([3, 1, 2]).item() == 1
    assert qel.max(2.5).item() == 2.5
    assert qel.all([1, 2]).item() is True and qel.any(0.0).item() is False
    c = qel.compact(np.arange(30000, dtype=np.int32).reshape(1000, 30))
    assert np.array_equal(qel.max(c, 0).numpy(), np.arange(29970, 30000))
    assert qel.min(qel.max(c, 1)).item() == 29


def test_storage_text():
    x = np.zeros((2, 3))
    assert repr(qel.max(x, 0)) == "Array(shape=(3,), dtype=f64, storage=Max<Plain>)"
    assert repr(qel.min(x, 0, keepdim=True)) == "Array(shape=(1, 3,), dtype=f64, storage=InsertDim<Min<Plain>>)"
    assert repr(qel.all(np.zeros(3, bool))) == "Array(shape=(), dtype=bool, storage=All<Plain>)"
    # The reduction shares its name with the handle, which the text form passes over; the reduction shows.
    assert repr(qel.any(np.zeros(3, bool))) == "Array(shape=(), dtype=bool, storage=Any<Plain>)"
    assert repr(qel.any(qel.any(np.zeros((2, 3), bool), 1))) == \
        "Array(shape=(), dtype=bool, storage=Any<Any<Plain>>)"
