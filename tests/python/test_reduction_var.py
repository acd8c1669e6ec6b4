"""The reductions var and std: result dtypes, the fold order against a plain model of it (bit for bit where the
layout fixes the order), results against NumPy, the accuracy on data with a large offset, ddof, empty dims, the
node's name in the text form and the guide's example. What every reduction shares is in test_reduction.py and
test_signatures.py."""
import fractions
import math
import warnings

import numpy as np
import pytest

import qel
from support import ALL_DTYPES, random_values

OPS = {"var": qel.var, "std": qel.std}

AVX512_FLAGS = {"avx512f", "avx512bw", "avx512dq", "avx512vl", "avx512cd", "avx512_vpopcntdq", "avx512_bitalg",
                "avx512vbmi", "avx512_vbmi2", "gfni", "avx2", "bmi2", "abm", "movbe"}


def contiguous_block():
    """The fold block of contiguous one-cell runs on this processor: 16 at the AVX-512 level, 8 below."""
    try:
        with open("/proc/cpuinfo") as f:
            flags = next((line.split(":", 1)[1].split() for line in f if line.startswith("flags")), [])
    except OSError:
        return None
    return 16 if AVX512_FLAGS <= set(flags) else 8


def output_dtype(dtype):
    dtype = np.dtype(dtype)
    if dtype.kind == "c":
        return np.dtype(np.float32 if dtype == np.complex64 else np.float64)
    if dtype.kind == "f":
        return dtype
    return np.dtype(np.float64)


def random_array(dtype, shape, seed=0):
    return random_values(dtype, shape, seed, loc=3.0, imag_loc=-2.0)


def one_tile(x):
    """The array as a qel array read in one tile (a read size far above its bytes)."""
    return qel.asarray(x, params={"read_size": 1 << 30})


def bits_equal(got, want):
    got, want = np.atleast_1d(np.asarray(got)), np.atleast_1d(np.asarray(want))
    assert got.dtype == want.dtype and got.shape == want.shape, (got.dtype, want.dtype, got.shape, want.shape)
    nan = np.isnan(got) & np.isnan(want)
    return bool(np.all((got.view(f"u{got.itemsize}") == want.view(f"u{want.itemsize}")) | nan))


# ----------------------------------------------------------------------------------------------------------
# A plain model of the fold: Python floats are IEEE doubles rounded to nearest, one operation at a time.


class State:
    __slots__ = ("re", "im", "m2", "count")

    def __init__(self, re=0.0, im=0.0, m2=0.0, count=0):
        self.re, self.im, self.m2, self.count = re, im, m2, count


def value(x):
    """The value an element brings: (re, im) in f64."""
    if isinstance(x, (complex, np.complexfloating)):
        return float(x.real), float(x.imag)
    if isinstance(x, (bool, np.bool_)):
        return (1.0 if x else 0.0), 0.0
    return float(x), 0.0  # Python's int -> float rounds to nearest, ties to even


def welford(s, x, is_complex):
    count = s.count + 1
    n = float(count)
    dre = x[0] - s.re
    re = s.re + dre / n
    m2_add = (x[0] - re) * dre
    im = s.im
    if is_complex:
        dim = x[1] - s.im
        im = s.im + dim / n
        m2_add = m2_add + (x[1] - im) * dim
    return State(re, im, s.m2 + m2_add, count)


def merge(a, b, is_complex):
    if a.count == 0:
        return b
    if b.count == 0:
        return a
    count = a.count + b.count
    na, nb, n = float(a.count), float(b.count), float(count)
    w = nb / n
    q = (na * nb) / n
    dre = b.re - a.re
    if not is_complex:
        return State(a.re + dre * w, 0.0, (a.m2 + b.m2) + (dre * dre) * q, count)
    dim = b.im - a.im
    re = a.re + (dre * w - dim * 0.0)
    im = a.im + (dre * 0.0 + dim * w)
    return State(re, im, (a.m2 + b.m2) + (dre * dre + dim * dim) * q, count)


def leaf(xs, block, is_complex):
    acc = [State() for _ in range(block)]
    for i, x in enumerate(xs):
        acc[i % block] = welford(acc[i % block], x, is_complex)
    w = block // 2
    while w:
        for p in range(w):
            acc[p] = merge(acc[p], acc[p + w], is_complex)
        w //= 2
    return acc[0]


def pairwise(xs, block, is_complex):
    if len(xs) <= 2048:
        return leaf(xs, block, is_complex)
    m = len(xs) // (2 * block) * block
    return merge(pairwise(xs[:m], block, is_complex), pairwise(xs[m:], block, is_complex), is_complex)


