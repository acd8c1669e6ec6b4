"""The reductions sum, mean and product: result dtypes, integer results against NumPy, floating results against
the fold order where it does not depend on the processor, empty reductions, inputs of every kind and the
storage text. What every reduction shares (dims, keepdim, their errors, the methods) is in test_reduction.py,
the signatures and the binder's errors in test_signatures.py."""
import math

import numpy as np
import pytest

import qel
from support import ALL_DTYPES, COMPLEX_DTYPES, FLOAT_DTYPES, INT_DTYPES, random_values

OPS = {"sum": qel.sum, "mean": qel.mean, "product": qel.product}
# The smallest fold block of any vector level for a contiguous run of each type (eight vectors of 16 bytes, in
# states: f16 sums keep f32 states): shorter runs are folded element by element at every level.
SEQUENTIAL_BELOW = {np.float16: 32, np.float32: 32, np.float64: 16, np.complex64: 16, np.complex128: 8}


def accumulator(dtype):
    dtype = np.dtype(dtype)
    if dtype == np.bool_ or dtype.kind == "u":
        return np.dtype(np.uint64)
    if dtype.kind == "i":
        return np.dtype(np.int64)
    return dtype


def expected_dtype(op, dtype):
    dtype = np.dtype(dtype)
    if op == "mean" and dtype.kind in "biu":
        return np.dtype(np.float64)
    return accumulator(dtype)


def bits_equal(got, want):
    got, want = np.asarray(got), np.asarray(want)
    assert got.dtype == want.dtype and got.shape == want.shape
    got, want = np.atleast_1d(got), np.atleast_1d(want)
    if got.dtype.kind == "c":
        part = np.float32 if got.dtype == np.complex64 else np.float64
        got, want = got.view(part), want.view(part)
    nan = np.isnan(got) & np.isnan(want) if got.dtype.kind == "f" else np.zeros(got.shape, bool)
    same = (got.view(f"u{got.itemsize}") == want.view(f"u{want.itemsize}")) | nan
    return bool(np.all(same))


# ----------------------------------------------------------------------------------------------------------
# Result dtypes


@pytest.mark.parametrize("op", OPS)
@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_result_dtypes(op, dtype):
    x = np.zeros((2, 3), dtype)
    if op == "product" and dtype == np.bool_:
        with pytest.raises(RuntimeError, match=r"^Op product does not support operands with dtypes \[bool\]$"):
            OPS[op](x)
        return
    result = OPS[op](x, 1)
    assert result.dtype == expected_dtype(op, dtype)
    assert result.shape == (2,)


# ----------------------------------------------------------------------------------------------------------
# Integer results: exact, wrapping in 64 bits, against NumPy


CASES = [((7,), None), ((7,), 0), ((5, 6), 0), ((5, 6), 1), ((5, 6), (1, 0)), ((3, 4, 5), (0, 2)),
         ((3, 4, 5), -1), ((2, 3, 4, 5), (3, -3)), ((3, 4), ()), ((130, 70, 3), (0, 2)), ((), None)]


@pytest.mark.parametrize("dtype", [np.bool_] + INT_DTYPES)
@pytest.mark.parametrize("shape, dim", CASES)
def test_integer_sums_products_and_means(dtype, shape, dim):
    x = random_values(dtype, shape, seed=len(shape))
    axis = dim if dim is None or isinstance(dim, int) else tuple(dim)
    wide = x.astype(accumulator(dtype))
    with np.errstate(over="ignore"):
        want_sum = np.sum(wide, axis=axis, dtype=accumulator(dtype))
        want_product = np.prod(wide, axis=axis, dtype=accumulator(dtype))
    assert bits_equal(qel.sum(x, dim).numpy(), want_sum)
    count = math.prod(shape) // max(math.prod(want_sum.shape), 1) if shape else 1
    want_mean = np.asarray(want_sum).astype(np.float64) / np.float64(count)
    assert bits_equal(qel.mean(x, dim).numpy(), want_mean)
    if dtype != np.bool_:
        assert bits_equal(qel.product(x, dim).numpy(), want_product)


