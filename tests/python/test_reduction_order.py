"""A float sum, mean or product folds in an order that belongs to the array and its reduced dims: the same data
gives the same bits at every read size and block shape (the pairwise tree spans the whole run, a tile boundary
only pauses it), and long f16 sums stay within a pairwise sum's error of the exact value."""
import numpy as np
import pytest

import qel

FOLDS = [("sum", qel.sum), ("mean", qel.mean), ("product", qel.product)]

# (shape, dims): the innermost run alone (one long row, several rows), several dims, all of them, and a leading
# dim (rows in order).
GEOMETRIES = [
    ((5000,), None),
    ((7, 3001), 1),
    ((6, 5, 433), (1, 2)),
    ((6, 5, 433), None),
    ((33, 129), 0),
    ((4, 9, 70), (0, 2)),
]

# How the array is read: NumPy in place at several read sizes, and compact arrays of several block shapes.
READS = [
    ("default", lambda x: qel.asarray(x)),
    ("read_size 1", lambda x: qel.asarray(x, params={"read_size": 1})),
    ("read_size 64", lambda x: qel.asarray(x, params={"read_size": 64})),
    ("read_size 4096", lambda x: qel.asarray(x, params={"read_size": 4096})),
    ("blocks 7", lambda x: qel.compact(x, params={"block_shape": [min(7, n) for n in x.shape]})),
    ("blocks 64", lambda x: qel.compact(x, params={"block_shape": [min(64, n) for n in x.shape], "read_size": 4096})),
    ("blocks 1 x n", lambda x: qel.compact(x, params={"block_shape": [1] * (x.ndim - 1) + [x.shape[-1]]})),
    ("strided view", lambda x: qel.asarray(np.repeat(x, 2, axis=-1)[..., ::2], params={"read_size": 64})),
]


def values(name, dtype, shape):
    rng = np.random.default_rng(sum(shape))
    if name == "product":
        return (1 + rng.standard_normal(shape) / 256).astype(dtype)
    return (rng.standard_normal(shape) * 3 + 1).astype(dtype)


def bits(a):
    a = np.ascontiguousarray(a)
    return a.view(f"u{a.dtype.itemsize}")


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64, np.complex64])
@pytest.mark.parametrize("shape,dims", GEOMETRIES)
@pytest.mark.parametrize("name,fn", FOLDS)
def test_a_fold_gives_the_same_bits_at_every_read_size_and_block_shape(name, fn, shape, dims, dtype):
    x = values(name, dtype, shape)
    if dtype == np.complex64:
        x = (x + 1j * values(name, np.float32, shape)[::-1]).astype(dtype)
    results = {label: np.asarray(fn(read(x), dims).numpy()) for label, read in READS}
    want = results["default"]
    for label, got in results.items():
        assert got.shape == want.shape
        assert np.array_equal(bits(got), bits(want)), f"{name} over {shape} dims {dims} {dtype}: {label}"


@pytest.mark.parametrize(
    "n,value,params",
    [
        (1 << 20, 0.01, None),
        (1 << 20, 0.01, {"read_size": 64}),
        (1 << 20, 0.01, {"read_size": 4096}),
        (1 << 20, 0.01, {"read_size": 1}),
        (1 << 24, 0.001, None),
    ],
)
def test_a_long_f16_sum_is_within_a_pairwise_sums_error(n, value, params):
    x = np.full(n, value, np.float16)
    exact = float(np.float16(value)) * n
    kw = {} if params is None else {"params": params}
    got = float(qel.sum(qel.asarray(x, **kw)).numpy())
    assert abs(got - exact) <= 1e-3 * exact
    assert abs(float(qel.mean(qel.asarray(x, **kw)).numpy()) - exact / n) <= 1e-3 * exact / n


def test_a_product_of_values_near_one_keeps_its_bits_at_every_read_size():
    y = (1 + np.random.default_rng(0).standard_normal(4096) * 0.01).astype(np.float16)
    got = {rs: qel.product(qel.asarray(y, params={"read_size": rs})).numpy() for rs in (1, 64, 4096, 1 << 20)}
    assert len({bits(np.asarray(v)).item() for v in got.values()}) == 1


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64, np.complex64])
@pytest.mark.parametrize("shape,dims", GEOMETRIES)
@pytest.mark.parametrize("name", ["var", "std"])
def test_a_variance_folds_a_strided_view_as_the_contiguous_array(name, shape, dims, dtype):
    # The variance does not pause between tiles, so its f64 bits follow the tiles; at one read size a strided view
    # folds each run where it lies in the blocks of the contiguous one, read in place or through a roll.
    x = values(name, dtype, shape)
    spread = np.repeat(x, 2, axis=-1)[..., ::2]
    fn = getattr(qel, name)
    for params in ({"read_size": 64}, {"read_size": 4096}, None):
        kw = {} if params is None else {"params": params}
        want = np.asarray(fn(qel.asarray(x, **kw), dims).numpy())
        got = np.asarray(fn(qel.asarray(spread, **kw), dims).numpy())
        assert np.array_equal(bits(got), bits(want)), f"{name} over {shape} dims {dims} {dtype}: {params}"
        rolled = np.asarray(fn(qel.roll(qel.asarray(spread, **kw), 3, 0), dims).numpy())
        want_rolled = np.asarray(fn(qel.roll(qel.asarray(x, **kw), 3, 0), dims).numpy())
        assert np.array_equal(bits(rolled), bits(want_rolled)), f"rolled {name} over {shape} dims {dims} {dtype}"
