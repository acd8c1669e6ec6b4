"""`stack` and `concatenate`: joining arrays along a new or an existing dim, against NumPy."""
import io
import struct

import numpy as np
import pytest

import qel

STRUCT = np.dtype([("a", "u1"), ("b", "<i2")])


def parts(shape, count, dtype=np.int32):
    return [(np.arange(int(np.prod(shape))) + 100 * k).astype(dtype).reshape(shape) for k in range(count)]


def check(result, expected):
    assert isinstance(result, qel.Array)
    assert result.shape == expected.shape
    assert result.dtype == expected.dtype
    np.testing.assert_array_equal(result.numpy(), expected)
    for index in [(slice(min(1, expected.shape[0]), None),), (..., slice(0, min(1, expected.shape[-1])))]:
        if expected.ndim:
            np.testing.assert_array_equal(result[index], expected[index])


@pytest.mark.parametrize("shape", [(), (0,), (4,), (2, 3), (2, 0, 3), (1, 2, 1, 2, 1, 2, 1)])
@pytest.mark.parametrize("count", [1, 2, 3])
def test_stack_matches_numpy(shape, count):
    xs = parts(shape, count)
    for dim in range(-len(shape) - 1, len(shape) + 1):
        expected = np.stack(xs, axis=dim)
        check(qel.stack(xs, dim=dim), expected)
        check(qel.stack([qel.asarray(x) for x in xs], dim), expected)
        if all(x.size for x in xs):
            compact = [qel.compact(x, params={"block_shape": [min(2, e) for e in x.shape]}) for x in xs]
            check(qel.stack(compact, dim), expected)


@pytest.mark.parametrize("shapes, dim", [
    ([(2, 2), (1, 2)], 0), ([(2, 2), (2, 3)], 1), ([(3,), (0,), (2,)], 0), ([(2, 0), (2, 3), (2, 1)], -1),
    ([(1, 2, 1, 2, 1, 2, 1, 2), (1, 2, 1, 2, 1, 2, 1, 1)], 7), ([(4, 2)] * 40, 0), ([(2, 1)] * 3, 1),
])
def test_concatenate_matches_numpy(shapes, dim):
    xs = [(np.arange(int(np.prod(s))) + 100 * k).astype(np.int16).reshape(s) for k, s in enumerate(shapes)]
    expected = np.concatenate(xs, axis=dim)
    check(qel.concatenate(xs, dim=dim), expected)
    check(qel.concatenate(tuple(qel.asarray(x) for x in xs), dim), expected)
    compact = [qel.compact(x, params={"block_shape": [max(1, min(2, e)) for e in x.shape]}) if x.size
               else qel.asarray(x) for x in xs]
    check(qel.concatenate(compact, dim), expected)


@pytest.mark.parametrize("dtype", [np.int8, np.uint16, np.float16, np.float64, np.complex64, np.bool_, STRUCT],
                         ids=str)
def test_join_keeps_the_dtype(dtype):
    xs = [np.zeros((2, 3), dtype=dtype), np.ones((2, 3), dtype=dtype) if dtype != STRUCT
          else np.zeros((2, 3), dtype=dtype)]
    a = qel.asarray(xs[0])
    stacked = qel.stack([a, xs[1]])
    joined = qel.concatenate([a, xs[1]], dim=1)
    assert stacked.dtype is a.dtype and joined.dtype is a.dtype
    np.testing.assert_array_equal(stacked.numpy(), np.stack(xs))
    np.testing.assert_array_equal(joined.numpy(), np.concatenate(xs, axis=1))


def test_single_arrays():
    a = qel.asarray(np.arange(6).reshape(2, 3))
    assert qel.concatenate([a]) is a
    assert qel.concatenate([a], dim=1) is a
    x = np.arange(4)
    lone = qel.concatenate([x])
    assert isinstance(lone, qel.Array) and lone.numpy().tolist() == [0, 1, 2, 3]
    inserted = qel.stack([a], dim=1)
    appended = qel.stack([a], dim=2)
    assert repr(inserted).endswith("storage=InsertDim<Plain>)")
    assert repr(appended).endswith("storage=Stack<Plain>)")
    np.testing.assert_array_equal(inserted.numpy(), np.stack([a.numpy()], axis=1))
    np.testing.assert_array_equal(appended.numpy(), np.stack([a.numpy()], axis=2))
    assert qel.stack([a], dim=0).dtype is a.dtype


def test_sequences_and_scalars():
    assert qel.stack((1, 2, 3)).numpy().tolist() == [1, 2, 3]
    rows = np.arange(12).reshape(3, 4)
    np.testing.assert_array_equal(qel.stack(rows).numpy(), rows)
    np.testing.assert_array_equal(qel.concatenate(rows).numpy(), rows.reshape(-1))
    np.testing.assert_array_equal(qel.stack(range(3)).numpy(), [0, 1, 2])


