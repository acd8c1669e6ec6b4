"""A float sum, mean or product folds in an order that belongs to the array and its reduced dims: the same data
gives the same bits at every read size, block shape and box (the pairwise tree spans the whole run, a tile boundary
only pauses it). f16 sums and means accumulate in f32 and round once: partials past f16's range stay finite, and
long f16 sums give the exactly rounded sum wherever f32 holds their partials."""
import math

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

# How the array is read, by layout: NumPy in place at several read sizes, compact arrays of several block shapes,
# views and joins. A layout's walk order and runs are its own (a Fortran-order array walks its first dim innermost),
# so each layout's reads are compared with its first.
READS = {
    "C": [
        ("default", lambda x: qel.asarray(x)),
        ("read_size 1", lambda x: qel.asarray(x, params={"read_size": 1})),
        ("read_size 64", lambda x: qel.asarray(x, params={"read_size": 64})),
        ("read_size 4096", lambda x: qel.asarray(x, params={"read_size": 4096})),
        ("blocks 7", lambda x: qel.compact(x, params={"block_shape": [min(7, n) for n in x.shape]})),
        ("blocks 64",
         lambda x: qel.compact(x, params={"block_shape": [min(64, n) for n in x.shape], "read_size": 4096})),
        ("blocks 1 x n", lambda x: qel.compact(x, params={"block_shape": [1] * (x.ndim - 1) + [x.shape[-1]]})),
        # Reads that cut several outer dims of a run.
        ("blocks 3", lambda x: qel.compact(x, params={"block_shape": [min(3, n) for n in x.shape], "read_size": 64})),
        ("strided view", lambda x: qel.asarray(np.repeat(x, 2, axis=-1)[..., ::2], params={"read_size": 64})),
    ],
    "Fortran": [
        ("fortran", lambda x: qel.asarray(np.asfortranarray(x))),
        ("fortran, read_size 64", lambda x: qel.asarray(np.asfortranarray(x), params={"read_size": 64})),
        ("fortran cast", lambda x: qel.asarray(np.asfortranarray(x), params={"read_size": 64}).cast(x.dtype)),
        ("concatenated Fortran halves",
         lambda x: qel.concatenate([qel.asarray(np.asfortranarray(h), params={"read_size": 64})
                                    for h in np.array_split(x, 2, axis=-1)], x.ndim - 1)),
    ],
    "permuted memory": [
        ("permuted memory", lambda x: qel.asarray(permuted_memory(x))),
        ("permuted memory, read_size 64", lambda x: qel.asarray(permuted_memory(x), params={"read_size": 64})),
    ],
    "permute_dims": [
        ("permute_dims of compact, blocks 7",
         lambda x: qel.permute_dims(qel.compact(reversed_dims(x), params={"block_shape": [min(7, n) for n in x.shape[::-1]]}),
                                    tuple(range(x.ndim))[::-1])),
        ("permute_dims of compact, blocks 1 x n",
         lambda x: qel.permute_dims(
             qel.compact(reversed_dims(x),
                         params={"block_shape": [1] * (x.ndim - 1) + [x.shape[0]], "read_size": 4096}),
             tuple(range(x.ndim))[::-1])),
    ],
    "sliced": [
        ("sliced", lambda x: qel.asarray(padded(x)[(slice(2, -3),) * x.ndim])),
        ("sliced, read_size 4096",
         lambda x: qel.asarray(padded(x)[(slice(2, -3),) * x.ndim], params={"read_size": 4096})),
    ],
    "qel.slice": [
        ("qel.slice", lambda x: qel.slice(qel.asarray(padded(x)), (slice(2, -3),) * x.ndim)),
        ("qel.slice, read_size 64",
         lambda x: qel.slice(qel.asarray(padded(x), params={"read_size": 64}), (slice(2, -3),) * x.ndim)),
    ],
}


def reversed_dims(x):
    return np.ascontiguousarray(x.transpose(tuple(range(x.ndim))[::-1]))


def permuted_memory(x):
    # A view of C memory laid out with the first two dims swapped.
    if x.ndim < 2:
        return x[::-1][::-1]
    perm = (1, 0) + tuple(range(2, x.ndim))
    return np.ascontiguousarray(x.transpose(perm)).transpose(perm)


def padded(x):
    out = np.zeros(tuple(n + 5 for n in x.shape), x.dtype)
    out[(slice(2, -3),) * x.ndim] = x
    return out


