"""A read of at most 4096 bytes keeps the interpreter lock when its graph is little work (element-wise nodes and
views over memory, a few nodes); any other read lets other threads run. Both must give the same values, for
every element type, odd shapes, views, broadcasts, and graphs that are not little work (compact inputs,
reductions, reshapes, long chains), read from one thread or many at once."""

import numpy as np
import pytest

import qel
from support import run_threads
from test_dense_path import TYPES, values


def added(x, y):
    # Bools add as u8.
    return np.add(x, y, dtype=np.uint8) if x.dtype == np.bool_ else np.add(x, y)


# (name, graph over two qel arrays of one shape, the same over NumPy arrays); the shapes below keep the result
# of most of them under 4096 bytes for the small case and far over it for the large one.
GRAPHS = [
    ("plain", lambda a, b: qel.add(a, b), added),
    ("chain of 3", lambda a, b: qel.add(qel.add(a, b), b), lambda x, y: added(added(x, y), y)),
    ("flipped", lambda a, b: qel.add(qel.flip(a, 1), b), lambda x, y: added(np.flip(x, 1), y)),
    ("sliced", lambda a, b: qel.slice(qel.add(a, b), (slice(1, None), slice(0, -2))),
     lambda x, y: added(x, y)[1:, :-2]),
    ("transposed", lambda a, b: qel.add(qel.permute_dims(a, (1, 0)), qel.permute_dims(b, (1, 0))),
     lambda x, y: added(x.T, y.T)),
    ("broadcast row", lambda a, b: qel.add(a, qel.slice(b, slice(0, 1))), lambda x, y: added(x, y[:1])),
    ("inserted dim", lambda a, b: qel.add(qel.insert_dim(a, 0), qel.insert_dim(b, 0)),
     lambda x, y: added(x[None], y[None])),
    ("compact input", lambda a, b: qel.add(qel.compact(a), b), added),
    ("reshaped", lambda a, b: qel.reshape(qel.add(a, b), (-1,)), lambda x, y: added(x, y).reshape(-1)),
    ("reduced", lambda a, b: qel.add(qel.max(a, dim=0, keepdim=True), b),
     lambda x, y: added(np.max(x, axis=0, keepdims=True), y)),
]


@pytest.mark.parametrize("dtype", TYPES)
@pytest.mark.parametrize("shape", [(3, 5), (2, 37), (64, 129)], ids=str)
@pytest.mark.parametrize("graph", GRAPHS, ids=[g[0] for g in GRAPHS])
def test_small_and_large_reads_agree_with_numpy(graph, shape, dtype):
    _, build, reference = graph
    if graph[0] == "reduced" and dtype in ("c8", "c16"):
        pytest.skip("complex numbers have no max")
    a, b = values(shape, dtype, 1), values(shape, dtype, 2)
    want = reference(a, b)
    for x, y in ((a, b), (qel.asarray(a), qel.asarray(b))):
        got = build(x, y).numpy()
        assert got.dtype == want.dtype and np.array_equal(got, want)
        out = np.empty_like(want)
        build(x, y).numpy(out=out)
        assert np.array_equal(out, want)


@pytest.mark.parametrize("dtype", ["u1", "f4", "c16"])
def test_long_chains_read_alike_small_and_large(dtype):
    # Past the few nodes looked at, a small read lets other threads run as a large one does.
    for n in (4, 40):
        a = values((5,), dtype, 3)
        q, want = qel.asarray(a), a
        for _ in range(n):
            q, want = qel.add(q, a), added(want, a)
        assert np.array_equal(q.numpy(), want)
        assert np.array_equal(q[1:3], want[1:3])


def test_small_and_large_reads_from_many_threads():
    # Readers of small graphs (which keep the lock), of large ones (which release it) and of small graphs over
    # compact input, on one shared expression each, all at once.
    small_a, small_b = values((7, 9), "f4", 4), values((7, 9), "f4", 5)
    large_a, large_b = values((300, 301), "f4", 6), values((300, 301), "f4", 7)
    exprs = [
        (qel.add(qel.asarray(small_a), small_b), small_a + small_b),
        (qel.add(qel.asarray(large_a), large_b), large_a + large_b),
        (qel.add(qel.compact(small_a), small_b), small_a + small_b),
        (qel.slice(qel.add(qel.asarray(large_a), large_b), (slice(0, 3), slice(0, 7))), (large_a + large_b)[:3, :7]),
    ]

    def reader(k):
        for i in range(200):
            expr, want = exprs[(k + i) % len(exprs)]
            assert np.array_equal(expr.numpy(), want), f"thread {k} read {i}: wrong values"

    run_threads(reader, 8)