def test_wrapping_and_widening():
    assert qel.sum(np.array([127, 1], np.int8)).item() == 128
    assert qel.sum(np.array([2**64 - 1, 2], np.uint64)).item() == 1
    assert qel.sum(np.array([2**63 - 1, 1], np.int64)).item() == -2**63
    assert qel.product(np.array([2**32, 2**32], np.int64)).item() == 0
    assert qel.mean(np.array([2**63 - 1, 1], np.int64)).item() == -2.0**62
    assert qel.mean(np.array([2**64 - 1], np.uint64)).item() == 2.0**64
    x = np.array([True, True, False])
    assert qel.sum(x).item() == 2 and qel.sum(x).dtype == np.uint64
    assert qel.mean(x).item() == 2 / 3


def test_bool_bytes_other_than_one_count_as_true():
    x = np.array([0, 2, 255, 1, 0x80], np.uint8).view(np.bool_)
    assert qel.sum(x).item() == 4
    assert qel.mean(x).item() == 0.8


# ----------------------------------------------------------------------------------------------------------
# Floating results


def pairwise_run(x, block):
    """A one-cell run folded as the library does: whole blocks pairwise (split above 2048 elements), then the rest
    in order. Every step rounds in the array's own dtype, except that f16 sums add in f32 and round once to f16."""
    dtype = np.asarray(x).dtype
    x = np.asarray(x, np.float32 if dtype == np.float16 else dtype)

    def pairwise(part):
        n = len(part)
        if n > 2048:
            h = n // 2 // block * block
            return pairwise(part[:h]) + pairwise(part[h:])
        acc = part[:block].copy()
        if x.dtype.kind == "c":
            acc.imag = np.zeros(block, acc.real.dtype) + acc.imag  # init: +0.0 + im
        for c in range(1, n // block):
            acc = acc + part[c * block:(c + 1) * block]
        w = block // 2
        while w:
            acc[:w] = acc[:w] + acc[w:2 * w]
            w //= 2
        return acc[0]

    g = len(x) // block * block
    if g == 0:
        r = x[0]
        if x.dtype.kind == "c":
            r = x.dtype.type(complex(r.real, r.real.dtype.type(0) + r.imag))
        rest = x[1:]
    else:
        r, rest = pairwise(x[:g]), x[g:]
    for v in rest:
        r = r + v
    return dtype.type(r)


def one_tile(x):
    """The array as a qel array read in one tile (a read size far above its bytes)."""
    return qel.asarray(x, params={"read_size": 1 << 30})


@pytest.mark.parametrize("dtype", FLOAT_DTYPES + COMPLEX_DTYPES)
@pytest.mark.parametrize("n", [1, 15, 16, 17, 100, 2048, 2100, 5000])
def test_strided_sums_fold_as_contiguous_ones(dtype, n):
    # Elements two apart: a strided run folds in the tree and the blocks of the same values side by side (eight
    # vectors of the processor's level), so that where a run lies changes none of its bits.
    base = random_values(dtype, 2 * n, seed=n)
    if dtype == np.float16:
        base = (base / 64).astype(np.float16)
    x = base[::2]
    got = qel.sum(one_tile(x)).numpy()
    assert bits_equal(got, qel.sum(one_tile(np.ascontiguousarray(x))).numpy())
    state = 4 if dtype == np.float16 else np.dtype(dtype).itemsize  # f16 sums keep f32 states
    assert any(bits_equal(got, pairwise_run(x, 8 * vector // state)) for vector in (16, 32, 64))


def test_strided_pairwise_worked_example():
    # 64 elements apart, the large values share a position accumulator at every level's fold block.
    x = np.zeros(256)
    x[0], x[2], x[128] = 1e16, 1.0, -1e16
    assert qel.sum(x[::2]).item() == 1.0
    # Added left to right, the 1.0 is lost (the built-in sum compensates since Python 3.12, so it is no oracle).
    total = 0.0
    for value in x[::2].tolist():
        total += value
    assert total == 0.0


@pytest.mark.parametrize("dtype", FLOAT_DTYPES + COMPLEX_DTYPES)
def test_short_contiguous_sums_are_sequential(dtype):
    n = SEQUENTIAL_BELOW[dtype] - 1
    x = random_values(dtype, n, seed=3)
    got = qel.sum(x).numpy()
    assert bits_equal(got, pairwise_run(x, 1 << 20))


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.complex64])
def test_sums_over_a_kept_inner_dim_add_row_by_row(dtype):
    # Reducing the outer dim of a row-major array: each output folds its column in order.
    x = random_values(dtype, (300, 17), seed=1)
    want = x[0].copy()
    for row in x[1:]:
        want = want + row
    assert bits_equal(qel.sum(one_tile(x), 0).numpy(), want)


def test_the_documented_example_of_the_summing_order():
    # The texts of sum and mean and the module guide show 2**25 f32 ones per column: down a column the rows
    # are added in order and stop at 2**24, as NumPy's do; along the innermost run, or in f64, they do not.
    example = "`qel.compact(np.ones((1 << 25, 2), np.float32))"
    texts = {name: " ".join(doc.split()) for name, doc in
             (("sum", qel.sum.__doc__), ("mean", qel.mean.__doc__), ("guide", qel.__doc__))}
    assert example + ".sum(dim=0)` is 2**24 in each column" in texts["sum"]
    assert "`a.cast(np.float64).sum(dim=0)`" in texts["sum"]
    assert example + ".mean(dim=0)` is [0.5, 0.5]" in texts["mean"]
    assert "`a.cast(np.float64).mean(dim=0)`" in texts["mean"]
    assert example + ".mean(dim=0)` is `[0.5, 0.5]`" in texts["guide"]
    x = np.ones((1 << 25, 2), np.float32)
    a = qel.compact(x)
    assert a.sum(dim=0).numpy().tolist() == x.sum(axis=0).tolist() == [2**24, 2**24]
    assert a.mean(dim=0).numpy().tolist() == x.mean(axis=0).tolist() == [0.5, 0.5]
    assert a.cast(np.float64).mean(dim=0).numpy().tolist() == [1.0, 1.0]
    assert a.cast(np.float64).sum(dim=0).numpy().tolist() == [2**25, 2**25]
    assert a.sum().item() == 2**26
    assert qel.asarray(x.reshape(2, 1 << 25)).sum(dim=-1).numpy().tolist() == [2**25, 2**25]


@pytest.mark.parametrize("dtype", [np.float32, np.float64, np.complex128])
@pytest.mark.parametrize("shape, dim", [((100000,), None), ((64, 1000), 1), ((8, 9, 1001), (0, 2))])
def test_contiguous_sums_and_means_within_rounding(dtype, shape, dim):
    # The grouping of contiguous runs depends on the vector level: compared with the exact sum, within the
    # error of leaves of at most 2048 elements folded by blocks of 8 to 128 positions.
    x = random_values(dtype, shape, seed=2)
    axes = tuple(range(x.ndim)) if dim is None else tuple(d % x.ndim for d in np.atleast_1d(dim))
    kept = [d for d in range(x.ndim) if d not in axes]
    lanes = np.transpose(x, kept + list(axes)).reshape([x.shape[d] for d in kept] + [-1])
    count = lanes.shape[-1]
    got, got_mean = qel.sum(x, dim).numpy(), qel.mean(x, dim).numpy()
    eps = float(np.finfo(x.real.dtype).eps)
    for part in (np.real, np.imag) if np.dtype(dtype).kind == "c" else (np.asarray,):
        values = part(lanes).astype(np.float64)
        exact = np.apply_along_axis(math.fsum, -1, values)
        bound = 300 * eps * np.sum(np.abs(values), axis=-1)
        assert np.all(np.abs(part(got) - exact) <= bound)
        assert np.all(np.abs(part(got_mean) - exact / count) <= bound / count + eps * np.abs(exact / count))


def test_f16_mean_divides_by_the_count_as_f32():
    ones = np.ones(2049, np.float16)
    assert qel.sum(ones).item() == 2048.0  # 2049 in f32, rounded once to f16: a tie, to even
    assert qel.sum(np.ones(2051, np.float16)).item() == 2052.0
    assert qel.mean(ones).item() == 1.0
    x = np.zeros(70000, np.float16)
    x[5] = 1
    mean = qel.mean(x).numpy()
    assert mean == np.float16(np.float32(1) / np.float32(70000)) and mean != 0


def test_the_texts_say_how_f16_sums_means_and_products_round():
    texts = {name: " ".join(getattr(qel, name).__doc__.split()) for name in ("sum", "mean", "product")}
    assert "f16 sums add in f32 and round once to f16" in texts["sum"]
    assert "an f16 mean divides its f32 sum in f32 and rounds once to f16" in texts["mean"]
    assert "f16 products round every step to f16" in texts["product"]
    assert qel.sum(np.array([60000, 60000, -60000, -60000], np.float16)).item() == 0.0
    assert qel.sum(np.array([60000, 60000], np.float16)).item() == np.inf
    assert qel.mean(np.full(1000, 100, np.float16)).item() == 100.0
    # 256 x 256 is past the range in an f16 step, whatever follows.
    assert qel.product(np.array([256, 256, 1 / 256], np.float16)).item() == np.inf


def test_complex_mean_divides_each_part():
    x = np.array([3e38, 0], np.complex64)
    mean = qel.mean(x).numpy()
    assert mean.real == np.float32(1.5e38) and mean.imag == 0
    y = np.array([complex(1, np.inf)], np.complex128)
    assert qel.mean(y).item() == complex(1, np.inf)


def test_signed_zeros():
    assert math.copysign(1, qel.sum(np.array([-0.0])).item()) == -1
    assert math.copysign(1, qel.sum(np.array([-0.0, 0.0])).item()) == 1
    z = qel.sum(np.array([complex(1.5, -0.0)])).item()
    assert z.real == 1.5 and math.copysign(1, z.imag) == 1
    p = qel.product(np.array([complex(2, np.inf)])).item()
    assert math.isnan(p.real) and p.imag == np.inf


# ----------------------------------------------------------------------------------------------------------
# Empty reductions


@pytest.mark.parametrize("dtype", ALL_DTYPES)
def test_empty_sums_and_products(dtype):
    x = np.zeros((3, 0), dtype)
    s = qel.sum(x, 1).numpy()
    assert s.shape == (3,)
    if np.dtype(dtype).kind == "f":
        assert np.all(np.signbit(s)) and np.all(s == 0)
    elif np.dtype(dtype).kind == "c":
        assert np.all(np.signbit(s.real)) and not np.any(np.signbit(s.imag)) and np.all(s == 0)
    else:
        assert np.all(s == 0)
    if dtype != np.bool_:
        p = qel.product(x, 1).numpy()
        assert np.all(p == 1) and not np.any(np.signbit(np.imag(p)))
    with pytest.raises(RuntimeError, match="^reduction on empty dimension not supported$"):
        qel.mean(x, 1)
    # A kept dim of length 0 is no error.
    assert qel.mean(x, 0).shape == (0,)
    assert qel.sum(x, ()).shape == (3, 0)


# ----------------------------------------------------------------------------------------------------------
# Inputs and the storage text


def test_inputs_of_every_kind():
    assert qel.sum(5).item() == 5 and qel.sum(5).dtype == np.int64
    assert qel.sum([1, 2, 3]).item() == 6
    assert qel.product(2.5).item() == 2.5
    c = qel.compact(np.arange(30000, dtype=np.int32).reshape(1000, 30))
    assert np.array_equal(qel.sum(c, 0).numpy(), np.arange(30000).reshape(1000, 30).sum(0))
    assert qel.sum(qel.sum(c, 1)).item() == sum(range(30000))
    # A transposed (Fortran-ordered) array and a non-contiguous view.
    f = np.asfortranarray(random_values(np.int16, (40, 50)))
    assert np.array_equal(qel.sum(f, 1).numpy(), f.astype(np.int64).sum(1))
    v = random_values(np.uint8, (60, 70))[::3, 5::2]
    assert np.array_equal(qel.product(v, 0).numpy(), np.prod(v.astype(np.uint64), 0, dtype=np.uint64))


def test_storage_text():
    x = np.zeros((2, 3))
    assert repr(qel.sum(x, 0)) == "Array(shape=(3,), dtype=f64, storage=Sum<Plain>)"
    assert repr(qel.mean(x, 0, keepdim=True)) == "Array(shape=(1, 3,), dtype=f64, storage=InsertDim<Mean<Plain>>)"
    assert repr(qel.product(x)) == "Array(shape=(), dtype=f64, storage=Product<Plain>)"
