"""A reduction inside an expression is computed once per box within one read, not once per region: the results of
an expression that broadcasts a statistic are the bits of the same expression over the statistic compacted first,
for every statistic, element type, layout and kind of read; reads from many threads agree; the kept statistics die
with their read; deep graphs that contain reductions are still refused cleanly."""
import io

import numpy as np
import pytest

import qel
from support import run_threads

ROWS, COLS = 1500, 70

# The statistic broadcast against its input, kept along the reduced dimension so that any dim broadcasts.
STATS = {
    "mean": lambda a, d: a.mean(dim=d, keepdim=True),
    "var": lambda a, d: a.var(dim=d, keepdim=True),
    "std": lambda a, d: a.std(dim=d, keepdim=True, ddof=1),
    "max": lambda a, d: a.max(dim=d, keepdim=True),
    "argmax": lambda a, d: a.argmax(dim=d, keepdim=True),
    "sum": lambda a, d: a.sum(dim=d, keepdim=True),
}


def values(shape, dtype, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(shape) * 50
    if np.dtype(dtype).kind in "iu":
        x = np.abs(x)
    return x.astype(dtype)


LAYOUTS = {
    "plain": lambda x: qel.asarray(x),
    "plain_fortran": lambda x: qel.asarray(np.asfortranarray(x)),
    "compact": lambda x: qel.compact(x),
    # Blocks narrower than the rows: the regions of a read are 2-D tiles, and ask for many column boxes.
    "compact_tiles": lambda x: qel.compact(x, params={"block_shape": [min(64, x.shape[0])] + [8] * (x.ndim - 1)}),
    # The values of x, read backwards from a larger array.
    "flipped_slice": lambda x: qel.compact(np.concatenate([x[::-1]] * 2)).flip(0).slice((slice(0, x.shape[0]),)),
}


def literal_and_compacted(a, stat, d):
    return a - stat(a, d), a - qel.compact(stat(a, d))


def assert_same_bits(got, want):
    assert got.dtype == want.dtype and got.shape == want.shape
    assert got.tobytes() == want.tobytes()


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("stat", STATS.values(), ids=STATS.keys())
@pytest.mark.parametrize("dtype", ["f4", "f8", "f2", "i4"])
def test_a_broadcast_statistic_gives_the_bits_of_the_compacted_one(layout, stat, dtype):
    x = values((ROWS, COLS), dtype)
    a = layout(x)
    for d in (0, 1):
        literal, compacted = literal_and_compacted(a, stat, d)
        assert_same_bits(literal.numpy(), compacted.numpy())


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
@pytest.mark.parametrize("shape,dims", [((5000,), [0]), ((40, 30, 20), [0, 1, 2, (0, 2)])])
def test_other_ranks_and_several_dims(layout, shape, dims):
    x = values(shape, "f4", seed=1)
    a = layout(x)
    for d in dims:
        for name in ("mean", "std", "max", "sum"):
            literal, compacted = literal_and_compacted(a, STATS[name], d)
            assert_same_bits(literal.numpy(), compacted.numpy())


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS.keys())
def test_the_guide_quick_start_and_its_reductions(layout):
    x = values((ROWS, COLS), "f4", seed=2)
    a = layout(x)
    literal = (a - a.mean(dim=0)) / a.std(dim=0)
    compacted = (a - qel.compact(a.mean(dim=0))) / qel.compact(a.std(dim=0))
    assert_same_bits(literal.numpy(), compacted.numpy())
    np.testing.assert_allclose(literal.numpy(), (x - x.mean(0)) / x.std(0), rtol=2e-4, atol=2e-4)
    # A reduction that reads the expression (and with it the statistics) region by region.
    for reduce in (lambda e: e.argmax(dim=1), lambda e: e.sum(dim=0), lambda e: e.std(), lambda e: e.max(dim=(0, 1))):
        assert_same_bits(reduce(literal).numpy(), reduce(compacted).numpy())