@pytest.mark.parametrize("call, exc, message", [
    (lambda: qel.stack([]), ValueError, "arrays must contain at least one array"),
    (lambda: qel.concatenate(()), ValueError, "arrays must contain at least one array"),
    (lambda: qel.stack([np.zeros(3), np.zeros((3, 1))]), ValueError,
     "All arrays must have the same number of dimensions"),
    (lambda: qel.concatenate([np.zeros(3), np.zeros((1, 3))], dim=5), ValueError,
     "All arrays must have the same number of dimensions"),
    (lambda: qel.stack([np.zeros(3), np.zeros(3)], dim=2), ValueError,
     "dim 2 is out of bounds for array of dimension 2"),
    (lambda: qel.stack([np.zeros(3), np.zeros(3)], dim=-3), ValueError,
     "dim -3 is out of bounds for array of dimension 2"),
    (lambda: qel.concatenate([1, 2]), ValueError, "dim 0 is out of bounds for array of dimension 0"),
    (lambda: qel.concatenate([1, 2], dim=-1), ValueError, "dim -1 is out of bounds for array of dimension 0"),
    (lambda: qel.concatenate([np.zeros((2, 2)), np.zeros((1, 2))], dim=1), RuntimeError,
     "cannot stack arrays of different shapes: [2, 2] != [1, 2]"),
    (lambda: qel.stack([np.zeros(3), np.zeros(4)]), RuntimeError,
     "cannot stack arrays of different shapes: [3] != [4]"),
    (lambda: qel.stack([np.zeros(3, np.int32), np.zeros(3, np.float64)]), RuntimeError,
     "cannot stack arrays of different dtypes: i32 != f64"),
    (lambda: qel.concatenate([np.zeros(3, np.int32), np.zeros(3, np.float64)]), RuntimeError,
     "cannot stack arrays of different dtypes: i32 != f64"),
    (lambda: qel.stack([1, 2.5]), RuntimeError, "cannot stack arrays of different dtypes: i64 != f64"),
    (lambda: qel.stack([np.zeros((1,) * 8)] * 2), RuntimeError, "Too many dimensions: 9 (max=8)"),
    (lambda: qel.stack([np.zeros((1,) * 8)], dim=8), RuntimeError, "Too many dimensions: 9 (max=8)"),
    (lambda: qel.stack([np.zeros((1,) * 8)], dim=0), RuntimeError, "Too many dimensions: 9 (max=8)"),
])
def test_join_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize("f", [qel.stack, qel.concatenate])
def test_join_argument_errors(f):
    with pytest.raises(TypeError) as info:
        f("ab")
    assert info.value.__notes__ == ["while processing 'arrays'"]
    with pytest.raises(TypeError) as info:
        f(x for x in [np.zeros(2)])
    assert info.value.__notes__ == ["while processing 'arrays'"]
    with pytest.raises(TypeError) as info:
        f([np.zeros(2)], dim=None)
    assert info.value.__notes__ == ["while processing 'dim'"]
    with pytest.raises(OverflowError) as info:
        f([np.zeros(2)], dim=2**31)
    assert info.value.__notes__ == ["while processing 'dim'"]
    # Arguments before elements: a bad `dim` is reported although the elements are bad too.
    with pytest.raises(TypeError) as info:
        f([object()], dim="x")
    assert info.value.__notes__ == ["while processing 'dim'"]
    # An element that cannot be converted raises its own error, unchanged.
    with pytest.raises(ValueError) as info:
        f([np.zeros(2), object()])
    assert str(info.value) == "Unsupported dtype: dtype('O')"
    assert not getattr(info.value, "__notes__", None)


def read_varint(data, pos):
    value = shift = 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, pos


def first_frame_declaring(archive, more):
    """The archive with the frame of its first block declaring `more` bytes beyond what it holds; its length, its
    location and every other byte as they were."""
    data = bytearray(archive)
    pos = 4
    for _ in range(3):
        n, pos = read_varint(data, pos)
        pos += n
    _, _, data_at, _ = struct.unpack_from("<4Q", data, pos)
    assert data[data_at:data_at + 4] == b"\x28\xb5\x2f\xfd"
    descriptor = data[data_at + 4]
    single_segment = descriptor >> 5 & 1
    at = data_at + 5 + (not single_segment) + (0, 1, 2, 4)[descriptor & 3]
    size = (single_segment, 2, 4, 8)[descriptor >> 6]
    base = 256 if size == 2 else 0
    declared = int.from_bytes(data[at:at + size], "little") + base
    data[at:at + size] = (declared + more - base).to_bytes(size, "little")
    return bytes(data)


@pytest.mark.parametrize("mmap", [False, True])
@pytest.mark.parametrize("more", [8, -8])
def test_a_join_of_archives_with_a_damaged_block_is_refused_before_it_is_written(mmap, more, tmp_path):
    """A join's pieces stored as it writes are copied without decoding; a copied block whose frame does not declare
    the block's bytes is refused, as decoding it would be, and the write leaves the file as it was."""
    x = np.random.default_rng(3).standard_normal((1024, 3))
    params = {"block_shape": [64, 1], "block_shape_fixed_dims": [False, True], "block_size": 64 * 8, "filters": []}
    parts = tmp_path / "parts.qel"
    places = []
    with open(parts, "wb") as f:
        for k, start in enumerate(range(0, 1024, 256)):
            buf = io.BytesIO()
            qel.write_array(qel.compact(x[start:start + 256], params=params), buf)
            # The third piece's first block, after the blocks of two pieces are written.
            data = first_frame_declaring(buf.getvalue(), more) if k == 2 else buf.getvalue()
            places.append((f.tell(), len(data)))
            f.write(data)
    pieces = [qel.read_array(parts, offset=offset, len=length, mmap=mmap) for offset, length in places]
    message = f"Decompressed block holds {64 * 8 + more} bytes, expected {64 * 8}"
    with pytest.raises(RuntimeError, match=message):
        pieces[2].numpy()
    join = qel.concatenate(pieces)
    # Its undamaged part is copied as it is.
    whole = qel.concatenate([pieces[0], pieces[1], pieces[3]])
    path = tmp_path / "join.qel"
    with pytest.raises(RuntimeError, match=message):
        qel.write_array(join, path, params=params)
    assert not path.exists()
    qel.write_array(whole, path, params=params)
    before = path.read_bytes()
    with pytest.raises(RuntimeError, match=message):
        qel.write_array(join, path, append=True, params=params)
    assert path.read_bytes() == before
    np.testing.assert_array_equal(qel.read_array(path).numpy(), np.concatenate([x[:512], x[768:]]))