def one_cell(x, block):
    """The state of a one-cell run folded with fold block `block`."""
    is_complex = np.asarray(x).dtype.kind == "c"
    xs = [value(v) for v in np.asarray(x).tolist()] if np.asarray(x).dtype != np.float16 else \
        [(float(v), 0.0) for v in np.asarray(x)]
    whole = len(xs) // block * block
    s = pairwise(xs[:whole], block, is_complex) if whole else State()
    for v in xs[whole:]:
        s = welford(s, v, is_complex)
    return s


def finalize(m2, count, ddof, dtype, op):
    out = output_dtype(dtype)
    d = float(count) - ddof
    if d <= 0:
        return out.type(np.nan)
    v = m2 / d
    if out == np.float64:
        return np.float64(math.sqrt(v) if op == "std" and v >= 0 else (v if op == "var" else math.nan))
    v32 = np.float32(v)
    if out == np.float32:
        return np.sqrt(v32) if op == "std" else v32
    h = np.float16(v32)
    return np.float16(np.sqrt(np.float32(h))) if op == "std" else h


# ----------------------------------------------------------------------------------------------------------
# Result dtypes


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_result_dtypes(op, dtype):
    result = OPS[op](np.zeros((2, 3), dtype), 1)
    assert result.dtype == output_dtype(dtype)
    assert result.shape == (2,)
    assert OPS[op](np.zeros((2, 3), dtype)).numpy().dtype == output_dtype(dtype)


# ----------------------------------------------------------------------------------------------------------
# The fold order, bit for bit


@pytest.mark.skipif(contiguous_block() is None, reason="the processor's level is unknown")
@pytest.mark.parametrize("dtype", ALL_DTYPES)
@pytest.mark.parametrize("n", [1, 7, 15, 17, 33, 2049, 4104, 5000])
def test_strided_runs_fold_by_the_levels_block(dtype, n):
    # Elements two apart: a strided one-cell run, folded where it lies in the blocks of a contiguous one.
    x = random_array(dtype, 2 * n, seed=n)[::2]
    s = one_cell(x, contiguous_block())
    for ddof in (0.0, 1.0):
        assert bits_equal(qel.var(one_tile(x), ddof=ddof).numpy(), finalize(s.m2, n, ddof, dtype, "var"))
        assert bits_equal(qel.std(one_tile(x), ddof=ddof).numpy(), finalize(s.m2, n, ddof, dtype, "std"))


@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_short_contiguous_runs_are_sequential(dtype):
    # Below 8 elements no level folds pairwise.
    x = random_array(dtype, (5, 7), seed=7)
    got = qel.var(one_tile(x), 1).numpy()
    want = [finalize(one_cell(row, 1 << 20).m2, 7, 0.0, dtype, "var") for row in x]
    assert bits_equal(got, np.array(want, output_dtype(dtype)))


@pytest.mark.skipif(contiguous_block() is None, reason="the processor's level is unknown")
@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.float16, np.int64, np.uint8, np.complex64,
                                   np.complex128, np.bool_])
@pytest.mark.parametrize("n", [8, 13, 16, 100, 2048, 2064, 4104, 4112, 10001])
def test_contiguous_runs_fold_by_the_levels_block(dtype, n):
    x = random_array(dtype, n, seed=n)
    s = one_cell(x, contiguous_block())
    for op in OPS:
        assert bits_equal(OPS[op](one_tile(x)).numpy(), finalize(s.m2, n, 0.0, dtype, op))


@pytest.mark.parametrize("dtype", [np.float64, np.float32, np.int32, np.complex64])
def test_kept_inner_dim_steps_row_by_row(dtype):
    # Reducing the outer dim of a row-major array: each output takes its column by Welford steps, in order.
    x = random_array(dtype, (300, 19), seed=1)
    for ddof in (0.0, 1.0, 299.5):
        want = []
        for column in x.T:
            s = State()
            for v in column.tolist():
                s = welford(s, value(v), x.dtype.kind == "c")
            want.append(finalize(s.m2, 300, ddof, dtype, "std"))
        assert bits_equal(qel.std(one_tile(x), 0, ddof=ddof).numpy(), np.array(want, output_dtype(dtype)))


def test_worked_examples():
    assert qel.var(np.arange(1.0, 8.0)).item() == 4.0
    assert qel.std(np.arange(1.0, 8.0)).item() == 2.0
    assert qel.var(np.array([-0.0])).item() == 0.0 and not math.copysign(1, qel.var(np.array([-0.0])).item()) < 0
    x = np.array([1.0, 2.0, np.nan, 4.0])
    assert math.isnan(qel.var(x).item())
    assert math.isnan(qel.var(np.array([1.0, np.inf])).item())
    # Eight u64 elements 2^64 - 1 enter as 2^64: no deviation.
    assert qel.var(np.full(8, 2**64 - 1, np.uint64)).item() == 0.0
    assert qel.var(np.array([2**63 - 1, -2**63] * 4, np.int64)).item() == 2.0**126
    # Any non-zero bool byte counts as 1, in one-cell and multi-cell runs alike.
    b = np.array([0, 2, 255, 1, 0x80, 0, 7, 0, 9], np.uint8).view(np.bool_)
    ones = (b.view(np.uint8) != 0).astype(np.float64)
    assert qel.var(b).item() == qel.var(ones).item()
    assert bits_equal(qel.var(b.reshape(3, 3), 0).numpy(), qel.var(ones.reshape(3, 3), 0).numpy())


