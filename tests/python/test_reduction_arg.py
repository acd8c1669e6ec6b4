"""The index reductions argmax and argmin: u64 results, positions against NumPy on data full of ties, NaNs and
signed zeros (where NumPy follows the same rules: first occurrence, first NaN), the worked examples of the
rules, every layout and tiling that splits a reduced dim into several runs, dims and keepdim against NumPy,
empty dims, inputs and the storage text. What every reduction shares is in test_reduction.py and
test_signatures.py."""

import numpy as np
import pytest

import qel
from support import random_values

INT_DTYPES = [np.uint8, np.int8, np.uint16, np.int16, np.int32, np.uint32, np.int64, np.uint64]
FLOAT_DTYPES = [np.float16, np.float32, np.float64]
DTYPES = [np.bool_] + INT_DTYPES + FLOAT_DTYPES
OPS = {"argmax": (qel.argmax, np.argmax), "argmin": (qel.argmin, np.argmin)}


def tied_array(dtype, shape, seed=0, nan_rate=0.0):
    """Values drawn from a few distinct ones (many ties), extremes of the type included; floats also hold
    -0.0 and +0.0, infinities and, at `nan_rate`, NaNs of both signs."""
    dtype = np.dtype(dtype)
    if dtype == np.bool_:
        return random_values(dtype, shape, seed)
    rng = np.random.default_rng(seed)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        pool = np.array([info.min, info.max, 0, 1, info.max - 1, info.min + 1], dtype=dtype)
        return pool[rng.integers(0, len(pool), shape)]
    pool = np.array([-0.0, 0.0, 1.0, -1.0, 2.5, -2.5, np.inf, -np.inf], dtype=dtype)
    x = pool[rng.integers(0, len(pool), shape)]
    if nan_rate:
        nans = rng.random(shape) < nan_rate
        x[nans] = np.where(rng.random(shape) < 0.5, np.nan, -np.nan)[nans]
    return x


def as_u64(x):
    return np.asarray(x).astype(np.uint64)


# ----------------------------------------------------------------------------------------------------------
# Result dtypes and dispatch


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("dtype", DTYPES)
def test_results_are_u64_for_every_admitted_dtype(op, dtype):
    result = OPS[op][0](np.zeros((2, 3), dtype), 1)
    assert result.dtype == np.uint64 and result.shape == (2,)
    assert np.array_equal(result.numpy(), np.zeros(2, np.uint64))


@pytest.mark.parametrize("op", OPS)
def test_complex_arrays_have_no_entry(op):
    with pytest.raises(RuntimeError, match=rf"^Op {op} does not support operands with dtypes \[Complex<f32>\]$"):
        OPS[op][0](np.zeros(3, np.complex64))
    with pytest.raises(RuntimeError, match=rf"^Op {op} does not support operands with dtypes \[Complex<f64>\]$"):
        OPS[op][0](np.zeros(3, np.complex128))


# ----------------------------------------------------------------------------------------------------------
# Positions against NumPy


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("shape", [(1,), (7,), (64,), (1000,), (5, 300), (300, 5), (3, 40, 70)])
def test_positions_against_numpy(op, dtype, shape):
    ours, theirs = OPS[op]
    x = tied_array(dtype, shape, seed=len(shape) * 1000 + shape[-1], nan_rate=0.05)
    for dim in range(len(shape)):
        got = ours(x, dim).numpy()
        assert got.dtype == np.uint64
        assert np.array_equal(got, as_u64(theirs(x, axis=dim))), (dim, x)


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("dtype", [np.bool_, np.int8, np.uint16, np.int32, np.uint64, np.float16, np.float32,
                                   np.float64])
