"""Shape functions and their `Array` methods: reshape, flatten, squeeze, unsqueeze, insert_dim, remove_dim,
permute_dims, swapdims, broadcast, flip, roll, tile, repeat and `T`, against their NumPy equivalents."""
import itertools

import numpy as np
import pytest

import qel

STRUCT = np.dtype([("a", "u1"), ("b", "<i2")])
DTYPES = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64, np.float16, np.float32,
          np.float64, np.complex64, np.complex128, np.bool_, STRUCT]
SHAPES = [(), (0,), (5,), (2, 3), (3, 0, 2), (2, 1, 3), (1, 3, 1), (2, 1, 2, 1, 2, 1, 2, 1)]


def sample(shape, dtype=np.int32):
    """Distinct values (as far as the dtype allows) in a C-ordered array."""
    n = int(np.prod(shape))
    dtype = np.dtype(dtype)
    if dtype == STRUCT:
        x = np.zeros(n, dtype=STRUCT)
        x["a"] = np.arange(n) % 256
        x["b"] = -np.arange(n)
    elif dtype.kind == "b":
        x = np.arange(n) % 3 == 1
    elif dtype.kind == "c":
        x = (np.arange(n) + 1j * np.arange(n)[::-1]).astype(dtype)
    else:
        x = (np.arange(n) % 120).astype(dtype)
    return x.reshape(shape)


def check(result, expected):
    """The lazy result reads as the NumPy result, whole and region by region."""
    assert isinstance(result, qel.Array)
    assert result.shape == expected.shape
    assert result.dtype == expected.dtype
    np.testing.assert_array_equal(result.numpy(), expected)
    if expected.ndim:
        # Bounds are strict: a start may reach the extent, not pass it.
        start = min(1, expected.shape[0])
        np.testing.assert_array_equal(result[start:], expected[start:])
        np.testing.assert_array_equal(result[..., : min(1, expected.shape[-1])], expected[..., :1])


def sources(x):
    """The same data as a NumPy array, a plain `Array` and a compact `Array` of small blocks (whose reads go
    through block decoding rather than plain memory)."""
    yield x
    yield qel.asarray(x)
    if x.size:
        yield qel.compact(x, params={"block_shape": [min(2, e) for e in x.shape]})


# ---- reshape and flatten


def element_by_element(result):
    """The result read one element at a time (one request per element)."""
    out = np.empty(result.shape, dtype=result.dtype)
    for index in np.ndindex(*result.shape):
        out[index] = result[index]
    return out


def bulk_inputs():
    """Odd extents, a strided NumPy input and its flip (reversed strides), a broadcast input, 8 dimensions, and compact storage."""
    x = sample((3, 5, 7), np.float32)
    yield "odd", x, qel.asarray(x)
    y = sample((6, 5, 8), np.int16)[1:, :, ::2]
    yield "strided", y, qel.asarray(y)
    yield "flipped", np.flip(y, (0, 2)), qel.flip(qel.asarray(y), (0, 2))
    row = sample((1, 5, 1), np.float64)
    yield "broadcast", np.broadcast_to(row, (3, 5, 7)), qel.broadcast(qel.asarray(row), (3, 5, 7))
    z = sample((2, 1, 3, 1, 2, 1, 3, 2), np.uint8)
    yield "8 dims", z, qel.asarray(z)
    yield "compact", x, qel.compact(x, params={"block_shape": [2, 3, 4]})


@pytest.mark.parametrize("name, x, a", list(bulk_inputs()), ids=[n for n, *_ in bulk_inputs()])
def test_bulk_reads_match_element_reads(name, x, a):
    n = x.size
    cases = [(qel.reshape(a, (n,)), x.reshape(n)), (qel.reshape(a, (-1, x.shape[-1] * x.shape[-2])),
                                                   x.reshape(-1, x.shape[-1] * x.shape[-2])),
             (qel.reshape(a, x.shape[::-1]), x.reshape(x.shape[::-1])),
             (qel.flatten(a.T), x.T.flatten()), (qel.flip(a), np.flip(x)), (qel.flip(a, 1), np.flip(x, 1)),
             (qel.reshape(qel.flip(a), (n,)), np.flip(x).reshape(n)),
             (qel.flip(qel.reshape(a.T, (n,))), x.T.reshape(n)[::-1])]
    for result, expected in cases:
        np.testing.assert_array_equal(result.numpy(), expected)
        np.testing.assert_array_equal(result.numpy(), element_by_element(result))
        # Partial requests: runs that start and end inside input rows.
        np.testing.assert_array_equal(result[1:][..., 1:-1], expected[1:][..., 1:-1])