# ----------------------------------------------------------------------------------------------------------
# Against NumPy


CASES = [((7,), None), ((50,), 0), ((5, 60), 0), ((5, 60), 1), ((6, 70), (1, 0)), ((3, 40, 5), (0, 2)),
         ((3, 4, 50), -1), ((2, 3, 4, 50), (3, -3)), ((3, 4), ()), ((130, 70, 3), (0, 2)), ((), None),
         ((3000,), None), ((2, 5000), 1)]


def numpy_reference(x, axis, ddof, op):
    """The same statistic computed by NumPy's two passes in extended precision, rounded to f64 and then to the
    result dtype as qel rounds."""
    wide = x.astype(np.clongdouble if x.dtype.kind == "c" else np.longdouble)
    with np.errstate(invalid="ignore", divide="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # degrees of freedom <= 0: NaN or inf, checked apart
        v = np.asarray(np.var(wide, axis=axis, ddof=ddof)).astype(np.float64)
    out = output_dtype(x.dtype)
    if out == np.float64:
        return np.sqrt(v) if op == "std" else v
    v = v.astype(np.float32)
    if out == np.float32:
        return np.sqrt(v) if op == "std" else v
    h = v.astype(np.float16)
    return np.sqrt(h.astype(np.float32)).astype(np.float16) if op == "std" else h


@pytest.mark.parametrize("dtype", ALL_DTYPES)
@pytest.mark.parametrize("shape, dim", CASES)
def test_against_numpy(dtype, shape, dim):
    x = random_array(dtype, shape, seed=len(shape))
    axis = dim if dim is None or isinstance(dim, int) else tuple(dim)
    count = math.prod(shape) // max(math.prod(np.var(np.zeros(shape), axis=axis).shape), 1) if shape else 1
    for ddof in (0, 1.5):
        for op in OPS:
            got = OPS[op](x, dim, ddof=ddof).numpy()
            want = numpy_reference(x, axis, ddof, op)
            assert got.dtype == output_dtype(dtype) and got.shape == np.shape(want)
            if count - ddof <= 0:
                assert np.all(np.isnan(got))
                continue
            out = output_dtype(dtype)
            # f64 results within a few ulps of the extended-precision result; narrower ones within one unit
            # of their own precision (a double rounding may land on the other side of a tie).
            rtol = 16 * np.finfo(np.float64).eps if out == np.float64 else np.finfo(out).eps
            np.testing.assert_allclose(got.astype(np.float64), np.asarray(want, np.float64), rtol=rtol, atol=0)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_layouts_agree_with_numpy(dtype):
    # Strided, transposed, multi-tile and compacted sources, reduced over several dims with keepdim.
    x = random_array(dtype, (37, 41, 23), seed=9)
    sources = [x, np.asfortranarray(x), x[:, ::2, :], qel.compact(x, params={"block_shape": [8, 8, 8]}),
               qel.asarray(x, params={"read_size": 4096})]
    for src in sources:
        ref = np.asarray(src.numpy() if isinstance(src, qel.Array) else src, np.longdouble)
        for dim in (0, 1, 2, (0, 2), (2, 1), None):
            axis = dim if dim is None or isinstance(dim, int) else tuple(dim)
            got = qel.std(src, dim, keepdim=True, ddof=1).numpy()
            want = np.std(ref, axis=axis, ddof=1, keepdims=True).astype(np.float64).astype(dtype)
            assert got.shape == want.shape
            np.testing.assert_allclose(got, want, rtol=16 * np.finfo(np.float64).eps if dtype == np.float64 else
                                       np.finfo(dtype).eps)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_large_offset_accuracy(dtype):
    # 1e8 + N(0, 1): a textbook one-pass sum of squares loses every digit. The running mean loses about
    # log10(mean / deviation) = 8 digits at worst (in f64: relative errors near 1e-10 here, where NumPy's two
    # passes with a pairwise mean keep 1e-16); in f32 it still gives the f64 result rounded once, where NumPy,
    # which accumulates in f32, loses every digit.
    n = 200_000
    x = (1e8 + np.random.default_rng(5).standard_normal(n)).astype(dtype)
    exact = exact_variance(x)
    got = qel.var(x).numpy()
    rel = abs(fractions.Fraction(float(got)) - exact) / exact
    ref = np.var(x)
    ref_rel = abs(fractions.Fraction(float(ref)) - exact) / exact
    print(f"\n{np.dtype(dtype).name}: qel relative error {float(rel):.3g}, NumPy {float(ref_rel):.3g}")
    if dtype == np.float64:
        assert rel <= 1e-9
    else:
        assert rel <= np.finfo(np.float32).eps and rel < ref_rel


def exact_variance(x):
    """The variance of x's values, exactly: (n sum(v^2) - sum(v)^2) / n^2 over the values scaled to integers."""
    values = [fractions.Fraction(v) for v in x.astype(np.float64).tolist()]
    denom = max(v.denominator for v in values)  # powers of two: the largest is a multiple of every other
    ints = [v.numerator * (denom // v.denominator) for v in values]
    n = len(ints)
    s1 = sum(ints)
    s2 = sum(i * i for i in ints)
    return fractions.Fraction(n * s2 - s1 * s1, n * n * denom * denom)


# ----------------------------------------------------------------------------------------------------------
# ddof


def test_ddof_values():
    x = np.array([1.0, 2.0, 3.0, 6.0])  # every step exact: m2 = 14
    assert qel.var(x).item() == 14 / 4
    assert qel.var(x, ddof=1).item() == 14 / 3
    assert qel.var(x, ddof=1.0).item() == 14 / 3
    assert qel.var(x, ddof=3.5).item() == 28.0
    assert qel.var(x, ddof=-1).item() == 14 / 5
    assert qel.var(x, ddof=-math.inf).item() == 0.0
    assert qel.std(x, ddof=1).item() == math.sqrt(14 / 3)
    # A divisor of zero or below, or a NaN ddof: NaN (positive and quiet where the divisor is not positive).
    for ddof in (4, 4.5, math.inf):
        for op, out in ((qel.var, "<u8"), (qel.std, "<u8")):
            assert op(x, ddof=ddof).numpy().view(out) == 0x7ff8000000000000
    assert np.float32(qel.var(x.astype(np.float32), ddof=4).numpy()).view("<u4") == 0x7fc00000
    assert qel.std(x.astype(np.float16), ddof=4).numpy().view("<u2") == 0x7e00
    assert math.isnan(qel.var(x, ddof=math.nan).item())
    # One element per output: 0 below ddof 1, NaN from 1 on.
    assert qel.var(np.array([[5.0]]), 1, ddof=0.5).numpy().tolist() == [0.0]
    assert math.isnan(qel.var(np.array([[5.0]]), 1, ddof=1).numpy()[0])


def test_ddof_objects_and_errors():
    class Idx:
        def __index__(self):
            return 1

    class Flt:
        def __float__(self):
            return 1.0

    x = np.arange(5.0)
    want = qel.var(x, ddof=1.0).item()
    assert qel.var(x, ddof=Idx()).item() == want
    assert qel.var(x, ddof=Flt()).item() == want
    assert qel.var(x, ddof=True).item() == want
    with pytest.raises(TypeError) as info:
        qel.var(x, ddof="1")
    assert "while processing 'ddof'" in getattr(info.value, "__notes__", [])


# ----------------------------------------------------------------------------------------------------------
# No dim reduced, empty dims, the storage text and the guide's example


def test_no_dim_reduced():
    # Each output is the variance of one element.
    x = random_array(np.float64, (2, 3), seed=3)
    assert np.all(qel.var(x, ()).numpy() == 0) and np.all(np.isnan(qel.std(x, (), ddof=1).numpy()))


def test_empty_dims():
    x = np.zeros((3, 0))
    for op in OPS.values():
        with pytest.raises(RuntimeError, match="^reduction on empty dimension not supported$"):
            op(x, 1)
        with pytest.raises(RuntimeError, match="^reduction on empty dimension not supported$"):
            op(x)
        assert op(x, 0).shape == (0,)


def test_info_names_the_node():
    assert "StandardDeviation" in str(qel.std(np.arange(4.0)))
    assert "Variance" in str(qel.var(np.arange(4.0)))


def test_quick_start_expression():
    x = np.random.default_rng(0).random((1000, 1000), dtype=np.float32)
    a = qel.compact(x)
    normalized = (a - a.mean(dim=0)) / a.std(dim=1)
    got = normalized.numpy()
    mean, std = a.mean(dim=0).numpy(), a.std(dim=1).numpy()
    np.testing.assert_allclose(std, x.astype(np.float64).std(axis=1), rtol=np.finfo(np.float32).eps)
    # Rows are divided by the standard deviation of the row of the same index (shapes (1000,) broadcast).
    assert got.shape == (1000, 1000) and got.dtype == np.float32
    assert bits_equal(got, (x - mean) / std)