def test_every_kind_of_read(tmp_path):
    x = values((ROWS, COLS), "f8", seed=3)
    a = qel.compact(x, params={"block_shape": [64, 16]})
    literal = (a - a.mean(dim=0)) / a.std(dim=0)
    compacted = (a - qel.compact(a.mean(dim=0))) / qel.compact(a.std(dim=0))
    want = compacted.numpy()
    assert_same_bits(literal.numpy(), want)
    out = np.empty_like(want)
    literal.numpy(out=out)
    assert_same_bits(out, want)
    assert_same_bits(literal[100:1400], want[100:1400])
    assert_same_bits(literal.numpy((slice(3, 700),)), want[3:700])
    # A reduction's bits depend on the box it is asked for (its fold order follows the box), so a read of one
    # column is checked against the statistics read at that column.
    mean_9, std_9 = a.mean(dim=0).numpy((slice(9, 10),)), a.std(dim=0).numpy((slice(9, 10),))
    assert_same_bits(literal.numpy((slice(3, 700), 9)), (x[3:700, 9] - mean_9) / std_9)
    mean_33, std_33 = a.mean(dim=0).numpy((slice(33, 34),)), a.std(dim=0).numpy((slice(33, 34),))
    assert literal[17, 33].item() == ((x[17, 33] - mean_33) / std_33)[0]
    assert_same_bits(literal.plain().numpy(), want)
    assert_same_bits(qel.compact(literal).numpy(), want)
    qel.write_array(literal, tmp_path / "literal.qel")
    assert_same_bits(qel.read_array(tmp_path / "literal.qel", mmap=True).numpy(), want)
    buffer = io.BytesIO()
    literal.write_to(buffer)
    assert_same_bits(qel.read_array(io.BytesIO(buffer.getvalue())).numpy(), want)


def test_the_statistics_are_those_of_each_read():
    # A plain array shares the NumPy memory, which may change between reads: nothing is kept from one to the next.
    x = values((ROWS, COLS), "f4", seed=4)
    a = qel.asarray(x)
    literal = a - a.max(dim=0)
    first = literal.numpy()
    x *= 2
    second = literal.numpy()
    assert_same_bits(second, (qel.asarray(x) - qel.compact(qel.asarray(x).max(dim=0))).numpy())
    assert not np.array_equal(first, second)


def test_threads_reading_one_shared_expression_agree():
    x = values((4000, 96), "f4", seed=5)
    a = qel.compact(x, params={"block_shape": [128, 32]})
    literal = ((a - a.mean(dim=0)) / a.std(dim=0)).argmax(dim=1)
    normalised = (a - a.mean(dim=0)) / a.std(dim=0)
    want_argmax = literal.numpy()
    want = normalised.numpy()
    results = [[] for _ in range(8)]

    def reader(k):
        for _ in range(3):
            results[k].append(literal.numpy())
            results[k].append(normalised.numpy())

    run_threads(reader, 8)
    for got in results:
        assert len(got) == 6
        for i, r in enumerate(got):
            assert_same_bits(r, want_argmax if i % 2 == 0 else want)


DEEP = 100_000
TOO_DEEP = r"^expression graph too deep to read \(\d+ levels\); compact an intermediate result$"


def add_one_chain(a, depth):
    for _ in range(depth):
        a = a + 1.0
    return a


@pytest.fixture(scope="module")
def deep_below():
    # The reduction sits on top of a chain too deep to read.
    return add_one_chain(qel.asarray(np.arange(12.0).reshape(3, 4)), DEEP)


def test_deep_graphs_with_reductions_are_refused_and_leave_the_array_working(deep_below):
    a = qel.asarray(np.arange(12.0).reshape(3, 4))
    reads = [
        lambda: (deep_below - deep_below.mean(dim=0)).numpy(),
        lambda: add_one_chain(a - a.mean(dim=0), DEEP).numpy(),
        lambda: (deep_below - deep_below.std(dim=0)).argmax(dim=1).numpy(),
        lambda: qel.compact(deep_below - deep_below.max(dim=1, keepdim=True)),
    ]
    for read in reads:
        for _ in range(2):
            with pytest.raises(RecursionError, match=TOO_DEEP):
                read()
    shallow = add_one_chain(a, 500)
    literal = shallow - shallow.mean(dim=0)
    assert_same_bits(literal.numpy(), (shallow - qel.compact(shallow.mean(dim=0))).numpy())
    np.testing.assert_array_equal(literal.numpy(), np.arange(12.0).reshape(3, 4) - np.arange(4.0, 8.0))