def reshape_targets(shape):
    n = int(np.prod(shape))
    targets = [(n,), (-1,), shape[::-1], (1, *shape), (*shape, 1)]
    if n and n % 2 == 0:
        targets += [(2, -1), (-1, 2), (n // 2, 1, 2)]
    if n == 1:
        targets.append(())
    if n == 0:
        targets += [(0,), (3, 0), (0, 2, 0)]
    return [t for t in targets if len(t) <= 8]


@pytest.mark.parametrize("shape", SHAPES)
def test_reshape_matches_numpy(shape):
    x = sample(shape)
    for source in sources(x):
        for target in reshape_targets(shape):
            if -1 in target and x.size == 0:
                continue
            check(qel.reshape(source, target), np.reshape(x, target))
        check(qel.flatten(source), x.reshape(-1))


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_reshape_and_flatten_keep_the_dtype(dtype):
    x = sample((3, 4), dtype)
    a = qel.asarray(x)
    check(a.reshape((2, 6)), x.reshape(2, 6))
    check(a.reshape(12), x.reshape(12))
    check(a.flatten(), x.reshape(-1))
    assert a.reshape((4, 3)).dtype is a.dtype


@pytest.mark.parametrize("shape, to", [((3000, 100), (1500, 200)), ((30, 100, 100), (300, 1000)), ((300_000,), (3, 100_000))])
def test_a_reshape_of_memory_in_row_major_order_reads_alike_at_every_read_size(shape, to):
    """A reshape of a NumPy array in C order views its memory at the new shape's strides: reads and reductions take
    that memory in place. They read it in pieces of the read size instead, and the variance's tiles followed them: at
    read size 512 its value moved in the last bits, and a sum took 20 times as long. Every value is now the
    default read size's at every read size. Memory not in row-major order is read in pieces, to the same values."""
    x = np.random.default_rng(4).standard_normal(shape)

    def results(source, read_size):
        r = qel.reshape(qel.asarray(source, params={"read_size": read_size} if read_size else None), to)
        out = np.empty(to)
        r.numpy(out=out)
        return [r.numpy(), out, np.asarray(r[1:3]), qel.flip(r, 0).numpy(), qel.sum(r).numpy(), qel.var(r).numpy(),
                qel.var(r, 1).numpy(), qel.mean(r, 0).numpy(), qel.argmax(r, 1).numpy(), (r * 2.0).numpy()]

    base = results(x, None)
    np.testing.assert_array_equal(base[0], x.reshape(to))
    np.testing.assert_allclose(base[6], x.reshape(to).var(axis=1), rtol=1e-12)
    for read_size in (64, 512, 4096):
        for got, want in zip(results(x, read_size), base):
            np.testing.assert_array_equal(got, want)
    strided = np.asfortranarray(x) if len(shape) > 1 else np.stack([x, x], 1)[:, 0]
    for got, want in zip(results(strided, 512), results(np.ascontiguousarray(strided), None)):
        np.testing.assert_allclose(got, want, rtol=1e-12)


def test_reshape_identity_and_inference():
    a = qel.asarray(sample((2, 3)))
    assert qel.reshape(a, a.shape) is a
    assert qel.reshape(a, (2, -1)) is a
    v = qel.asarray(sample((6,)))
    assert qel.flatten(v) is v
    assert qel.reshape(a, 6).shape == (6,)
    assert qel.reshape(a, (-1, 2)).shape == (3, 2)
    assert qel.reshape(qel.asarray(np.float32(3)), (1, 1)).shape == (1, 1)
    assert qel.reshape(qel.asarray(sample((1,))), ()).shape == ()
    assert qel.flatten(7).shape == (1,)
    assert qel.reshape(sample((0, 3)), (3, 0)).shape == (3, 0)
    # A NumPy argument gives a new Array even when nothing changes.
    x = sample((2, 3))
    assert isinstance(qel.reshape(x, (2, 3)), qel.Array)


@pytest.mark.parametrize("shape, exc, message", [
    ((-1, -1), ValueError, "Only one dimension can be inferred (-1)"),
    ((-1, -2), ValueError, "shape must be non negative or -1"),
    ((-1, -1, -2), ValueError, "Only one dimension can be inferred (-1)"),
    ((-2, -1, -1), ValueError, "shape must be non negative or -1"),
    ((4, -1), ValueError, "Cannot infer dimension size"),
    ((0, -1), ValueError, "Cannot infer dimension size"),
    ((4, 2), RuntimeError, "cannot reshape array of shape [2, 3] into shape [4, 2]"),
    ((1,) * 9, ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
    ((2**32, 2**32, 6), RuntimeError, "cannot reshape array of shape [2, 3] into shape [4294967296, 4294967296, 6]"),
])
def test_reshape_errors(shape, exc, message):
    with pytest.raises(exc) as info:
        qel.reshape(sample((2, 3)), shape)
    assert str(info.value) == message


def test_reshape_of_an_empty_array_infers_nothing():
    with pytest.raises(ValueError, match=r"Cannot infer dimension size"):
        qel.reshape(sample((0, 3)), (-1, 3))


# ---- squeeze, remove_dim, insert_dim and unsqueeze


@pytest.mark.parametrize("shape", SHAPES)
def test_squeeze_matches_numpy(shape):
    x = sample(shape)
    ones = tuple(d for d, e in enumerate(shape) if e == 1)
    for source in sources(x):
        check(qel.squeeze(source), np.squeeze(x))
        for dims in [ones[:1], ones[-1:], ones, tuple(d - len(shape) for d in ones)]:
            if dims:
                check(qel.squeeze(source, dim=dims), np.squeeze(x, axis=dims))
                check(qel.remove_dim(source, dims), np.squeeze(x, axis=dims))


def test_squeeze_and_remove_dim():
    x = sample((1, 3, 1))
    a = qel.asarray(x)
    assert qel.squeeze(a).shape == (3,)
    assert a.squeeze(dim=0).shape == (3, 1)
    assert a.remove_dim(-1).shape == (1, 3)
    b = qel.asarray(sample((2, 3)))
    assert qel.squeeze(b) is b
    assert qel.remove_dim(a, ()) is a
    assert qel.squeeze(a).dtype is a.dtype


@pytest.mark.parametrize("call, exc, message", [
    (lambda a: qel.squeeze(a, dim=1), RuntimeError,
     "cannot remove dim 1 with size 3 (only size-1 dims can be removed)"),
    (lambda a: qel.remove_dim(a, (0, -3)), RuntimeError, "duplicate dim 0"),
    (lambda a: qel.remove_dim(a, 3), ValueError, "dim 3 is out of bounds for array of dimension 3"),
    (lambda a: qel.remove_dim(a, -4), ValueError, "dim -4 is out of bounds for array of dimension 3"),
    (lambda a: qel.remove_dim(a, (0,) * 9), ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
    (lambda a: qel.squeeze(a, dim=(0,) * 9), ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
])
def test_squeeze_and_remove_dim_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call(qel.asarray(sample((1, 3, 1))))
    assert str(info.value) == message


def insert_positions(ndim):
    out_ndims = [ndim + 1, ndim + 2]
    forms = []
    for n, out in zip((1, 2), out_ndims):
        for combo in itertools.combinations(range(-out, out), n):
            normalized = {c % out for c in combo}
            if len(normalized) == n and out <= 8:
                forms.append(combo[0] if n == 1 else combo)
    return forms


@pytest.mark.parametrize("shape", SHAPES)
def test_insert_dim_matches_expand_dims(shape):
    x = sample(shape)
    for source in sources(x):
        for dims in insert_positions(len(shape))[::3]:
            expected = np.expand_dims(x, dims)
            check(qel.insert_dim(source, dims), expected)
            check(qel.unsqueeze(source, dims), expected)


def test_insert_dim_examples():
    a = qel.asarray(sample((3,)))
    b = qel.asarray(sample((2, 3)))
    assert qel.insert_dim(a, 0).shape == (1, 3)
    assert qel.insert_dim(a, 1).shape == (3, 1)
    assert qel.insert_dim(a, -1).shape == (3, 1)
    assert qel.insert_dim(b, (0, 2)).shape == (1, 2, 1, 3)
    assert qel.insert_dim(b, (0, -2)).shape == (1, 2, 1, 3)
    assert qel.insert_dim(b, (0, 1)).shape == (1, 1, 2, 3)
    assert qel.insert_dim(b, (3, 2)).shape == (2, 3, 1, 1)
    assert qel.insert_dim(b, (3, 0)).shape == (1, 2, 3, 1)
    assert b.unsqueeze(0).shape == b.insert_dim(0).shape == (1, 2, 3)
    assert qel.insert_dim(b, ()) is b
    eight = qel.asarray(np.zeros((1,) * 8))
    assert qel.insert_dim(eight, ()) is eight


@pytest.mark.parametrize("shape, dim, message", [
    ((2, 3), (1, -3), "repeated dim 1 in `dim` argument to insert_dim"),
    ((2, 3), (2, 2, 0), "repeated dim 2 in `dim` argument to insert_dim"),
    ((2, 3), 3, "dim 3 is out of bounds for array of dimension 3"),
    ((2, 3), -4, "dim -4 is out of bounds for array of dimension 3"),
    ((1,) * 8, 0, "Cannot insert dims: output ndim 9 exceeds maximum supported 8"),
    ((2, 3), (0,) * 7, "Cannot insert dims: output ndim 9 exceeds maximum supported 8"),
])
def test_insert_dim_errors(shape, dim, message):
    for f in (qel.insert_dim, qel.unsqueeze):
        with pytest.raises(ValueError) as info:
            f(sample(shape), dim)
        assert str(info.value) == message


# ---- permute_dims, swapdims and T


@pytest.mark.parametrize("shape", SHAPES)
def test_permute_dims_matches_transpose(shape):
    x = sample(shape)
    perms = list(itertools.permutations(range(len(shape))))
    perms = perms[:: max(1, len(perms) // 12)]
    for source in sources(x):
        check(qel.permute_dims(source), np.transpose(x))
        a = qel.asarray(source)
        check(a.T, x.T)
        for perm in perms:
            check(qel.permute_dims(source, perm), np.transpose(x, perm))
            check(qel.permute_dims(source, [p - len(shape) for p in perm]), np.transpose(x, perm))
        for d0, d1 in itertools.islice(itertools.product(range(-len(shape), len(shape)), repeat=2), 0, None, 5):
            check(qel.swapdims(source, d0, d1), np.swapaxes(x, d0, d1))


def test_permute_dims_forms_and_identity():
    a = qel.asarray(sample((2, 3, 4)))
    assert qel.permute_dims(a).shape == (4, 3, 2)
    assert qel.permute_dims(a, [1, 0, 2]).shape == (3, 2, 4)
    assert a.permute_dims(range(3)) is a
    assert qel.permute_dims(a, (0, 1, 2)) is a
    assert qel.swapdims(a, 0, 2).shape == (4, 3, 2)
    assert qel.swapdims(a, -1, -2).shape == (2, 4, 3)
    assert qel.swapdims(a, 1, 1) is a
    v = qel.asarray(sample((5,)))
    assert v.T is v
    s = qel.asarray(np.int8(3))
    assert s.T is s
    assert a.T.dtype is a.dtype
    assert a.T.T.shape == a.shape


@pytest.mark.parametrize("call, exc, message", [
    (lambda a: qel.permute_dims(a, (0, 1)), RuntimeError, "dims length 2 does not match array ndim 3"),
    (lambda a: qel.permute_dims(a, (0, 0, 1)), RuntimeError, "duplicate dim 0 in dims [0, 0, 1]"),
    (lambda a: qel.permute_dims(a, (0, -3, 1)), RuntimeError, "duplicate dim 0 in dims [0, 0, 1]"),
    (lambda a: qel.permute_dims(a, (0, 1, 3)), ValueError, "dim 3 is out of bounds for array of dimension 3"),
    (lambda a: qel.permute_dims(a, (0,) * 9), ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
    (lambda a: qel.swapdims(a, 0, 3), ValueError, "dim 3 is out of bounds for array of dimension 3"),
    (lambda a: qel.swapdims(a, -4, 0), ValueError, "dim -4 is out of bounds for array of dimension 3"),
    (lambda a: qel.swapdims(np.int8(1), 0, 0), ValueError, "dim 0 is out of bounds for array of dimension 0"),
])
def test_permute_dims_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call(qel.asarray(sample((2, 3, 4))))
    assert str(info.value) == message


def test_permute_dims_refuses_strings_and_non_sequences():
    a = qel.asarray(sample((2, 3)))
    for dims in ("01", 5, {0: 1}):
        with pytest.raises(TypeError) as info:
            a.permute_dims(dims)
        assert info.value.__notes__ == ["while processing 'dims'"]
    with pytest.raises(TypeError) as info:
        qel.permute_dims(a, [0, 1.5])
    assert info.value.__notes__ == ["while processing 'dims'"]
    with pytest.raises(OverflowError):
        qel.permute_dims(a, [0, 2**40])


# ---- broadcast


@pytest.mark.parametrize("shape, target", [
    ((1, 3), (2, 3)), ((3, 1), (3, 4)), ((1, 1), (0, 5)), ((3, 1), (3, 0)), ((2, 3), (2, 3)), ((), ()),
    ((1,), (7,)), ((2, 1, 3), (2, 4, 3)), ((1, 2, 1, 2, 1, 2, 1, 2), (3, 2, 1, 2, 2, 2, 1, 2)),
])
def test_broadcast_matches_broadcast_to(shape, target):
    x = sample(shape)
    for source in sources(x):
        check(qel.broadcast(source, target), np.broadcast_to(x, target))
        with_minus_one = tuple(-1 if e == t else t for e, t in zip(shape, target))
        check(qel.broadcast(source, with_minus_one), np.broadcast_to(x, target))


def test_broadcast_identity():
    r = qel.asarray(sample((1, 3)))
    assert qel.broadcast(r, (-1, 3)) is r
    assert qel.broadcast(r, (1, 3)) is r
    assert r.broadcast((2, 3)).dtype is r.dtype


@pytest.mark.parametrize("target, exc, message", [
    ((3,), ValueError, "Cannot broadcast array of shape [1, 3] to shape [3]: different number of dimensions"),
    ((-1, -1, 3), ValueError,
     "Cannot broadcast array of shape [1, 3] to shape [-1, -1, 3]: different number of dimensions"),
    ((2, -2), ValueError, "Invalid broadcast shape dimension: expected non-negative or -1, got -2"),
    ((2, 4), RuntimeError, "cannot broadcast dim 1 from length 3 to length 4"),
    ((2**62, 3), RuntimeError, "shape has overflowed u64 product with itemsize 4: [4611686018427387904, 3]"),
    ((1,) * 9, ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
])
def test_broadcast_errors(target, exc, message):
    with pytest.raises(exc) as info:
        qel.broadcast(sample((1, 3)), target)
    assert str(info.value) == message


# ---- flip, roll, tile and repeat


@pytest.mark.parametrize("shape", SHAPES)
def test_flip_matches_numpy(shape):
    x = sample(shape)
    ndim = len(shape)
    dim_forms = [None] + [d for d in range(-ndim, ndim)] + [tuple(range(ndim)), tuple(range(0, ndim, 2))]
    for source in sources(x):
        for dim in dim_forms:
            if dim == ():
                continue
            expected = np.flip(x, axis=dim) if ndim else x
            check(qel.flip(source, dim), expected)


@pytest.mark.parametrize("shape", [s for s in SHAPES if s])
def test_roll_tile_repeat_match_numpy(shape):
    x = sample(shape)
    for source in sources(x):
        for dim in range(-len(shape), len(shape)):
            for shift in (1, -1, 2, 7, -13):
                check(qel.roll(source, shift, dim), np.roll(x, shift, axis=dim))
            for repeats in (0, 2, 3) if len(shape) < 8 else ():
                reps = [1] * len(shape)
                reps[dim] = repeats
                check(qel.tile(source, repeats, dim), np.tile(x, reps))
                check(qel.repeat(source, repeats, dim), np.repeat(x, repeats, axis=dim))


@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_reordering_keeps_the_dtype(dtype):
    x = sample((3, 4), dtype)
    a = qel.asarray(x)
    check(a.flip(), np.flip(x))
    check(a.roll(2, dim=1), np.roll(x, 2, axis=1))
    check(a.tile(2, dim=0), np.tile(x, (2, 1)))
    check(a.repeat(3, dim=-1), np.repeat(x, 3, axis=-1))
    check(a.T, x.T)
    check(a.slice((slice(1, 3), 2)), x[1:3, 2])
    assert a.flip().dtype is a.dtype


def test_reordering_examples_and_identity():
    a = qel.asarray(np.array([1, 2, 3, 4]))
    assert qel.flip(a).numpy().tolist() == [4, 3, 2, 1]
    b = qel.asarray(np.array([[0, 1, 2], [3, 4, 5]]))
    assert qel.flip(b, dim=(-1,)).numpy().tolist() == [[2, 1, 0], [5, 4, 3]]
    assert qel.flip(b, dim=()) is b
    s = qel.asarray(np.float32(2))
    assert qel.flip(s) is s
    r = qel.asarray(np.arange(5))
    assert qel.roll(r, 2).numpy().tolist() == [3, 4, 0, 1, 2]
    assert qel.roll(r, 0) is r
    assert qel.roll(b, 1, dim=0).numpy().tolist() == [[3, 4, 5], [0, 1, 2]]
    assert qel.roll(qel.asarray(np.zeros(0)), 3).shape == (0,)
    t = qel.asarray(np.array([1, 2, 3]))
    assert qel.tile(t, 2).numpy().tolist() == [1, 2, 3, 1, 2, 3]
    assert qel.repeat(t, 2).numpy().tolist() == [1, 1, 2, 2, 3, 3]
    assert qel.tile(t, 1) is t
    assert qel.repeat(t, 1) is t
    assert qel.tile(t, 0).shape == qel.repeat(t, 0).shape == (0,)
    eight = qel.asarray(np.zeros((1,) * 8))
    assert qel.tile(eight, 1, dim=0) is eight


@pytest.mark.parametrize("call, exc, message", [
    (lambda b: qel.flip(b, dim=(0, -2)), RuntimeError, "duplicate dim 0 in flip"),
    (lambda b: qel.flip(b, dim=2), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda b: qel.flip(b, dim=(0,) * 9), ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
    (lambda b: qel.roll(b, 1), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda b: qel.roll(b, 0), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda b: qel.tile(b, 1), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda b: qel.repeat(np.int8(1), 2), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda b: qel.roll(b, 1, dim=-3), ValueError, "dim -3 is out of bounds for array of dimension 2"),
    (lambda b: qel.tile(b, 2, dim=2), ValueError, "dim 2 is out of bounds for array of dimension 2"),
    (lambda b: qel.tile(np.zeros((1,) * 8), 2, dim=0), RuntimeError,
     "tile requires ndim < NDIM_MAX (8); got 8 (one extra dim is used internally during reads)"),
    (lambda b: qel.repeat(np.zeros((1,) * 8), 2, dim=0), RuntimeError,
     "repeat requires ndim < NDIM_MAX (8); got 8 (one extra dim is used internally during reads)"),
    (lambda b: qel.tile(np.zeros((1,) * 8), 2), ValueError, "dim must be specified for arrays with ndim != 1"),
    (lambda b: qel.tile(np.zeros(2), 2**63, dim=0), RuntimeError,
     "tile overflow: shape[0] (2) * repeats (9223372036854775808) exceeds u64"),
    (lambda b: qel.repeat(np.zeros(2), 2**63, dim=0), RuntimeError,
     "repeat overflow: shape[0] (2) * repeats (9223372036854775808) exceeds u64"),
    (lambda b: qel.tile(np.zeros(2), 2**62, dim=0), RuntimeError,
     "shape has overflowed u64 product with itemsize 8: [9223372036854775808]"),
    (lambda b: qel.repeat(np.zeros(2), 2**62, dim=0), RuntimeError,
     "shape has overflowed u64 product with itemsize 8: [9223372036854775808]"),
])
def test_reordering_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call(qel.asarray(np.array([[0, 1, 2], [3, 4, 5]])))
    assert str(info.value) == message


# ---- argument conversion (signatures, documentation and binding errors: test_signatures.py)


@pytest.mark.parametrize("call, exc, parameter", [
    (lambda a: qel.reshape(a, [2, 3]), TypeError, "shape"),
    (lambda a: qel.reshape(a, 2.0), TypeError, "shape"),
    (lambda a: qel.reshape(a, (2, 2**70)), OverflowError, "shape"),
    (lambda a: qel.broadcast(a, [1, 3]), TypeError, "shape"),
    (lambda a: qel.squeeze(a, dim=[0]), TypeError, "dim"),
    (lambda a: qel.insert_dim(a, None), TypeError, "dim"),
    (lambda a: qel.remove_dim(a, (0, 2**31)), OverflowError, "dim"),
    (lambda a: qel.flip(a, dim=1.0), TypeError, "dim"),
    (lambda a: qel.swapdims(a, 0, "1"), TypeError, "dim1"),
    (lambda a: qel.roll(a, 1.5), TypeError, "shift"),
    (lambda a: qel.roll(a, 2**63, 0), OverflowError, "shift"),
    (lambda a: qel.roll(a, 1, dim=2**31), OverflowError, "dim"),
    (lambda a: qel.tile(a, -1), OverflowError, "repeats"),
    (lambda a: qel.tile(a, 2.0), TypeError, "repeats"),
    (lambda a: a.repeat(-1), OverflowError, "repeats"),
    (lambda a: a.repeat(2, dim="0"), TypeError, "dim"),
])
def test_typed_parameters_carry_a_note(call, exc, parameter):
    with pytest.raises(exc) as info:
        call(qel.asarray(sample((2, 3))))
    assert info.value.__notes__ == [f"while processing '{parameter}'"]


def test_typed_parameters_are_converted_before_the_array():
    with pytest.raises(TypeError) as info:
        qel.reshape("not an array", [2])
    assert info.value.__notes__ == ["while processing 'shape'"]
    assert str(info.value) == "expected an int, or a tuple of ints, got list"


def test_every_parameter_binds_by_keyword():
    a = qel.asarray(sample((2, 3)))
    assert qel.tile(array=a, repeats=2, dim=1).shape == (2, 6)
    assert a.swapdims(dim0=0, dim1=1).shape == (3, 2)


def test_transpose_property():
    assert qel.Array.T.__doc__ == ("Reverses all dims; shorthand for `permute_dims()` with no arguments. "
                                   "See [`qel.permute_dims()`][qel.permute_dims].")
    a = qel.asarray(sample((2, 3)))
    with pytest.raises(AttributeError):
        a.T = a


def test_views_share_the_input_and_build_no_copy():
    x = sample((4, 6))
    a = qel.asarray(x)
    view = a.reshape((6, 4)).T.flip(dim=0).roll(1, dim=1).tile(2, dim=0).repeat(2, dim=1)
    expected = np.repeat(np.tile(np.roll(np.flip(x.reshape(6, 4).T, 0), 1, 1), (2, 1)), 2, 1)
    check(view, expected)
    # Reading the view reads the NumPy buffer as it is now.
    x[0, 0] = 99
    expected = np.repeat(np.tile(np.roll(np.flip(x.reshape(6, 4).T, 0), 1, 1), (2, 1)), 2, 1)
    np.testing.assert_array_equal(view.numpy(), expected)
    assert "Repeat<Tile<Roll<Flip<PermuteDims<Reshape<Plain>>>>>>" in repr(view)


def test_random_chains_over_compact_storage():
    rng = np.random.default_rng(7)
    for _ in range(40):
        shape = tuple(int(e) for e in rng.integers(1, 5, size=rng.integers(1, 4)))
        x = rng.integers(0, 100, size=shape).astype(np.int16)
        a = qel.compact(x, params={"block_shape": [int(rng.integers(1, e + 1)) for e in shape]})
        for _ in range(4):
            ndim = x.ndim
            op = rng.integers(0, 7)
            dim = int(rng.integers(-ndim, ndim))
            if op == 0:
                a, x = a.flip(dim=dim), np.flip(x, dim)
            elif op == 1:
                shift = int(rng.integers(-5, 6))
                a, x = a.roll(shift, dim=dim), np.roll(x, shift, dim)
            elif op == 2 and ndim < 7:
                r = int(rng.integers(0, 3))
                reps = [1] * ndim
                reps[dim] = r
                a, x = a.tile(r, dim=dim), np.tile(x, reps)
            elif op == 3 and ndim < 7:
                r = int(rng.integers(0, 3))
                a, x = a.repeat(r, dim=dim), np.repeat(x, r, dim)
            elif op == 4:
                a, x = a.T, x.T
            elif op == 5:
                a, x = a.flatten(), x.reshape(-1)
            elif op == 6 and x.shape[dim] > 1:
                index = (slice(None),) * (dim % ndim) + (slice(1, None),)
                a, x = a.slice(index), x[index]
        np.testing.assert_array_equal(a.numpy(), x)
        if x.ndim and x.shape[0] > 1:
            np.testing.assert_array_equal(a[1:], x[1:])


@pytest.mark.parametrize("dtype", [np.uint8, np.int16, np.float32, np.float64, np.complex128], ids=str)
@pytest.mark.parametrize("layout", ["C", "F", "strided"])
def test_flips_turned_in_place_in_any_destination(dtype, layout):
    """A flip of compact storage or of an expression has its input write a large box into the destination and reverses
    it there: each reversed dimension alone and together, whole rows swapped or single elements, at every element size,
    into destinations of either order and one whose rows lie apart; boxes that begin inside a block, in two parts."""
    # Whole, a box of at least a MiB (turned in place); the window, a small one (read into a buffer and copied).
    x = (np.random.default_rng(3).standard_normal((1400, 43, 19)) * 40).astype(dtype)
    inputs = {"compact": (qel.compact(x, params={"block_shape": [64, 8, 5], "read_size": 1 << 30}), x),
              "expression": (qel.asarray(x) * 2, (qel.asarray(x) * 2).numpy())}
    for name, (a, y) in inputs.items():
        for dims in (0, 1, 2, (0, 2), (0, 1, 2)):
            f = qel.flip(a, dims)
            expected = np.flip(y, dims)
            for box in ((slice(None), slice(None), slice(None)), (slice(5, 30), slice(2, 9), slice(1, 5))):
                want = expected[box]
                if layout == "strided":
                    out = np.zeros((want.shape[0], want.shape[1], want.shape[2] * 2), want.dtype)[:, :, ::2]
                else:
                    out = np.zeros(want.shape, want.dtype, order=layout)
                window = qel.slice(f, box)
                window.numpy(out=out)
                np.testing.assert_array_equal(out, want, err_msg=f"{name} {dims} {box}")
                np.testing.assert_array_equal(window.numpy(), want, err_msg=f"{name} {dims} {box}")
                np.testing.assert_array_equal(f[box], want, err_msg=f"{name} {dims} {box}")