def values(name, dtype, shape):
    if dtype == np.complex64:
        return (values(name, np.float32, shape) + 1j * values(name, np.float32, shape)[::-1]).astype(dtype)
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
    for layout, reads in READS.items():
        want = None
        for label, read in reads:
            result = fn(read(x), dims)
            got = np.asarray(result.numpy())
            want = got if want is None else want
            where = f"{name} over {shape} dims {dims} {dtype}, {layout}: {label}"
            assert got.shape == want.shape
            assert np.array_equal(bits(got), bits(want)), where
            # Each output read alone: a box of one.
            alone = np.array([np.asarray(result[idx]) for idx in np.ndindex(*want.shape)], want.dtype)
            assert np.array_equal(bits(alone.reshape(want.shape)), bits(want)), f"{where}, alone"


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


# (shape, dims) of arrays whose rows lie one stride apart: rows of whole fold blocks and long rows (which a tile's
# stretch of a run folds across where they lie), short rows of a part of one (which it copies), one output and
# several.
ROW_GEOMETRIES = [
    ((40, 1024), None),
    ((9, 768), None),
    ((5, 6, 512), None),
    ((30, 384), None),
    ((7, 2100), None),
    ((3, 4, 3000), None),
    ((6, 4, 1024), (1, 2)),
    ((12, 2048), 1),
    # Rows shorter than 2048 that do not start on whole fold blocks, folded where they lie from 4 KiB.
    ((11, 700), None),
    ((9, 1008), None),
    ((7, 1500), None),
]


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64, np.complex64])
@pytest.mark.parametrize("shape,dims", ROW_GEOMETRIES)
@pytest.mark.parametrize("name,fn", FOLDS)
def test_rows_one_stride_apart_fold_as_the_contiguous_array(name, fn, shape, dims, dtype):
    x = values(name, dtype, shape)
    memory = np.zeros(shape[:-1] + (shape[-1] + 37,), dtype)
    memory[..., 5:5 + shape[-1]] = x
    rows = memory[..., 5:5 + shape[-1]]
    want = bits(np.asarray(fn(qel.asarray(np.ascontiguousarray(np.roll(x, 3, 0))), dims).numpy()))
    for rs in (64, 4096, 1 << 14, 1 << 16, 1 << 20, None):
        kw = {} if rs is None else {"params": {"read_size": rs}}
        for label, view in (("rolled", qel.roll(qel.asarray(rows, **kw), 3, 0)),
                            ("rolled compact", qel.roll(qel.compact(rows, **kw), 3, 0))):
            got = bits(np.asarray(fn(view, dims).numpy()))
            assert np.array_equal(got, want), f"{name} over {shape} dims {dims} {dtype}, {label} at read_size {rs}"


# A slice's rows of 2 KiB or more, shorter than 4 KiB, that keep one vector alignment from row to row (as far apart as
# they are long modulo 64 bytes) fold where they lie, without a copy: the same bits as the contiguous array.
@pytest.mark.parametrize("dtype,width", [(np.float32, 528), (np.float32, 1008), (np.float64, 264), (np.float64, 500),
                                         (np.complex64, 300)])
