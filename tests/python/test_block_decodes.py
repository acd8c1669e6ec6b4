"""A read decodes each block it needs once, whatever the block shape, the read size and the kernel: tall and narrow
blocks cut into many regions or tiles, read out, read in part, flattened and reduced, through views and expressions,
broadcasts included."""
import ctypes

import numpy as np
import pytest

import qel

_decoded = ctypes.CDLL(qel.__file__).qel_blocks_decoded_on_this_thread
_decoded.restype = ctypes.c_uint64
_decoded.argtypes = []


def decodes(read):
    """The value of `read()` and the blocks it decoded."""
    before = _decoded()
    value = read()
    return value, _decoded() - before


def blocks_under(shape, block, box):
    n = 1
    for extent, b, r in zip(shape, block, box):
        start, stop, _ = r.indices(extent)
        n *= (stop - 1) // b - start // b + 1
    return n


def compacted(x, block, read_size=None):
    params = {"block_shape": list(block)}
    if read_size is not None:
        params["read_size"] = read_size
    return qel.compact(qel.asarray(x), params=params)


ROWS = 3001
# (block shape, read size): columns stored apart, tall blocks a read size cuts into many pieces, and square ones.
LAYOUTS = [((ROWS, 1), 64), ((ROWS, 1), None), ((700, 3), 64), ((512, 2), 4096), ((64, 2), 64)]


@pytest.fixture(scope="module")
def table():
    return np.random.default_rng(5).standard_normal((ROWS, 4)).astype(np.float32)


@pytest.mark.parametrize("block, read_size", LAYOUTS)
@pytest.mark.parametrize("kernel", ["sum", "product", "mean", "max", "var", "any", "argmax"])
@pytest.mark.parametrize("dim", [None, 0, 1])
def test_reductions_decode_each_block_once(table, block, read_size, kernel, dim):
    if kernel == "argmax" and dim is None:
        pytest.skip("argmax takes a dim of a 2-d array (flattened views below)")
    c = compacted(table, block, read_size)
    reduce = getattr(qel, kernel)
    value, count = decodes(lambda: np.asarray(reduce(c) if dim is None else reduce(c, dim)))
    assert count == blocks_under(table.shape, block, (slice(None), slice(None)))
    # The same value as read from memory, where the result does not depend on the tiles.
    if kernel in ("max", "any", "argmax"):
        source = qel.asarray(table)
        np.testing.assert_array_equal(value, np.asarray(reduce(source) if dim is None else reduce(source, dim)))


@pytest.mark.parametrize("block, read_size", LAYOUTS)
@pytest.mark.parametrize(
    "box",
    [(slice(None), slice(None)), (slice(5, 2900), slice(1, 3)), (slice(None), slice(0, 1)),
     (slice(1000, 1001), slice(None))],
    ids=["whole", "inner", "one column", "one row"],
)
def test_read_outs_decode_each_block_once(table, block, read_size, box):
    c = compacted(table, block, read_size)
    got, count = decodes(lambda: c[box])
    np.testing.assert_array_equal(got, table[box])
    assert count == blocks_under(table.shape, block, box)


@pytest.mark.parametrize("dtype", ["bool", "int8", "int16", "float32", "float64", "complex128"])
@pytest.mark.parametrize(
    "box",
    [(slice(None), slice(None)), (slice(1000, 2999), slice(None)), (slice(7, 3000), slice(3, 37)),
     (slice(3000, 3001), slice(None))],
    ids=["whole", "rows", "window", "last row"],
)
def test_column_blocks_read_out_in_rows(dtype, box):
    """Columns stored apart are read out into rows a few columns at a time, whole blocks and the pieces of a band of
    rows alike, at every element size: each element where it belongs, each block decoded once."""
    rng = np.random.default_rng(9)
    table = (rng.standard_normal((ROWS, 40)) * 50).astype(dtype)
    if dtype == "complex128":
        table = table + 1j * rng.standard_normal(table.shape)
    c = compacted(table, (ROWS, 1))
    got, count = decodes(lambda: c[box])
    np.testing.assert_array_equal(got, table[box])
    assert count == blocks_under(table.shape, (ROWS, 1), box)
    got, count = decodes(lambda: qel.flatten(c[box]).numpy())
    np.testing.assert_array_equal(got, table[box].reshape(-1))


@pytest.mark.parametrize("block", [(256, 3), (ROWS, 1), (1, 4)])
@pytest.mark.parametrize("read_size", [64, 4096, None])
def test_flattened_views_decode_each_block_once(table, block, read_size):
    c = compacted(table, block, read_size)
    n_blocks = blocks_under(table.shape, block, (slice(None), slice(None)))
    got, count = decodes(lambda: qel.flatten(c).numpy())
    np.testing.assert_array_equal(got, table.reshape(-1))
    assert count == n_blocks
    got, count = decodes(lambda: qel.argmax(qel.flatten(c)).item())
    assert got == int(np.argmax(table))
    assert count == n_blocks


