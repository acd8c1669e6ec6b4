"""A reduction's elements do not depend on the box that reads them: every box of a reduction, every view that
only moves its elements and every expression over it equals the same elements of its whole read, bit for bit,
over NumPy and compact inputs (small blocks and read sizes, so that reads are cut into many regions and tiles)
and over the reduced-dimension sets that fold rows in order, pairwise, or both."""
import numpy as np
import pytest

import qel

# (name, reduction); the float reductions and the comparing ones with ties and signed zeros.
FOLDS = [("sum", qel.sum), ("mean", qel.mean), ("product", qel.product), ("var", qel.var), ("std", qel.std)]
EXTREMA = [("max", qel.max), ("min", qel.min)]
INDEX = [("argmax", qel.argmax), ("argmin", qel.argmin)]


def values(name, dtype, shape, seed):
    rng = np.random.default_rng(seed)
    if name == "product":
        # Near 1, so that long products neither overflow nor vanish and keep their rounding visible.
        return (1 + rng.standard_normal(shape) / 64).astype(dtype)
    if name in ("sum", "mean", "var", "std"):
        return (rng.standard_normal(shape) * 3 + 1).astype(dtype)
    # Few distinct values, none beyond zero on the winning side: ties everywhere, zeros of both signs as the
    # result of most outputs, now and then a NaN.
    pool = np.array([-0.0, 0.0, -1.0] if name in ("max", "argmax") else [-0.0, 0.0, 1.0], dtype)
    x = pool[rng.integers(0, len(pool), shape)]
    x.flat[rng.integers(0, x.size, max(1, x.size // 500))] = np.nan
    return x


# (label, maker of the input from a NumPy array): NumPy in place (C and Fortran order, a strided slice) and
# compact arrays whose small blocks and read sizes cut every read into many regions and tiles.
INPUTS = [
    ("numpy", lambda x: x),
    ("fortran", np.asfortranarray),
    ("compact", lambda x: qel.compact(x, params={"block_shape": [min(5, n) for n in x.shape], "read_size": 64})),
    ("compact-1", lambda x: qel.compact(x, params={"block_shape": [min(16, n) for n in x.shape[:-1]] + [min(8, x.shape[-1])],
                                                                  "read_size": 1})),
]

# (shape, dims): a leading dim (rows in order), the innermost one (pairwise), several, all.
GEOMETRIES = [
    ((300, 23), 0),
    ((300, 23), 1),
    ((23, 300), 1),
    ((40, 7, 33), (0, 2)),
    ((40, 7, 33), (0, 1)),
    ((40, 7, 33), 1),
    ((9, 12, 5, 4), (0, 2)),
    ((300, 23), None),
]


def bits(a):
    a = np.ascontiguousarray(a)
    return a.view(f"u{a.dtype.itemsize}") if a.dtype.kind in "fc" else a


def assert_same(got, want, what):
    got, want = np.asarray(got), np.asarray(want)
    assert got.shape == want.shape and got.dtype == want.dtype, what
    np.testing.assert_array_equal(bits(got), bits(want), err_msg=what)


def random_box(rng, shape):
    box = []
    for n in shape:
        kind = rng.integers(0, 3)
        if kind == 0:
            box.append(int(rng.integers(0, n)))
        elif kind == 1:
            box.append(slice(int(rng.integers(0, n)), None))
        else:
            a = int(rng.integers(0, n))
            box.append(slice(a, int(rng.integers(a, n + 1))))
    return tuple(box)


def check_reads(r, whole, seed):
    """Boxes, elements and element-moving views of r against its whole read `whole`."""
    rng = np.random.default_rng(seed)
    shape = whole.shape
    if not shape:
        assert_same(r[()], whole, "scalar")
        return
    for _ in range(12):
        box = random_box(rng, shape)
        assert_same(r[box], whole[box], f"box {box}")
        assert_same(r.numpy(box), whole[box], f"numpy({box})")
    # Every element alone, of a small corner, and each one-element-wide box along every dim.
    for index in np.ndindex(*(min(n, 3) for n in shape)):
        assert_same(r[index], whole[index], f"element {index}")
    for d, n in enumerate(shape):
        for i in {0, n // 2, n - 1}:
            box = tuple(slice(i, i + 1) if k == d else slice(None) for k in range(len(shape)))
            assert_same(r[box], whole[box], f"slab {box}")
    for d, n in enumerate(shape):
        assert_same(qel.roll(r, 1, d).numpy(), np.roll(whole, 1, d), f"roll along {d}")
        assert_same(qel.flip(r, d).numpy(), np.flip(whole, d), f"flip along {d}")
        if n > 1:
            cut = n // 2
            first = tuple(slice(None, cut) if k == d else slice(None) for k in range(len(shape)))
            second = tuple(slice(cut, None) if k == d else slice(None) for k in range(len(shape)))
            assert_same(np.concatenate([r[first], r[second]], d), whole, f"halves along {d}")
    perm = tuple(reversed(range(len(shape))))
    assert_same(qel.permute_dims(r, perm).numpy(), np.transpose(whole, perm), "permute_dims")


def lazy_halves(r, d, n):
    cut = n // 2
    index = [slice(None)] * r.ndim
    first, second = list(index), list(index)
    first[d], second[d] = slice(None, cut), slice(cut, None)
    return qel.concatenate([qel.flip(qel.flip(r, d), d)[tuple(first)], qel.flip(qel.flip(r, d), d)[tuple(second)]], d)


CASES = [(name, op, dtype, shape, dims, label, make)
         for name, op in FOLDS for dtype in (("f4", "f8") if name in ("var", "std") else ("f2", "f4"))
         for shape, dims in GEOMETRIES for label, make in INPUTS]
CASES += [(name, op, dtype, shape, dims, label, make)
          for name, op in EXTREMA for dtype in ("f2", "f4", "f8")
          for shape, dims in GEOMETRIES for label, make in INPUTS]
CASES += [(name, op, dtype, shape, dims, label, make)
          for name, op in INDEX for dtype in ("f2", "f4")
          for shape, dims in GEOMETRIES if isinstance(dims, int) for label, make in INPUTS]


@pytest.mark.parametrize("name, op, dtype, shape, dims, label, make", CASES,
                         ids=[f"{c[0]}-{c[2]}-{'x'.join(map(str, c[3]))}-{c[4]}-{c[5]}" for c in CASES])
def test_boxes_and_views_read_the_whole_result(name, op, dtype, shape, dims, label, make):
    x = values(name, dtype, shape, seed=len(shape) + len(name))
    r = op(make(x)) if dims is None else op(make(x), dims)
    whole = r.numpy()
    check_reads(r, whole, seed=7)
    if whole.ndim:
        for d, n in enumerate(whole.shape):
            if n > 1:
                assert_same(lazy_halves(r, d, n).numpy(), whole, f"lazy halves along {d}")
        # An expression over the reduction, read whole and in boxes.
        e = r - qel.roll(r, 1, 0)
        expected = (qel.asarray(whole) - qel.roll(qel.asarray(whole), 1, 0)).numpy()
        assert_same(e.numpy(), expected, "r - roll(r)")


def spread(x, d):
    """A strided NumPy view holding x: every other element along dim d of a twice larger array."""
    return np.repeat(x, 2, axis=d)[tuple(slice(None, None, 2) if k == d else slice(None) for k in range(x.ndim))]


# Inputs whose tiles come as views at other strides than a copy's, or as a copy for some tiles and a view for
# others (a roll or a flip over a strided or Fortran-ordered NumPy array), and broadcast NumPy arrays.
VIEW_INPUTS = [
    ("strided-inner", lambda x: spread(x, x.ndim - 1)),
    ("strided-outer", lambda x: spread(x, 0)),
    ("roll-strided", lambda x: qel.roll(qel.asarray(spread(x, x.ndim - 1)), 3, 0)),
    ("roll-strided-inner", lambda x: qel.roll(qel.asarray(spread(x, 0)), 5, x.ndim - 1)),
    ("flip-strided", lambda x: qel.flip(qel.asarray(spread(x, x.ndim - 1)), x.ndim - 1)),
    ("roll-fortran", lambda x: qel.roll(qel.asarray(np.asfortranarray(x)), 4, x.ndim - 1)),
    ("broadcast", lambda x: np.broadcast_to(x[:1], x.shape)),
    ("roll-broadcast", lambda x: qel.roll(qel.asarray(np.broadcast_to(x[..., :1], x.shape)), 2, 0)),
]
VIEW_CASES = [(name, op, dtype, shape, dims, label, make)
              for name, op, dtype in [(n, o, "f2") for n, o in FOLDS if n not in ("var", "std")] +
              [(n, o, "f4") for n, o in FOLDS if n in ("var", "std")] + [(n, o, "f4") for n, o in EXTREMA]
              for shape, dims in GEOMETRIES for label, make in VIEW_INPUTS]


@pytest.mark.parametrize("name, op, dtype, shape, dims, label, make", VIEW_CASES,
                         ids=[f"{c[0]}-{c[2]}-{'x'.join(map(str, c[3]))}-{c[4]}-{c[5]}" for c in VIEW_CASES])
def test_strided_and_broadcast_inputs_read_the_whole_result(name, op, dtype, shape, dims, label, make):
    x = values(name, dtype, shape, seed=len(shape) + len(name))
    r = op(make(x)) if dims is None else op(make(x), dims)
    check_reads(r, r.numpy(), seed=11)


def test_rolled_strided_views_read_the_whole_result():
    # Along the roll, the tiles that hold the seam are copies, the others views at the NumPy array's strides.
    rng = np.random.default_rng(0)
    for trial in range(40):
        x = rng.standard_normal((64, 96)).astype(np.float32)
        xs = x[:, ::2] if trial % 2 else x[::2, :]
        v = qel.roll(qel.asarray(xs), int(rng.integers(1, 20)), int(rng.integers(0, 2)))
        for dim in (0, 1):
            r = qel.sum(v, dim)
            whole = r.numpy()
            for i in range(whole.shape[0]):
                assert_same(r[i], whole[i], f"trial {trial}, dim {dim}, element {i}")
            assert_same(r[3:9], whole[3:9], f"trial {trial}, dim {dim}, box 3..9")


@pytest.mark.parametrize("dtype", ["f4", "f8"])
@pytest.mark.parametrize("name, op", FOLDS)
def test_rolled_views_whose_runs_are_several_lines_read_the_whole_result(name, op, dtype):
    # A view sliced in its two inner dims: a run over both is two strided lines in a view tile and one contiguous
    # run in a tile that holds the seam; every box reads the same bits, and so does the same rolled array held
    # contiguous where there are several outputs (one output's tiles are the same at every read).
    big = values(name, dtype, (40, 12, 337), 3)
    xs = big[:, ::2, 5:305]
    for shift, axis, dims in [(7, 0, (1, 2)), (2, 1, (0, 2)), (9, 0, None)]:
        for params in ({}, {"params": {"read_size": 4096}}):
            r = op(qel.roll(qel.asarray(xs, **params), shift, axis), dims)
            whole = r.numpy()
            same = op(qel.roll(qel.asarray(np.ascontiguousarray(xs), **params), shift, axis), dims).numpy()
            if dims is not None:
                assert_same(whole, same, f"{dims} {params}: contiguous")
            for i in range(np.ndim(whole) and whole.shape[0]):
                assert_same(r[i], whole[i], f"{dims} {params}: element {i}")


# An f16 run whose sum tells the order of its elements: 1024, then 2**14 times 2**-14. Added in order (in f32, as
# f16 sums are), each 2**-14 is half a unit of 1024 and lost to it (ties to even): 1024. Pairwise, the small values
# meet first: 1025 once rounded to f16, whatever the fold block.
PROBE_LEN = (1 << 14) + 1
IN_ORDER, PAIRWISE = np.float16(1024), np.float16(1025)


def order_probe():
    x = np.full(PROBE_LEN, 2.0**-14, np.float16)
    x[0] = 1024
    return x


def test_the_order_probe():
    x = order_probe().astype(np.float32)
    total = np.float32(0)
    for v in x:
        total = np.float32(total + v)
    assert np.float16(total) == IN_ORDER
    assert qel.sum(x.astype(np.float16)).numpy() == PAIRWISE == np.float16(np.sum(x.astype(np.float64)))


def test_broadcast_numpy_inputs_keep_their_folds():
    # A broadcast dim stays where it is: a leading reduced dim still adds rows in order and an innermost contiguous
    # one folds pairwise, as for the same array without the broadcast.
    col = order_probe()
    down = np.broadcast_to(col[:, None], (PROBE_LEN, 3))
    across = np.broadcast_to(col[None, :], (3, PROBE_LEN))
    cube = np.broadcast_to(col[:, None, None], (PROBE_LEN, 5, 3))
    # The cube's outputs take 5 x 1024 first, then lose every small value: 5120 (pairwise: 5124).
    mean_in_order = np.float16(np.float32(1024) / np.float32(PROBE_LEN))
    for r, want in [(qel.sum(down, 0), np.full(3, IN_ORDER)), (qel.sum(across, 1), np.full(3, PAIRWISE)),
                    (qel.sum(down, 1), col * np.float16(3)), (qel.sum(cube, (0, 1)), np.full(3, 5120, np.float16)),
                    (qel.mean(down, 0), np.full(3, mean_in_order))]:
        whole = r.numpy()
        assert_same(whole, want, "whole")
        for i in range(min(3, whole.shape[0])):
            assert_same(r[i], whole[i], f"element {i}")
            assert_same(r[i:i + 1], whole[i:i + 1], f"box {i}")


@pytest.mark.parametrize("dtype", ["f2", "f4"])
@pytest.mark.parametrize("name", ["mean", "std", "sum"])
def test_statistics_under_a_broadcast(name, dtype):
    # The engine reads the expression region by region and asks the statistics for each region's columns.
    x = values(name, dtype, (301, 67), seed=3)
    c = qel.compact(x, params={"block_shape": [16, 16], "read_size": 1024})
    s = getattr(qel, name)(c, 0)
    stats = qel.asarray(s.numpy())
    e = (c - s) / (qel.std(c, 0) + 1)
    want = ((c - stats) / (qel.asarray(qel.std(c, 0).numpy()) + 1)).numpy()
    got = e.numpy()
    assert_same(got, want, "whole read")
    for a in range(0, 301, 15):
        b = min(a + 15, 301)
        assert_same(e[a:b], want[a:b], f"rows {a}..{b}")


# A quiet NaN of each sign with its own payload, by the unsigned type of a part.
SIGNED_NANS = {np.uint16: (0xFE01, 0x7E02), np.uint32: (0xFFC00001, 0x7FC00002),
               np.uint64: (0xFFF8000000000001, 0x7FF8000000000002)}


@pytest.mark.parametrize("dtype", ["f2", "f4", "f8", "c8"])
@pytest.mark.parametrize("name, op", FOLDS)
def test_nans_of_both_signs_fold_to_a_nan_at_every_read(name, op, dtype):
    # Column 1 holds NaNs of both signs and payloads. Which one a fold keeps where two meet may differ between
    # reads (vector and one-element loops take either operand's), so only the NaN is certain there; every other
    # column reads bit for bit as the whole read. Along dim 0 the rows are folded in order, along the
    # transposed view's dim 1 pairwise.
    x = values(name, dtype, (300, 5), 7)
    unsigned = {2: np.uint16, 4: np.uint32, 8: np.uint64}[np.dtype(dtype).itemsize // (2 if dtype == "c8" else 1)]
    column = x[:, 1:2].view(unsigned)
    column[0::2], column[1::2] = SIGNED_NANS[unsigned]
    for r in (op(x, 0), op(np.ascontiguousarray(x.T), 1)):
        whole = r.numpy()
        out = np.empty(10, whole.dtype)[::2]
        r.numpy(out=out)
        reads = {"whole": whole, "strided out": out, "box": r[1:2], "element": r[1]}
        for label, got in reads.items():
            got = np.atleast_1d(got)
            nan = got[0] if label in ("box", "element") else got[1]
            assert np.isnan(nan.real) and np.isnan(nan.imag if np.iscomplexobj(nan) else nan), label
        others = [0, 2, 3, 4]
        assert_same(out[others], whole[others], "strided out")
        assert_same(np.array([r[j] for j in others]), whole[others], "elements")


def test_one_output_boxes_add_rows_in_order():
    s = qel.sum(np.repeat(order_probe()[:, None], 2, axis=1), 0)
    assert_same(s.numpy(), np.full(2, IN_ORDER), "whole")
    assert_same(s[0:1], np.full(1, IN_ORDER), "s[0:1]")
    assert_same(s[1], IN_ORDER, "s[1]")
    assert_same((s - qel.roll(s, 1)).numpy(), np.zeros(2, np.float16), "s - roll(s, 1)")


def test_quick_start_column_means():
    x = np.random.default_rng(0).standard_normal((1000, 1000)).astype(np.float32)
    m = qel.compact(x).mean(dim=0)
    whole = m.numpy()
    assert_same(np.array([m[j] for j in range(1000)]), whole, "m[j]")


def test_one_column_region_of_a_whole_read():
    # Blocks 16 wide: the engine reads the last column of `c - m` as a region of its own.
    x = np.repeat(order_probe()[:, None], 17, axis=1)
    c = qel.compact(x, params={"block_shape": [64, 16]})
    m = qel.mean(c, 0)
    want = np.full(17, np.float16(np.float32(IN_ORDER) / np.float32(PROBE_LEN)))
    assert_same(m.numpy(), want, "mean")
    assert_same((c - m).numpy()[0], x[0] - want, "(c - m)[0]")
    assert_same((c - m).numpy(), x - want, "c - m")


def test_whole_reads_keep_their_folds():
    # A leading dim adds rows in order, the innermost contiguous run pairwise.
    x = np.repeat(order_probe()[:, None], 1024, axis=1)
    assert (qel.sum(x, 0).numpy() == IN_ORDER).all()
    assert (qel.sum(np.ascontiguousarray(x.T), 1).numpy() == PAIRWISE).all()
    assert (qel.sum(x[:, :3], 0)[2] == IN_ORDER)