def test_runs_split_over_tiles_blocks_and_layouts(op, dtype):
    # Small read sizes and blocks cut each reduced dim into several runs, merged into the stored states one
    # after the other (one-cell runs along a reduced inner dim, multi-cell runs along a reduced outer dim).
    ours, theirs = OPS[op]
    x = tied_array(dtype, (37, 211), seed=7, nan_rate=0.01)
    sources = {
        "small tiles": qel.asarray(x, params={"read_size": 64}),
        "tiles of 1000 bytes": qel.asarray(x, params={"read_size": 1000}),
        "compact blocks": qel.compact(x, params={"block_shape": [8, 16]}),
        "Fortran order": qel.asarray(np.asfortranarray(x)),
        "strided view": qel.asarray(np.repeat(x, 3, axis=1)[:, ::3]),
        "flipped twice": qel.flip(qel.asarray(np.flip(x, 1).copy()), 1),
    }
    for name, source in sources.items():
        for dim in (0, 1, -1):
            assert np.array_equal(ours(source, dim).numpy(), as_u64(theirs(x, axis=dim))), (name, dim)


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.int32, np.int64, np.float16, np.float32, np.float64])
def test_long_runs_with_the_best_element_anywhere(op, dtype):
    # Around every leaf width (8 to 128 accumulators) and far beyond: the best value placed at the end, in the
    # tail after the whole groups, or twice (the first occurrence wins whichever lane holds it).
    ours, theirs = OPS[op]
    best = 1 if op == "argmax" else 0
    for n in [7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129, 255, 256, 257, 1000, 4099, 70000]:
        for where in sorted({n - 1, n // 2, max(n - 5, 0), 3 % n}):
            x = np.zeros(n, dtype) + (0 if best else 1)
            x[where] = best
            if where + 7 < n:
                x[where + 7] = best
            got = ours(x).numpy()
            assert got == theirs(x) == where, (n, where)


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_the_first_nan_wins_for_both_kernels(op, dtype):
    ours, theirs = OPS[op]
    for n in [3, 9, 17, 100, 5000]:
        for first in sorted({0, n // 3, n - 1}):
            x = np.full(n, np.inf if op == "argmax" else -np.inf, dtype)
            x[first] = -np.nan
            x[(first + n) // 2 if first < n - 1 else n // 2] = np.nan
            want = min(first, (first + n) // 2 if first < n - 1 else n // 2)
            assert ours(x).item() == theirs(x) == want, (n, first)


# ----------------------------------------------------------------------------------------------------------
# Worked examples of the rules


def test_worked_examples():
    nan = np.nan
    assert qel.argmax(np.array([1.0, nan, 5.0])).item() == 1
    assert qel.argmin(np.array([1.0, nan, 5.0])).item() == 1
    assert qel.argmax(np.array([1.0, nan, 7.0, nan])).item() == 1
    assert qel.argmin(np.array([1.0, nan, 7.0, nan], np.float32)).item() == 1
    for op in (qel.argmax, qel.argmin):
        assert op(np.array([-0.0, 0.0])).item() == 0
        assert op(np.array([0.0, -0.0])).item() == 0
    assert qel.argmax(np.array([3, 5, 5], np.int32)).item() == 1
    assert qel.argmax(np.array([200, 100], np.uint8)).item() == 0
    assert qel.argmax(np.array([-56, 100], np.int8)).item() == 1
    assert qel.argmax(np.array([False, False, True, True])).item() == 2
    assert qel.argmax(np.zeros(5, np.bool_)).item() == 0
    assert qel.argmin(np.array([True, False, False])).item() == 1
    assert qel.argmin(np.ones(9, np.bool_)).item() == 0
    assert qel.argmax(np.array([-(2**63), 2**63 - 1, -1], np.int64)).item() == 1
    assert qel.argmax(np.array([1, 2**63, 2**64 - 1, 3], np.uint64)).item() == 2
    assert qel.argmin(np.array([2**63, 2**63 - 1], np.uint64)).item() == 1
    # +infinity is a number: a NaN beats it; without NaN the first infinity wins.
    assert qel.argmax(np.array([1.0, np.inf, 2.0, np.inf])).item() == 1
    assert qel.argmin(np.array([1.0, -np.inf, 2.0, -np.inf])).item() == 1


def test_f16_patterns():
    def f16(bits):
        return np.array(bits, np.uint16).view(np.float16)

    # 0x7c01 and 0xfe00 are NaN and beat +infinity (0x7c00) for both kernels; the first of them wins.
    x = f16([0x7C00] * 16)
    x.view(np.uint16)[5], x.view(np.uint16)[9] = 0xFE00, 0x7C01
    assert qel.argmax(x).item() == 5 and qel.argmin(x).item() == 5
    # -0 and +0 are equal; negative patterns order in reverse; subnormals are numbers.
    assert qel.argmax(f16([0xBC00, 0x8000, 0x0000, 0xBC00])).item() == 1
    assert qel.argmin(f16([0x3C00, 0x0000, 0x8000])).item() == 1
    assert qel.argmin(f16([0xC000] * 3 + [0xC200] + [0xC000] * 8 + [0xC200])).item() == 3
    assert qel.argmax(f16([0x0000] * 6 + [0x0001] + [0x0000] * 9)).item() == 6
    assert qel.argmin(f16([0x0000] * 6 + [0x8001] + [0x0000] * 9)).item() == 6
    assert qel.argmax(f16([0x7BFF] * 11 + [0x7C00] + [0x7BFF] * 4)).item() == 11


def test_bool_bytes_other_than_one_count_as_true():
    raw = np.array([0, 2, 1, 0x80], np.uint8).view(np.bool_)
    assert qel.argmax(raw).item() == 1
    assert qel.argmin(np.array([2, 0xFF, 0], np.uint8).view(np.bool_)).item() == 2
    assert qel.argmin(np.array([2, 1, 0xFF], np.uint8).view(np.bool_)).item() == 0


# ----------------------------------------------------------------------------------------------------------
# Dims, keepdim and empty dims


@pytest.mark.parametrize("op", OPS)
def test_dims_and_keepdim(op):
    ours, theirs = OPS[op]
    x = tied_array(np.int16, (4, 5, 6), seed=3)
    for dim in (0, 1, 2, -1, -3):
        assert np.array_equal(ours(x, dim).numpy(), as_u64(theirs(x, axis=dim)))
        kept = ours(x, dim, keepdim=True)
        assert kept.shape == theirs(x, axis=dim, keepdims=True).shape
        assert np.array_equal(kept.numpy(), as_u64(theirs(x, axis=dim, keepdims=True)))
    one = ours(np.array([3, 9, 1], np.int8))
    assert one.shape == () and one.dtype == np.uint64
    assert ours(np.array([3, 9, 1]), keepdim=True).shape == (1,)
    assert ours(np.zeros((2, 3)), dim=1, keepdim=True).shape == (2, 1)
    # A dim of length 0 that is not reduced is no error.
    assert ours(np.zeros((0, 3)), 1).shape == (0,)
    assert ours(np.zeros((0, 3)), 1).numpy().shape == (0,)


@pytest.mark.parametrize("op", OPS)
def test_empty_reduced_dim_is_refused(op):
    ours = OPS[op][0]
    for x, dim in ((np.zeros(0), None), (np.zeros((3, 0)), 1), (np.zeros((0, 3), np.bool_), 0)):
        with pytest.raises(RuntimeError, match=r"^reduction on empty dimension not supported$"):
            ours(x, dim)


def test_inputs_of_every_kind():
    assert qel.argmax([4, 9, 9, 2]).item() == 1
    assert qel.argmin(qel.asarray(np.arange(10.0)) * -1).item() == 9
    c = qel.compact(np.arange(30000, dtype=np.int32).reshape(1000, 30) % 977)
    want = (np.arange(30000).reshape(1000, 30) % 977).argmax(0)
    assert np.array_equal(qel.argmax(c, 0).numpy(), want.astype(np.uint64))
    # Reading a region of the result reads only what it needs.
    assert np.array_equal(qel.argmax(c, 0)[3:7], want[3:7].astype(np.uint64))


def test_storage_text():
    x = np.zeros((2, 3))
    assert repr(qel.argmax(x, 0)) == "Array(shape=(3,), dtype=u64, storage=ArgMax<Plain>)"
    assert repr(qel.argmin(x, 1, keepdim=True)) == "Array(shape=(2, 1,), dtype=u64, storage=InsertDim<ArgMin<Plain>>)"