def test_blocks_past_the_read_bound_decode_once():
    """Blocks of 36 MB, past what one read of a reduction holds and what a read keeps decoded: each decoded once by a
    read-out, a column and a reduction over dim 0; a reduction over every dim, whose one order takes every column of a
    band of rows, decodes each block once per band of the read bound, with the value it has in memory."""
    rows = 9_000_000
    x = np.ones((rows, 2), np.float32)
    x[::7, 1] = 2
    c = compacted(x, (rows, 1))
    got, count = decodes(c.numpy)
    assert count == 2 and got[7, 1] == 2 and got[8, 1] == 1
    del got
    got, count = decodes(lambda: c[:, 1])
    assert count == 1 and got.sum(dtype=np.float64) == rows + (rows + 6) // 7
    # Flattened, each region takes a piece of both blocks: the reshape is read as one, not region by region.
    got, count = decodes(lambda: qel.flatten(c).numpy())
    assert count == 2 and got[15] == 2 and got[17] == 1
    del got
    bands = -(-x.nbytes // (32 << 20))
    source = qel.asarray(x)
    for kernel in (qel.sum, qel.max):
        for args, most in (((), 2 * bands), ((0,), 2)):
            got, count = decodes(lambda: np.asarray(kernel(c, *args)))
            assert count <= most, (kernel, args, count)
            np.testing.assert_array_equal(got, np.asarray(kernel(source, *args)))


@pytest.mark.parametrize("kernel", ["sum", "max"])
def test_rows_of_column_blocks_past_the_budget_decode_each_block_once(kernel):
    """A sum or a maximum along the rows of 4 columns of 32 MB blocks, together past what a read keeps decoded: the
    read's bound is that of the storage itself (the typed view the kernel reads through holds nothing of its own), so
    its reads hold whole columns and each block is decoded once."""
    rows = 4_000_000
    c = qel.compact(qel.broadcast(qel.asarray(np.full((1, 1), 2.0)), (rows, 4)), params={"block_shape": [rows, 1]})
    got, count = decodes(lambda: getattr(qel, kernel)(c, 1).numpy())
    assert count == 4
    assert got.shape == (rows,) and (got == (8.0 if kernel == "sum" else 2.0)).all()


@pytest.fixture(scope="module")
def tall_columns():
    """A table stored column by column whose blocks together pass what a read keeps decoded (4 x 12 MB)."""
    x = np.random.default_rng(8).standard_normal((3_000_000, 4)).astype(np.float32)
    return x, {read_size: compacted(x, (x.shape[0], 1), read_size) for read_size in (64, 4096, None)}


@pytest.mark.parametrize("read_size", [64, 4096, None])
@pytest.mark.parametrize("stat", [
    lambda q, c: (c > 0).sum(dim=0),
    lambda q, c: (c > 3).any(dim=0),
    lambda q, c: q.argmax(c * 2, 0),
    lambda q, c: q.max(c * 2, 0),
], ids=["count", "any", "argmax", "max"])
def test_statistics_of_an_expression_read_a_column_store_a_column_at_a_time(tall_columns, read_size, stat):
    """A comparison, an arg or an extremum over dim 0 of an expression over a table stored column by column reads the
    table a column at a time: each block is decoded once, where bands of rows across all the columns would decode every
    block once per band. The values are those of the same expression in memory."""
    x, by_read_size = tall_columns
    got, count = decodes(lambda: stat(qel, by_read_size[read_size]).numpy())
    assert count == 4
    np.testing.assert_array_equal(got, stat(qel, qel.asarray(x)).numpy())


@pytest.mark.parametrize("read_size", [64, 4096, None])
@pytest.mark.parametrize("expr", [
    lambda c: c + 1.0,
    lambda c: 2.5 * c,
    lambda c: abs(c) > 1,
], ids=["add", "scale", "compare"])
def test_scalar_operands_keep_the_column_blocks_of_a_column_store(tall_columns, read_size, expr):
    """A scalar operand has no blocks of its own: an expression of it with a table stored column by column is read out
    a column at a time, each block decoded once, where regions of rows across every column would decode every block
    again for each region. The values are those of the same expression in memory."""
    x, by_read_size = tall_columns
    got, count = decodes(lambda: expr(by_read_size[read_size]).numpy())
    assert count == 4
    np.testing.assert_array_equal(got, expr(qel.asarray(x)).numpy())


def test_a_count_along_the_rows_of_a_column_store_over_a_scalar_decodes_each_block_once(tall_columns):
    x, by_read_size = tall_columns
    got, count = decodes(lambda: (by_read_size[None] > 0).sum(dim=1).numpy())
    assert count == 4
    np.testing.assert_array_equal(got, (x > 0).sum(axis=1))


@pytest.mark.parametrize("read_size", [64, 4096, None])
@pytest.mark.parametrize("stat, uses", [
    (lambda q, c: q.sum(c * 2.0, 1), 1),
    (lambda q, c: q.sum(c * 2.0), 1),
    (lambda q, c: q.max(abs(c - 1.0), 1), 1),
    (lambda q, c: q.var(c * 2.0, 1), 1),
    (lambda q, c: q.sum(c - c.mean(dim=0, keepdim=True), 1), 2),
    (lambda q, c: q.sum(c), 1),
    (lambda q, c: q.max(c * 2.0 + 1.0), 1),
    (lambda q, c: q.sum(c > 1.0), 1),
    (lambda q, c: q.var(c.cast(np.float64), 1), 1),
], ids=["sum-rows", "sum", "max-rows", "var-rows", "centred-rows", "sum-stored", "max-affine", "count", "var-cast-rows"])
def test_reductions_over_a_column_store_keep_one_block_row_decoded(tall_columns, read_size, stat, uses):
    """A reduction along the rows, or over every dim, of a table stored column by column (or of an expression over
    it) whose block row (a block of every column, 48 MB) passes the least budget of decoded blocks keeps that block
    row decoded while its pieces walk down the rows: each block is decoded once per use, at every read size, where
    pieces of the read size that came back to it decoded it again. The values are those of the same reduction in
    memory."""
    x, by_read_size = tall_columns
    got, count = decodes(lambda: stat(qel, by_read_size[read_size]).numpy())
    assert count == 4 * uses
    np.testing.assert_array_equal(got, stat(qel, qel.asarray(x)).numpy())


@pytest.mark.parametrize("read_size", [64, 4096, None])
@pytest.mark.parametrize("read", [
    lambda q, c: q.sum(q.reshape(c, (1_500_000, 8)), 0),
    lambda q, c: q.max(q.reshape(c * 2.0, (1_500_000, 8)), 1),
    lambda q, c: q.var(q.reshape(c, (750_000, 2, 8))),
    lambda q, c: q.reshape(c + 1.0, (750_000, 16)),
], ids=["sum", "max-rows", "var", "read-out"])
def test_reshapes_of_a_column_store_keep_one_block_row_decoded(tall_columns, read_size, read):
    """A reshape takes its input's elements in row-major order, each of its reads a piece of every column's block: the
    read keeps the input's block row (48 MB, past the least budget) decoded, so each block is decoded once at every read
    size, where pieces that came back to the row decoded its blocks again, thousands of times. The values are those of
    the same reads in memory."""
    x, by_read_size = tall_columns
    got, count = decodes(lambda: read(qel, by_read_size[read_size]).numpy())
    assert count == 4
    np.testing.assert_array_equal(got, read(qel, qel.asarray(x)).numpy())


@pytest.mark.parametrize("kernel", ["sum", "max", "argmax", "var"])
def test_reductions_along_the_rows_of_blocks_each_past_the_bound_decode_once(kernel):
    """Two column blocks of 36 MB, each past a read's bound, reduced along the rows at a small read size: the block row
    (72 MB) stays decoded while the pieces walk down it, so each block is decoded once, where tiles of the read size
    decoded both blocks again for every 1,024 rows."""
    x = np.random.default_rng(9).standard_normal((9_000_000, 2)).astype(np.float32)
    c = compacted(x, (x.shape[0], 1), 4096)
    reduce = getattr(qel, kernel)
    got, count = decodes(lambda: reduce(c, 1).numpy())
    assert count == 2
    np.testing.assert_array_equal(got, reduce(qel.asarray(x), 1).numpy())


@pytest.mark.parametrize("kernel", ["sum", "mean", "max"])
@pytest.mark.parametrize("read_size", [4096, None])
def test_repeats_of_a_broadcast_decode_each_block_once(kernel, read_size):
    """A float sum or mean, or a comparison, over every dim of a compact array broadcast along a new outer dim reads
    the stretches of every repeat together: each block of the array decoded once, not once per repeat, with the
    value of the same reduction of the repeats in memory."""
    x = np.cumsum(np.random.default_rng(6).standard_normal((1000, 700)), axis=1).astype(np.float32)
    c = compacted(x, (64, 64), read_size)
    b = qel.broadcast(qel.unsqueeze(c, 0), (3, 1000, 700))
    reduce = getattr(qel, kernel)
    got, count = decodes(lambda: reduce(b).item())
    assert count == blocks_under(x.shape, (64, 64), (slice(None), slice(None)))
    assert got == reduce(qel.asarray(np.broadcast_to(x, (3, 1000, 700)).copy())).item()


@pytest.mark.parametrize("read_size", [1, 8, 64])
def test_repeats_of_a_broadcast_read_in_small_pieces(read_size):
    """A broadcast along a new dim read out, or reduced, in pieces smaller than a block decodes each block once for
    all its repeats, and so does a view of it; an element-wise expression over it decodes the blocks at most once per
    repeat. The values are the repeats'."""
    x = np.random.default_rng(8).standard_normal((1000, 70)).astype(np.float32)
    c = compacted(x, (64, 8), read_size)
    b = qel.broadcast(qel.unsqueeze(c, 0), (3, 1000, 70))
    repeated = np.broadcast_to(x, (3, 1000, 70))
    blocks = blocks_under(x.shape, (64, 8), (slice(None), slice(None)))
    got, count = decodes(b.numpy)
    np.testing.assert_array_equal(got, repeated)
    assert count == blocks
    got, count = decodes(lambda: b[:, 100:300])
    np.testing.assert_array_equal(got, repeated[:, 100:300])
    assert count == blocks_under(x.shape, (64, 8), (slice(100, 300), slice(None)))
    for reduce in (qel.var, qel.product, lambda a: qel.sum(a, 0), lambda a: qel.max(a, 1)):
        _, count = decodes(lambda: np.asarray(reduce(b)))
        assert count == blocks
    np.testing.assert_array_equal(np.asarray(qel.max(b, 1)), repeated.max(axis=1))
    got, count = decodes(lambda: (b + 1).numpy())
    np.testing.assert_array_equal(got, repeated + np.float32(1))
    assert count == blocks
    # Views that move positions, and reductions that stop early or read through a cast, take each block once too.
    views = {
        "flip": (lambda: qel.flip(b).numpy(), repeated[::-1, ::-1, ::-1]),
        "permute": (lambda: qel.permute_dims(b, (2, 0, 1)).numpy(), repeated.transpose(2, 0, 1)),
        "roll": (lambda: qel.roll(b, 7, 1).numpy(), np.roll(repeated, 7, 1)),
        "flip of an expression": (lambda: qel.flip(b * 2).numpy(), (repeated * np.float32(2))[::-1, ::-1, ::-1]),
        "any": (lambda: qel.any(b).item(), bool(repeated.any())),
        "all": (lambda: qel.all(b).item(), bool(repeated.all())),
    }
    for name, (read, expected) in views.items():
        got, count = decodes(read)
        np.testing.assert_array_equal(got, expected, err_msg=name)
        assert count == blocks, name


@pytest.mark.parametrize("block, read_size", [((5, 2), 1), ((64, 3), 64), ((1, 5), 16), ((601, 5), 100)])
def test_an_array_less_its_statistic_decodes_each_block_once_per_use(block, read_size):
    """`c - c.mean(dim=0)` read out in pieces at small read sizes uses each block twice (once for the statistic, once
    for the difference), and decodes it twice, whatever the blocks."""
    x = np.random.default_rng(10).standard_normal((601, 5))
    c = compacted(x, block, read_size)
    got, count = decodes(lambda: (c - c.mean(dim=0)).numpy())
    np.testing.assert_allclose(got, x - x.mean(axis=0), rtol=1e-12, atol=1e-15)
    assert count == 2 * blocks_under(x.shape, block, (slice(None), slice(None)))


def test_a_window_of_a_broadcast_decodes_only_its_blocks():
    """A window of a row broadcast down the rows, read through views and at a read size of a few elements, decodes
    each block under it once."""
    z = np.random.default_rng(11).standard_normal((1, 500)).astype(np.float32)
    b = qel.broadcast(compacted(z, (1, 50), 16), (400, 500))
    for read, expected, n_blocks in (
        (lambda: qel.flip(b).numpy(), np.broadcast_to(z, (400, 500))[::-1, ::-1], 10),
        (lambda: qel.slice(b, (slice(133, 266), slice(166, 333))).numpy(), np.broadcast_to(z, (133, 500))[:, 166:333],
         4),
    ):
        got, count = decodes(read)
        np.testing.assert_array_equal(got, expected)
        assert count == n_blocks


@pytest.fixture(scope="module")
def long_columns():
    x = np.random.default_rng(12).standard_normal((100_000, 16))
    return x, {read_size: compacted(x, (100_000, 1), read_size) for read_size in (4096, 256)}


@pytest.mark.parametrize("read_size", [4096, 256])
@pytest.mark.parametrize("dims", [0, (0, 1)])
def test_a_window_of_a_flip_decodes_each_column_block_once(long_columns, read_size, dims):
    """A 2,000-row window of a flipped column store (one block of 100,000 rows a column) decodes each of its 16 blocks
    once, read out or reduced: the flip declares the window's rows to the table where they lie in it (counted from
    the other end), so each block keeps its part of the window until the last piece; declared unflipped, every piece
    outside the declared rows decodes its block again (64 decodes at read size 4096, 1,008 at 256)."""
    x, stored = long_columns
    flipped = qel.flip(stored[read_size], dims)
    expected = np.flip(x, dims)[30_000:32_000]
    got, count = decodes(lambda: flipped[30_000:32_000])
    np.testing.assert_array_equal(got, expected)
    assert count == 16
    window = qel.slice(flipped, (slice(30_000, 32_000), slice(None)))
    got, count = decodes(lambda: qel.sum(window, 0).numpy())
    np.testing.assert_allclose(got, expected.sum(axis=0), rtol=1e-12, atol=1e-12)
    assert count == 16


# Shifts whose shorter part fits the turning buffer from the start, after some swaps, or never before the end.
@pytest.mark.parametrize("shift", [1000, -1000, 20_001, -20_001, 750_000])
def test_a_roll_along_rows_stored_a_row_a_block_decodes_each_block_once(shift):
    """A roll along the rows of a table stored a row a block (three rows of 1,500,000: 36 MB, past the 32 MiB a read
    keeps decoded), read out whole. Read a row at a time, each row's block serves both parts of its row. Read at once,
    as a roll is only where each position along its dim is one run of the result, the first parts of every row come
    before the second ones, by which time the first row's block has been dropped: 4 decodes."""
    x = (np.arange(3 * 1_500_000, dtype=np.float64) % 1000.0).reshape(3, -1)
    a = qel.compact(qel.asarray(x), params={"block_shape": [1, 1_500_000]})
    got, count = decodes(lambda: qel.roll(a, shift, 1).numpy())
    np.testing.assert_array_equal(got, np.roll(x, shift, 1))
    assert count == 3


@pytest.mark.parametrize("block", [(ROWS, 1), (700, 3), (64, 2)])
@pytest.mark.parametrize("read_size", [64, 4096, None])
def test_comparisons_take_whole_blocks_with_their_ties(block, read_size):
    """Comparisons and integer sums, whose value is the same in any grouping, fold whole blocks at small read sizes:
    ties still go to the first index, a NaN still wins, and each block is decoded once."""
    rng = np.random.default_rng(9)
    x = rng.integers(0, 3, (ROWS, 4)).astype(np.float32)
    x[1500:1510, 2] = np.nan
    c = compacted(x, block, read_size)
    n_blocks = blocks_under(x.shape, block, (slice(None), slice(None)))
    for dim in (0, 1):
        for name in ("argmax", "argmin"):
            got, count = decodes(lambda: np.asarray(getattr(qel, name)(c, dim)))
            np.testing.assert_array_equal(got, getattr(np, name)(x, dim))
            assert count == n_blocks
        got, count = decodes(lambda: np.asarray(qel.max(c, dim)))
        np.testing.assert_array_equal(got, np.max(x, dim))
        assert count == n_blocks
    i = compacted(x[:, :2].astype(np.int64) * 7 - 5, (block[0], 1), read_size)
    got, count = decodes(lambda: np.asarray(qel.sum(i, 0)))
    np.testing.assert_array_equal(got, (x[:, :2].astype(np.int64) * 7 - 5).sum(0))
    assert count == 2 * blocks_under((ROWS, 1), (block[0], 1), (slice(None), slice(None)))


@pytest.mark.parametrize("read_size", [256, 4096])
def test_a_window_of_a_join_decodes_only_its_blocks(read_size):
    """A window of two slices of a column store joined end to front decodes each block under it once, as the same
    window through a roll does: each slice takes the box of its part, never another node's box of its shape."""
    x = np.random.default_rng(12).standard_normal((20_000, 4))
    c = qel.compact(qel.asarray(x), params={"block_shape": [4096, 1], "block_shape_fixed_dims": [False, True],
                                            "block_size": 4096 * 8, "read_size": read_size})

    def rows(start, stop):
        return qel.slice(c, (slice(start, stop), slice(None)))

    joined = qel.concatenate([rows(10_000, None), rows(None, 10_000)])
    stacked = qel.stack([rows(None, 10_000), rows(10_000, None)], 0)
    rolled = np.roll(x, -10_000, 0)
    # Along another dim than the first, the stacked dim is the one an input's box lacks.
    across = {dim: qel.stack([rows(None, 10_000), rows(10_000, None)], dim) for dim in (1, 2)}
    for read, expected, n_blocks in (
        (lambda: qel.slice(joined, (slice(4000, 5000), slice(None))).numpy(), rolled[4000:5000], 4),
        (lambda: qel.slice(qel.roll(c, -10_000, 0), (slice(4000, 5000), slice(None))).numpy(),
         np.roll(x, -10_000, 0)[4000:5000], 4),
        (lambda: qel.slice(stacked, (slice(None), slice(4000, 5000), slice(None))).numpy(),
         np.stack([x[4000:5000], x[14_000:15_000]]), 12),
        # In the second input, whose box is its part moved to its own positions, and across the two.
        (lambda: qel.slice(joined, (slice(14_000, 15_000), slice(None))).numpy(), rolled[14_000:15_000], 8),
        (lambda: qel.slice(joined, (slice(9500, 10_500), slice(None))).numpy(), rolled[9500:10_500], 8),
        (lambda: qel.slice(across[1], (slice(4000, 5000), slice(None), slice(None))).numpy(),
         np.stack([x[4000:5000], x[14_000:15_000]], 1), 12),
        (lambda: qel.slice(across[2], (slice(4000, 5000), slice(None), slice(None))).numpy(),
         np.stack([x[4000:5000], x[14_000:15_000]], 2), 12),
    ):
        got, count = decodes(read)
        np.testing.assert_array_equal(got, expected)
        assert count == n_blocks


@pytest.mark.parametrize("block, read_size", [((5, 2), 64), ((600, 1), 64), ((64, 2), 64)])
@pytest.mark.parametrize("window", [slice(None), slice(10, 590)], ids=["whole", "slice"])
def test_flattened_statistics_under_a_broadcast_are_read_once(block, read_size, window):
    """A flattened read-out takes its rows in pieces, each asking a statistic under a broadcast for another part of its
    outputs: the statistic is read once over the box its reader declared, so an array less its statistic decodes each
    block once per use, and a flattened broadcast of the statistic once."""
    x = np.random.default_rng(13).standard_normal((600, 5))
    c = compacted(x, block, read_size)
    s = qel.slice(c, (window, slice(None)))
    xs = x[window]
    n_blocks = blocks_under(x.shape, block, (window, slice(None)))
    got, count = decodes(lambda: qel.flatten(s - qel.mean(s, 0)).numpy())
    np.testing.assert_allclose(got, (xs - xs.mean(axis=0)).reshape(-1), rtol=1e-12, atol=1e-15)
    assert count == 2 * n_blocks
    spread = qel.broadcast(qel.insert_dim(qel.max(s, 0), 0), s.shape)
    got, count = decodes(lambda: qel.flatten(spread).numpy())
    np.testing.assert_array_equal(got, np.broadcast_to(xs.max(axis=0), xs.shape).reshape(-1))
    assert count == n_blocks


@pytest.mark.parametrize("read_size", [64, 4096, None])
@pytest.mark.parametrize("stat, uses", [
    (lambda q, c: q.sum(q.permute_dims(c, (1, 0)), 0), 1),
    (lambda q, c: q.max(q.permute_dims(c, (1, 0)), 0), 1),
    (lambda q, c: q.sum(q.slice(c, (slice(1000, -1000), slice(None))), 1), 1),
    (lambda q, c: q.var(q.slice(c, (slice(1000, -1000), slice(None))) * 2.0, 1), 1),
    (lambda q, c: q.sum(q.slice(c, (slice(1000, -1000), slice(None))) -
                        q.mean(q.slice(c, (slice(1000, -1000), slice(None))), 0), 1), 2),
    (lambda q, c: q.max(q.insert_dim(c, 1) * 2.0, 2), 1),
    (lambda q, c: q.max(q.stack([c], 2) * 2.0, 1), 1),
    (lambda q, c: q.max(q.remove_dim(q.insert_dim(c, 0), 0) * 2.0, 1), 1),
], ids=["sum-transposed", "max-transposed", "sum-slice", "var-slice", "centred-slice", "max-added-dim",
        "max-stack-of-one", "max-dropped-dim"])
def test_reductions_through_views_of_a_column_store_keep_one_block_row_decoded(tall_columns, read_size, stat, uses):
    """A reduction across the columns of a transpose, a row slice, or an added or dropped dim of a table stored column
    by column keeps the table's block row (48 MB, past the least budget) decoded, as it does reading the table directly:
    each block is decoded once per use, where the pieces that came back to the row decoded its blocks again. The values
    are those of the same reduction in memory."""
    x, by_read_size = tall_columns
    got, count = decodes(lambda: stat(qel, by_read_size[read_size]).numpy())
    assert count == 4 * uses
    np.testing.assert_allclose(got, stat(qel, qel.asarray(x)).numpy(), rtol=1e-6)


@pytest.mark.parametrize("read_size", [64, None])
@pytest.mark.parametrize("stat", [
    lambda q, c: q.sum(q.permute_dims(c, (1, 0)), 0),
    lambda q, c: q.max(q.permute_dims(c, (1, 0)) * 2.0, 0),
    lambda q, c: q.mean(q.permute_dims(c, (1, 0)), 1),
], ids=["sum-across", "max-expression-across", "mean-along"])
def test_a_square_transpose_of_a_column_store_is_read_as_its_blocks(read_size, stat):
    """The transpose of a square table stored column by column (36 MB, past the least budget) has its input's shape,
    yet shows the table's blocks turned: a reduction of it decodes each block once, as that of a transpose of any other
    shape does, where a read that took the table's blocks for the view's decoded them again band after band."""
    x = np.random.default_rng(13).standard_normal((3000, 3000)).astype(np.float32)
    c = compacted(x, (x.shape[0], 1), read_size)
    got, count = decodes(lambda: stat(qel, c).numpy())
    assert count == x.shape[1]
    np.testing.assert_allclose(got, stat(qel, qel.asarray(x)).numpy(), rtol=1e-5)


@pytest.fixture(scope="module")
def whole_columns():
    """A table stored a whole column a block whose blocks together pass the largest budget a read keeps (267 MiB)."""
    x = np.random.default_rng(21).standard_normal((140_000, 250))
    params = {"block_shape": [x.shape[0], 1], "block_shape_fixed_dims": [False, True], "block_size": x.shape[0] * 8}
    return x, {read_size: qel.compact(x, params={**params, **({"read_size": read_size} if read_size else {})})
               for read_size in (512, None)}


ALONG_ROWS = pytest.mark.parametrize("reduce", [
    lambda q, c: q.sum(c, 1),
    lambda q, c: q.mean(c * 2.0, 1),
    lambda q, c: q.product(c, 1),
    lambda q, c: q.sum(q.slice(c, (slice(1, None), slice(None))), 1),
    lambda q, c: q.sum(q.permute_dims(c, (1, 0)) * 2.0, 0),
    lambda q, c: q.sum(q.roll(c, 3, 0), 1),
    lambda q, c: q.mean(q.flip(c, 0), 1),
], ids=["sum", "mean-expression", "product", "sum-slice", "sum-transposed", "sum-roll", "mean-flip"])


@pytest.mark.parametrize("read_size", [512, None])
@ALONG_ROWS
def test_rows_of_a_table_stored_a_whole_column_a_block_decode_each_block_once(whole_columns, read_size, reduce):
    """Sums, means and products along the rows of a table stored a whole column a block, past the largest budget, take
    the columns lane by lane: every row is one band, so each block is decoded once, where bands of rows decoded every
    block once per band. The values have the bits of the same reduction in memory."""
    x, by_read_size = whole_columns
    got, count = decodes(lambda: reduce(qel, by_read_size[read_size]).numpy())
    assert count == x.shape[1]
    np.testing.assert_array_equal(got.view(np.uint64), reduce(qel, qel.asarray(x)).numpy().view(np.uint64))


@ALONG_ROWS
def test_rows_of_a_column_store_whose_blocks_a_read_keeps_take_the_bits_of_the_fold_in_memory(reduce):
    """The same reductions over a table whose blocks all fit what a read keeps (6 MiB, past a core's cache): the
    columns still arrive lane by lane, one block at a time, and the values keep the bits of the fold in memory."""
    x = np.random.default_rng(22).standard_normal((8_000, 100))
    c = qel.compact(x, params={"block_shape": [x.shape[0], 1], "block_shape_fixed_dims": [False, True],
                               "block_size": x.shape[0] * 8})
    got, count = decodes(lambda: reduce(qel, c).numpy())
    assert count == x.shape[1]
    np.testing.assert_array_equal(got.view(np.uint64), reduce(qel, qel.asarray(x)).numpy().view(np.uint64))


@pytest.fixture(scope="module")
def reshaped_tables():
    """50,000 x 100 f64 (40 MB, past what a read keeps by default) in blocks of whole rows (1 MiB each) and of 40,960
    rows of one column, at several read sizes."""
    x = np.random.default_rng(22).standard_normal((50_000, 100))
    blocks = {"rows": [(1 << 20) // (8 * x.shape[1]), x.shape[1]], "columns": [40960, 1]}
    return x, blocks, {(name, read_size): qel.compact(x, params={"block_shape": block,
                                                                 **({"read_size": read_size} if read_size else {})})
                       for name, block in blocks.items() for read_size in (64, 512, None)}


@pytest.mark.parametrize("blocks", ["rows", "columns"])
@pytest.mark.parametrize("dim", [0, None], ids=["dim0", "every-dim"])
def test_a_variance_of_a_reshape_takes_its_tiles_from_the_stored_blocks(reshaped_tables, blocks, dim):
    """A variance of a reshape (two rows of the table a row of it) groups its elements by tiles of the table's blocks
    under it, not of the read size: each block is decoded once and the value has the same bits at every read size,
    where reads of the read size's tiles came back to blocks already dropped (up to twice the decodes at 64 or 512
    bytes). The value is NumPy's to rounding."""
    x, block_shapes, by_layout = reshaped_tables
    n_blocks = blocks_under(x.shape, block_shapes[blocks], (slice(None), slice(None)))
    values = []
    for read_size in (64, 512, None):
        r = qel.reshape(by_layout[blocks, read_size], (25_000, 200))
        got, count = decodes(lambda: qel.var(r, dim).numpy())
        assert count == n_blocks, read_size
        values.append(got)
    np.testing.assert_allclose(values[0], np.var(x.reshape(25_000, 200), axis=dim), rtol=1e-12)
    for got in values[1:]:
        np.testing.assert_array_equal(np.asarray(got).view(np.uint64), np.asarray(values[0]).view(np.uint64))


GUIDE_COLUMNS = {"block_shape": [65536, 1], "block_shape_fixed_dims": [False, True], "block_size": 65536 * 8}


@pytest.fixture(scope="module")
def guide_columns():
    """150,000 rows of 120 columns in 40,960-row column blocks: four block rows of 37.5 MiB, each as much as a read
    keeps decoded, the last one short, so that the flip's block rows begin where the table's end."""
    x = np.random.default_rng(22).standard_normal((150_000, 120))
    return x, {read_size: qel.compact(x, params={**GUIDE_COLUMNS, **({"read_size": read_size} if read_size else {})})
               for read_size in (64, 512, 4096, None)}


@pytest.mark.parametrize("read_size", [64, 512, 4096, None])
def test_a_flip_across_block_rows_decodes_each_block_once(guide_columns, read_size):
    """A reduction of a flip along the rows reads its pieces and tiles in the flip's positions, which cut the table's
    block rows: a piece that ends one block row and begins the next is read in two parts, so that the row it ends is
    dropped before the next is kept. Read at once, the two rows did not fit what a read keeps: each row a piece
    straddled was decoded twice (840 decodes of 480 blocks)."""
    x, stored = guide_columns
    c = stored[read_size]
    got, count = decodes(lambda: qel.sum(qel.flip(c, 0), 1).numpy())
    np.testing.assert_allclose(got, x[::-1].sum(axis=1), rtol=1e-12, atol=1e-12)
    assert count == 480
    got, count = decodes(lambda: qel.max(qel.flip(c, 0)).item())
    assert got == x.max()
    assert count == 480


ACROSS_BLOCK_ROWS = pytest.mark.parametrize("read, expected", [
    (lambda q, c: q.flip(c, 0).numpy(), lambda x: x[::-1]),
    (lambda q, c: q.roll(c, 1000, 0).numpy(), lambda x: np.roll(x, 1000, 0)),
    (lambda q, c: q.roll(c, -50_000, 0).numpy(), lambda x: np.roll(x, -50_000, 0)),
    (lambda q, c: q.flip(q.roll(c, 1000, 0), 0).numpy(), lambda x: np.roll(x, 1000, 0)[::-1]),
    (lambda q, c: q.sum(q.roll(c, 1000, 0), 1).numpy(), lambda x: np.roll(x, 1000, 0).sum(axis=1)),
    (lambda q, c: q.mean(q.roll(q.flip(c, 0), 7, 0), 1).numpy(), lambda x: np.roll(x[::-1], 7, 0).mean(axis=1)),
    (lambda q, c: (q.flip(c, 0) * 2.0).numpy(), lambda x: x[::-1] * 2.0),
    (lambda q, c: (lambda r: q.where(r > 0, r, 0.0))(q.roll(c, 1000, 0)).numpy(),
     lambda x: np.maximum(np.roll(x, 1000, 0), 0.0)),
    (lambda q, c: q.roll(q.roll(c, 1000, 0), 7, 0).numpy(), lambda x: np.roll(x, 1007, 0)),
    (lambda q, c: q.sum(q.roll(q.roll(c, 1000, 0), 149_500, 0), 1).numpy(), lambda x: np.roll(x, 500, 0).sum(axis=1)),
    (lambda q, c: q.roll(q.flip(q.roll(c, 1000, 0), 0), 30_000, 0).numpy(),
     lambda x: np.roll(np.roll(x, 1000, 0)[::-1], 30_000, 0)),
    (lambda q, c: q.max(q.roll(c, 5000, 0)).numpy(), lambda x: x.max()),
    (lambda q, c: q.sum(q.roll(c, 5000, 0)).numpy(), lambda x: np.roll(x, 5000, 0).sum()),
], ids=["flip", "roll", "roll-back", "flip-of-roll", "sum-of-roll", "mean-of-roll-of-flip", "expression-of-flip",
        "where-of-roll", "roll-of-roll", "sum-of-roll-past-the-wrap", "roll-of-flip-of-roll", "max-of-roll-whole",
        "sum-of-roll-whole"])


@pytest.mark.parametrize("read_size", [64, 4096, None])
@ACROSS_BLOCK_ROWS
def test_flips_and_rolls_across_block_rows_decode_each_block_once(guide_columns, read_size, read, expected):
    """Read out or reduced, a flip or a roll along the rows of a column store shows the table's blocks off its own
    grid (a flipped block row begins where the table's ends, a rolled one at the shift): its reader cuts its regions
    and tiles where the table's blocks begin under it, so that each takes a piece of one block row, and only the
    row a roll wraps stays decoded until the reader comes back to it. Cut on the view's own grid, every region took
    the end of one block row and the start of the next, the rows straddled did not fit what the read keeps beside
    the wrapped one, and were decoded again (840 decodes of the flip's 480 blocks read out, 960 of the roll's, 1,079
    of its sum). An expression over such views cuts them where its operands' blocks begin, and a roll of a view that
    moved them moves their grid on (a roll of a roll read out decoded 960). A whole reduction of a roll walks bands of
    rows across every column: the wrapped block row stays kept beside the rows the band takes (`max` decoded 960)."""
    x, stored = guide_columns
    got, count = decodes(lambda: read(qel, stored[read_size]))
    if got.ndim == 2:
        np.testing.assert_array_equal(got, expected(x))
    else:
        np.testing.assert_allclose(got, expected(x), rtol=1e-12, atol=1e-12)
    assert count == 480


@pytest.mark.parametrize("read_size", [4096, None])
def test_rows_of_a_short_last_piece_fold_in_one_band(read_size):
    """The sum along the rows of 100,000 x 100 in the guide's column blocks reads its outputs in two pieces, the second
    34,464 rows from row 65,536: its band of that height, cut at the multiples of the height counted from row 0,
    parted the piece at row 68,928 and decoded the block row across that cut for both parts (1,400 decodes of 1,300)."""
    x = np.random.default_rng(5).standard_normal((100_000, 100))
    c = qel.compact(x, params={**GUIDE_COLUMNS, **({"read_size": read_size} if read_size else {})})
    _, n_blocks = decodes(c.numpy)
    for reduce, expected in ((qel.sum, np.sum), (qel.mean, np.mean)):
        got, count = decodes(lambda: reduce(c, 1).numpy())
        np.testing.assert_allclose(got, expected(x, axis=1), rtol=1e-12, atol=1e-12)
        assert count == n_blocks


@pytest.fixture(scope="module")
def f32_guide_columns():
    x = np.random.default_rng(23).standard_normal((131_072, 256)).astype(np.float32)
    return x, {read_size: qel.compact(x, params={"block_shape": [65536, 1],
                                                 **({"read_size": read_size} if read_size else {})})
               for read_size in (1 << 30, None)}


@pytest.mark.parametrize("read_size, dim, expected", [(1 << 30, None, 512), (1 << 30, 1, 512), (None, None, 512),
                                                     (None, 1, 512)])
def test_an_input_read_by_several_operands_stays_decoded_for_all_of_them(f32_guide_columns, read_size, dim, expected):
    """`where(c > 1, c, 0)` reads the 512 blocks of `c` twice, once through the condition. Each of its readers declared
    the box on `c` as if it alone took it, so a kept block was dropped once one of them had taken its elements, halfway
    through the pieces of both (1,536 decodes over every dim at read size 1 GiB), or was decoded by each where one
    read took it whole (1,024). Declared with both takes, a block stays until both have taken it: once for both. The
    one piece of 10,752 rows that ends the first block row and begins the second at read size 1 GiB is read in two
    parts, the first row dropped before the second is kept (read at once, it decoded the second row beside the first
    and again: 256 more)."""
    x, stored = f32_guide_columns
    c = stored[read_size]
    chosen = np.where(x > 1, x, np.float32(0))
    got, count = decodes(lambda: np.asarray(qel.mean(qel.where(c > 1, c, np.float32(0)), dim)))
    np.testing.assert_allclose(got, chosen.mean(axis=dim), rtol=1e-5, atol=1e-6)
    assert count == expected
    got, count = decodes(lambda: np.asarray(qel.sum(c * c, dim)))
    np.testing.assert_allclose(got, (x.astype(np.float64) ** 2).sum(axis=dim), rtol=1e-5)
    assert count == expected


@pytest.fixture(scope="module")
def tall_guide_columns():
    """300,000 rows of 30 columns in column blocks of 163,840 rows (1.25 MiB, past the tile a kernel that does not
    pause takes of a block): a block row of 37.5 MiB, as much as a read keeps decoded, and a shorter second one."""
    x = np.random.default_rng(24).standard_normal((300_000, 30))
    return x, qel.compact(x, params={"block_shape": [200_000, 1], "block_shape_fixed_dims": [False, True],
                                     "block_size": 200_000 * 8})


# Expressions that read one array through several operands (`where`'s condition reads it too).
OPERANDS = pytest.mark.parametrize("expr", [
    lambda c: c + c,
    lambda c: c * c,
    lambda c: c * c * c,
    lambda c: qel.where(c > 0, c, 0.0),
], ids=["add", "square", "cube", "where"])


@pytest.mark.parametrize("layout, read_size, reduce, blocks", [
    *(("guide_columns", read_size, reduce, 480) for read_size in (64, 4096, None)
      for reduce in ("sum", "mean", "product")),
    *(("tall_guide_columns", None, reduce, 60) for reduce in ("sum", "max", "var")),
])
@OPERANDS
def test_an_array_read_by_several_operands_of_a_whole_reduction_decodes_each_block_once(
        request, layout, read_size, reduce, blocks, expr):
    """Each operand of an expression reads its box of the array in a region of its own. A read of the reduction across
    two block rows had its first operand keep the blocks of the row it ended, which the others still took pieces of,
    beside those of the row it began: past what the read keeps for one block row, so the new row's blocks were decoded
    without being kept and again by the operands after it, and a kept block that had missed those pieces stayed to
    crowd out the next row (`sum(c * c)` over the guide's columns: 1,080 decodes of 480 blocks; `max(c + c)` over the
    tall ones, whose tiles of a block cut it: 118 of 60). Reads that end where the block rows do decode each block
    once. The values are those of the same reductions in memory (the variance's to rounding: its groups follow the
    tiles)."""
    x, stored = request.getfixturevalue(layout)
    c = stored[read_size] if isinstance(stored, dict) else stored
    got, count = decodes(lambda: getattr(qel, reduce)(expr(c)).numpy())
    assert count == blocks
    in_memory = getattr(qel, reduce)(expr(qel.asarray(x))).numpy()
    if reduce == "var":
        np.testing.assert_allclose(got, in_memory, rtol=1e-12)
    else:
        np.testing.assert_array_equal(got, in_memory)


@pytest.mark.parametrize("reduce, dim", [("sum", None), ("mean", None), ("max", None), ("sum", 1), ("sum", 0)])
def test_two_tables_under_one_expression_keep_a_block_row_each(guide_columns, reduce, dim):
    """An expression over two tables stored alike takes its pieces of a block row of each: the read keeps one row of
    every table under it, where it kept one row in all and each operand's read dropped the other's blocks (`sum(c * d)`
    over the guide's columns: 36,000 decodes of 960 blocks)."""
    x, stored = guide_columns
    c = stored[None]
    y = x[::-1].copy()
    d = qel.compact(y, params=GUIDE_COLUMNS)
    got, count = decodes(lambda: getattr(qel, reduce)(c * d, dim).numpy())
    assert count == 960
    np.testing.assert_array_equal(got, getattr(qel, reduce)(qel.asarray(x) * qel.asarray(y), dim).numpy())


TWO_POSITIONS = {
    "roll-times-table": (lambda q, c: q.roll(c, 5000, 0) * c, lambda x: np.roll(x, 5000, 0) * x),
    "flip-times-table": (lambda q, c: q.flip(c, 0) * c, lambda x: x[::-1] * x),
    "slices-apart": (lambda q, c: c.slice((slice(5000, None), slice(None))) - c.slice((slice(0, -5000), slice(None))),
                     lambda x: x[5000:] - x[:-5000]),
    "one-roll-used-twice": (lambda q, c: (lambda r: r * r + c)(q.roll(c, 5000, 0)),
                            lambda x: np.roll(x, 5000, 0) ** 2 + x),
}


@pytest.mark.parametrize("case, reduce, dim, blocks", [
    ("flip-times-table", "sum", None, 960), ("flip-times-table", "max", None, 960),
    ("flip-times-table", "sum", 1, 960), ("flip-times-table", "sum", 0, 960),
    ("roll-times-table", "max", None, 960), ("roll-times-table", "sum", 1, 960), ("roll-times-table", "sum", 0, 960),
    ("slices-apart", "max", None, 960), ("slices-apart", "sum", 1, 960), ("slices-apart", "sum", 0, 960),
    ("one-roll-used-twice", "max", None, 960), ("one-roll-used-twice", "sum", 0, 960),
    # The whole sums of a roll read its wrapped block row again at their end (one row of four).
    ("roll-times-table", "sum", None, 1080), ("slices-apart", "sum", None, 1080),
    ("one-roll-used-twice", "sum", None, 1320), ("one-roll-used-twice", "sum", 1, 1080),
])
def test_one_table_read_at_two_positions_keeps_a_block_row_for_each(guide_columns, case, reduce, dim, blocks):
    """A table beside a flip, a roll or another slice of itself is read at two places at once: each operand takes its
    pieces of another block row. The read kept one row for the table, so each operand's read dropped the other's
    blocks (over the guide's columns `sum(flip(c, 0) * c)` decoded 32,640 blocks of 960, the roll's 4,797, the
    slices' 5,146). It keeps a row for each set of positions now."""
    expr, expected = TWO_POSITIONS[case]
    x, stored = guide_columns
    got, count = decodes(lambda: getattr(qel, reduce)(expr(qel, stored[None]), dim).numpy())
    assert count == blocks
    np.testing.assert_allclose(got, getattr(np, reduce)(expected(x), axis=dim), rtol=1e-12, atol=1e-9)