@pytest.mark.parametrize("name,fn", FOLDS)
def test_aligned_rows_of_a_slice_fold_as_the_contiguous_array(name, fn, dtype, width):
    x = values(name, dtype, (40, width))
    memory = np.zeros((40, width + 64 // np.dtype(dtype).itemsize), dtype)
    memory[:, :width] = x
    want = bits(np.asarray(fn(qel.asarray(x), None).numpy()))
    for rs in (64, 4096, 1 << 14, None):
        kw = {} if rs is None else {"params": {"read_size": rs}}
        got = bits(np.asarray(fn(qel.slice(qel.asarray(memory, **kw), (slice(None), slice(0, width))), None).numpy()))
        assert np.array_equal(got, want), f"{name} over rows of {width} {dtype} at read_size {rs}"


READ_SIZES = [1, 64, 4096, 4 << 20, None]


def at_read_sizes(make):
    out = []
    for rs in READ_SIZES:
        kw = {} if rs is None else {"params": {"read_size": rs}}
        out.append(make(kw))
    return out


@pytest.mark.parametrize("name,fn", FOLDS)
@pytest.mark.parametrize("view", ["broadcast", "permute_dims", "sliced", "fortran"])
@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
def test_a_fold_to_one_element_of_a_view_gives_one_value_at_every_read_size(name, fn, view, dtype):
    a = values(name, dtype, (403, 7))
    if name == "sum" and dtype == np.float16:
        a = a * 40  # partial sums of either sign beyond f16's range
    views = {
        "broadcast": lambda kw: qel.broadcast(qel.asarray(a, **kw)[:, 0:1], (403, 7)),
        "permute_dims": lambda kw: qel.permute_dims(qel.asarray(a, **kw), (1, 0)),
        "sliced": lambda kw: qel.asarray(a, **kw)[3:-5, 1:-2],
        "fortran": lambda kw: qel.asarray(np.asfortranarray(a), **kw),
    }
    got = [bits(np.asarray(fn(v).numpy())).item() for v in at_read_sizes(views[view])]
    assert len(set(got)) == 1, f"{name} of a {view} view of {dtype}: {got}"


def test_layouts_and_strides_of_numpy_memory_give_one_value_at_every_read_size():
    rng = np.random.default_rng(47)
    for case in range(60):
        ndim = int(rng.integers(1, 4))
        shape = tuple(int(n) for n in rng.integers(1, 40, ndim))
        dims = tuple(d for d in range(ndim) if rng.random() < 0.6) or None
        dtype = [np.float16, np.float32, np.float64][case % 3]
        x = (rng.standard_normal(tuple(2 * n for n in shape)) * 3).astype(dtype)
        layout = case % 4
        if layout == 1:
            x = np.asfortranarray(x)
        elif layout == 2:
            perm = tuple(rng.permutation(ndim))
            x = np.ascontiguousarray(x.transpose(perm)).transpose(np.argsort(perm))
        x = x[tuple(slice(None, None, 2) if layout == 3 else slice(0, n) for n in shape)]
        got = {rs: np.asarray(qel.sum(qel.asarray(x, **({} if rs is None else {"params": {"read_size": rs}})), dims)
                              .numpy()) for rs in READ_SIZES}
        want = got[None]
        for rs, g in got.items():
            assert np.array_equal(bits(g), bits(want)), f"case {case}: {shape} {dims} {dtype} layout {layout} at {rs}"


def every_read(x):
    """(label, qel array) of x through every read of READS."""
    for layout, reads in READS.items():
        for label, read in reads:
            yield f"{layout}: {label}", read(x)


def f16_mean_of_exact(total, n):
    """The f16 mean of a sum that f32 holds exactly: divided by the count in f32, rounded once."""
    return np.float16(np.float32(total) / np.float32(n))


# f16 runs whose partials pass 65504 (of either sign) where the sum or the mean is in range, and sums out of range.
# Every f32 partial of these is exact, so every order gives the exactly rounded sum.
PAST_THE_RANGE = {
    "1000 x 100": [100] * 1000,
    "4 x 30000, 4 x -40000": [30000] * 4 + [-40000] * 4,
    "4 x -30000, 4 x 40000": [-30000] * 4 + [40000] * 4,
    "2 x 60000, 2 x -60000": [60000, 60000, -60000, -60000],
    "2 x -60000, 2 x 60000, 8": [-60000, -60000, 60000, 60000, 8],
    "2 x -40000": [-40000, -40000],
    "65504, 16": [65504, 16],
}


@pytest.mark.parametrize("case", PAST_THE_RANGE)
def test_f16_sums_and_means_past_the_range_in_their_partials(case):
    x = np.array(PAST_THE_RANGE[case], np.float16)
    n = len(x)
    total = math.fsum(x.astype(np.float64))
    with np.errstate(over="ignore"):
        want_sum = np.float16(total)  # an infinity of the sum's sign where it is out of range
    want_mean = f16_mean_of_exact(total, n)
    assert np.isfinite(want_mean) and want_mean == np.mean(x)
    assert case != "4 x 30000, 4 x -40000" or want_sum == -40000
    assert case != "1000 x 100" or (want_mean == 100 and want_sum == np.inf)
    assert case != "2 x -40000" or want_sum == -np.inf
    # A run alone, the rows of a leading dim (in order), several runs, the whole array: at every read.
    shapes = [(x, None, ()), (np.repeat(x[:, None], 3, axis=1), 0, (3,)), (np.repeat(x[None, :], 3, axis=0), 1, (3,)),
              (np.repeat(x[:, None], 3, axis=1), None, ())]
    for data, dim, out_shape in shapes:
        count = data.size // max(math.prod(out_shape), 1)
        with np.errstate(over="ignore"):
            whole_sum = np.float16(total * (count // n))
        whole_mean = f16_mean_of_exact(total * (count // n), count)
        for label, a in every_read(data):
            where = f"{case}, shape {data.shape}, dim {dim}, {label}"
            got_sum, got_mean = qel.sum(a, dim).numpy(), qel.mean(a, dim).numpy()
            assert got_sum.shape == got_mean.shape == out_shape, where
            np.testing.assert_array_equal(bits(got_sum), bits(np.full(out_shape, whole_sum)), err_msg=where)
            np.testing.assert_array_equal(bits(got_mean), bits(np.full(out_shape, whole_mean)), err_msg=where)


@pytest.mark.parametrize("rs", READ_SIZES)
def test_f16_sums_of_views_past_the_range_at_every_read_size(rs):
    kw = {} if rs is None else {"params": {"read_size": rs}}
    x = (np.random.default_rng(1).standard_normal((4093, 1)) * 300 + 3.45).astype(np.float16)
    exact = math.fsum(x.astype(np.float64).ravel()) * 5
    got = qel.sum(qel.broadcast(qel.asarray(x, **kw), (4093, 5))).item()
    assert got == np.float16(exact) == 26912
    # A table whose columns' sums pass 65504 in a third of the columns; their means are in range. Every f32 partial
    # is exact (a column's values are multiples of 2**-10 of its scale, below 8 times it).
    rng = np.random.default_rng(2)
    scales = 2.0 ** np.arange(-1, 11)
    h = (rng.uniform(1, 8, (203, 12)) * scales).astype(np.float16)
    sums = np.array([math.fsum(c) for c in h.T.astype(np.float64)])
    assert (sums > 65504).sum() == 4
    mean = qel.compact(h, **kw).mean(dim=0).numpy()
    np.testing.assert_array_equal(bits(mean), bits(np.mean(h, axis=0)))
    np.testing.assert_array_equal(bits(mean), bits(np.array([f16_mean_of_exact(s, 203) for s in sums])))
    with np.errstate(over="ignore"):
        want_sums = sums.astype(np.float16)
    np.testing.assert_array_equal(bits(qel.compact(h, **kw).sum(dim=0).numpy()), bits(want_sums))


def exact_runs():
    """(label, f16 run) of long runs whose f32 partials are all exact: multiples of 1/8 below 16 in magnitude,
    2**20 of them (their magnitudes sum below 2**21), in random order, rising then falling (partials up to about
    2**19 of either sign) and falling then rising."""
    rng = np.random.default_rng(3)
    x = (rng.integers(-15, 16, 1 << 20) / 8).astype(np.float16)
    yield "random", x
    yield "rising, then falling", np.ascontiguousarray(np.sort(x)[::-1])
    yield "falling, then rising", np.sort(x)


@pytest.mark.parametrize("params", [None, {"read_size": 1}, {"read_size": 64}, {"read_size": 4096}])
def test_long_f16_runs_give_the_exactly_rounded_sum(params):
    kw = {} if params is None else {"params": params}
    for label, x in exact_runs():
        total = math.fsum(x.astype(np.float64))
        want_sum, want_mean = np.float16(total), f16_mean_of_exact(total, x.size)
        assert abs(total) < 65504, label
        square = x.reshape(1024, 1024)
        reads = [("run", qel.asarray(x, **kw), None), ("compact", qel.compact(x, **kw), None),
                 ("square, both dims", qel.asarray(square, **kw), None),
                 ("columns, rows in order", qel.asarray(np.repeat(x[:, None], 2, axis=1), **kw), 0),
                 ("compact square, both dims", qel.compact(square, params={"block_shape": [48, 40]}), (0, 1))]
        for where, a, dim in reads:
            assert (bits(qel.sum(a, dim).numpy()) == bits(want_sum)).all(), f"{label}, {where}"
            assert (bits(qel.mean(a, dim).numpy()) == bits(want_mean)).all(), f"{label}, {where}"
    # Any f16 values (of one sign): the f32 sum lies within f32's error of the exact sum (a partial passes through
    # about 200 additions at most, at any fold block), which rounds to f16 as every value within it does.
    y = np.random.default_rng(4).uniform(0, 0.06, 10**6).astype(np.float16)
    exact = math.fsum(y.astype(np.float64))
    bound = 256 * 2.0**-24 * exact
    assert np.float16(exact - bound) == np.float16(exact + bound)
    assert qel.sum(qel.asarray(y, **kw)).numpy() == np.float16(exact)


# Rows whose elements lie in column blocks: the tiles hold one position of many rows, each row's fold paused between
# columns. Rows shorter than a fold block, one leaf and a tail, and rows the pairwise tree splits.
@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64, np.complex64])
@pytest.mark.parametrize("cols", [5, 200, 4500])
@pytest.mark.parametrize("name,fn", FOLDS)
def test_rows_across_column_blocks_fold_as_the_contiguous_array(name, fn, cols, dtype):
    rows = 40 if cols > 1000 else 300
    x = values(name, dtype, (rows, cols))
    want = bits(np.asarray(fn(qel.asarray(x), 1).numpy()))
    for block in ([rows, 1], [min(rows, 64), 1], [7, 3]):
        for rs in (None, 64, 4096):
            params = {"block_shape": block, **({"read_size": rs} if rs else {})}
            c = qel.compact(x, params=params)
            for label, arr in (("x", c), ("x * 1", c * np.ones((), dtype)), ("flip", qel.flip(qel.flip(c, 0), 0))):
                got = np.asarray(fn(arr, 1).numpy())
                assert np.array_equal(bits(got), want), f"{name} {dtype} {cols} cols, blocks {block}, {rs}: {label}"
