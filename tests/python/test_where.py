"""`where` from Python: values against NumPy's `where` over one table of element layouts (every selection
loop: 1, 2, 4, 8 and 16-byte carriers, the two-u32 and two-u64 ones, and the byte-copy path for odd sizes and
low alignments), C and column-major destinations, broadcast and strided operands, 0-d and empty arrays,
condition bytes other than 0 and 1, an `out` that is also an input, the order of the checks, the dtype
object of the result, the signature and the documentation."""
import inspect

import numpy as np
import pytest

import qel
from support import random_bytes

# (name, NumPy dtype): one row per selection loop and element layout.
LAYOUTS = [
    ("bool", np.dtype("?")),
    ("u8", np.dtype("u1")),
    ("i16", np.dtype("i2")),
    ("f16", np.dtype("f2")),
    ("2 bytes align 1", np.dtype([("a", "u1"), ("b", "u1")])),
    ("3 bytes packed", np.dtype([("a", "u1"), ("b", "i2")])),
    ("f32", np.dtype("f4")),
    ("4 bytes align 2", np.dtype([("a", "i2"), ("b", "i2")], align=True)),
    ("4 bytes align 1", np.dtype([("a", "u1"), ("b", "u1", (3,))])),
    ("i64", np.dtype("i8")),
    ("f64", np.dtype("f8")),
    ("c64", np.dtype("c8")),
    ("8 bytes align 4", np.dtype([("a", "f4"), ("b", "i4")], align=True)),
    ("8 bytes align 2", np.dtype([("a", "i2", (4,))], align=True)),
    ("12 bytes", np.dtype([("a", "f4"), ("b", "f4"), ("c", "i4")], align=True)),
    ("c128", np.dtype("c16")),
    ("16 bytes align 8", np.dtype([("a", "f8"), ("b", "i8")], align=True)),
    ("16 bytes align 4", np.dtype([("a", "i4", (4,))], align=True)),
    ("32 bytes", np.dtype([("a", "f8", (2,)), ("b", "u1"), ("c", "f8")], align=True)),
    ("5 bytes, f32 at offset 1", np.dtype([("a", "u1"), ("f", "f4")])),
]

SHAPES = [(17,), (3, 33), (2, 3, 16), (), (0,), (4, 0, 3)]


def byte_where(c, x, y):
    """NumPy's `where` over the elements' bytes: exact for every dtype, padding and NaN payloads included."""
    shape = np.broadcast_shapes(np.shape(c), np.shape(x), np.shape(y))
    size = x.dtype.itemsize

    def as_bytes(a):
        a = np.ascontiguousarray(np.broadcast_to(a, shape))
        return a.view(np.uint8).reshape(shape + (size,)) * field_mask(a.dtype)

    return np.where(np.broadcast_to(c, shape)[..., None], as_bytes(x), as_bytes(y))


def field_mask(dtype):
    """Per byte of an element, whether a field covers it: NumPy's copies leave padding bytes alone."""
    mask = np.zeros(dtype.itemsize, bool)
    if dtype.fields is None:
        if dtype.subdtype is not None:
            mask[:] = np.tile(field_mask(dtype.subdtype[0]), int(np.prod(dtype.subdtype[1])))
        else:
            mask[:] = True
        return mask
    for field, offset in (v[:2] for v in dtype.fields.values()):
        mask[offset:offset + field.itemsize] |= field_mask(field)
    return mask


def result_bytes(a):
    """The elements' bytes, padding bytes set to 0."""
    a = np.array(a, order="C")
    return a.reshape(-1).view(np.uint8).reshape(a.shape + (a.dtype.itemsize,)) * field_mask(a.dtype)


@pytest.mark.parametrize("name,dtype", LAYOUTS, ids=[row[0] for row in LAYOUTS])
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_matches_numpy_where_for_every_layout(name, dtype, shape):
    rng = np.random.default_rng(len(name) * 31 + len(shape))
    c = rng.random(shape) < 0.5
    x = random_bytes(dtype, shape, rng)
    y = random_bytes(dtype, shape, rng)
    expected = byte_where(c, x, y)
    r = qel.where(c, x, y)
    assert r.shape == shape and r.dtype == dtype
    np.testing.assert_array_equal(result_bytes(r.numpy()), expected)
    for order in "CF":
        out = np.empty(shape, dtype, order=order)
        assert r.numpy(out=out) is out
        np.testing.assert_array_equal(result_bytes(out), expected)
    if dtype.fields is None:
        # NumPy's own `where` agrees with the byte-wise selection (NaN payloads included).
        np.testing.assert_array_equal(result_bytes(np.where(c, x, y)), expected)


@pytest.mark.parametrize("name,dtype", LAYOUTS, ids=[row[0] for row in LAYOUTS])
def test_strided_and_compact_operands(name, dtype):
    # Lines that are not contiguous for every operand take the strided loops; compact inputs come back in
    # pooled buffers.
    rng = np.random.default_rng(7)
    shape = (5, 40)
    c_full = rng.random((5, 80)) < 0.5
    x = random_bytes(dtype, shape, rng)
    y_full = random_bytes(dtype, (5, 80), rng)
    c, y = c_full[:, ::2], y_full[:, 1::2]
    expected = byte_where(c, x, y)
    np.testing.assert_array_equal(result_bytes(qel.where(c, x, y).numpy()), expected)
    np.testing.assert_array_equal(result_bytes(qel.where(qel.compact(c), qel.compact(x), y).numpy()), expected)
    np.testing.assert_array_equal(result_bytes(qel.where(c, x.T.copy().T, y).numpy()), expected)
    # A region of the result.
    np.testing.assert_array_equal(result_bytes(qel.where(c, x, y)[1:4, 3:37]), expected[1:4, 3:37])


@pytest.mark.parametrize("dtype", ["u1", "f4", "c8", "c16", [("a", "u1"), ("b", "i2")]], ids=str)
def test_broadcast_operands(dtype):
    dtype = np.dtype(dtype)
    rng = np.random.default_rng(3)
    c = rng.random((3, 1, 20)) < 0.5
    x = random_bytes(dtype, (4, 20), rng)
    y = random_bytes(dtype, (1,), rng)
    r = qel.where(c, x, y)
    assert r.shape == (3, 4, 20)
    np.testing.assert_array_equal(result_bytes(r.numpy()), byte_where(c, x, y))
    # y as a 0-d array and a condition that broadcasts the other way.
    y0 = random_bytes(dtype, (), rng)
    c1 = rng.random(20) < 0.5
    np.testing.assert_array_equal(result_bytes(qel.where(c1, x, y0).numpy()), byte_where(c1, x, y0))


def test_worked_examples():
    c = np.array([True, False, True, False])
    x = np.array([1, 2, 3, 4], np.int32)
    y = np.array([10, 20, 30, 40], np.int32)
    assert qel.where(c, x, y).numpy().tolist() == [1, 20, 3, 40]
    assert qel.where(np.ones(4, bool), x, y).numpy().tolist() == [1, 2, 3, 4]
    assert qel.where(np.zeros(4, bool), x, y).numpy().tolist() == [10, 20, 30, 40]
    # A bool of shape (2, 3) with i32 of (2, 3) and (3,): the second repeated along dim 0.
    c2 = np.array([[True, False, True], [False, True, False]])
    x2 = np.arange(6, dtype=np.int32).reshape(2, 3)
    y2 = np.array([-1, -2, -3], np.int32)
    np.testing.assert_array_equal(qel.where(c2, x2, y2).numpy(), np.where(c2, x2, y2))
    # Python bools select all of x or all of y over the broadcast shape of x and y.
    np.testing.assert_array_equal(qel.where(True, x2, y2).numpy(), x2)
    np.testing.assert_array_equal(qel.where(False, x2, y2).numpy(), np.broadcast_to(y2, (2, 3)))
    # Two Python ints give i64 of the condition's shape; 0-d arrays give one element.
    r = qel.where(c, 1, 2)
    assert r.dtype == np.int64 and r.numpy().tolist() == [1, 2, 1, 2]
    assert qel.where(np.array(False), np.array(1.5), np.array(2.5)).numpy().item() == 2.5
    # A NumPy scalar keeps its own type and is accepted beside an array of that type.
    f = np.array([1.0, 2.0, 3.0, 4.0], np.float32)
    r = qel.where(c, f, np.float32(0))
    assert r.dtype == np.float32 and r.numpy().tolist() == [1.0, 0.0, 3.0, 0.0]


@pytest.mark.parametrize("n", [4, 17, 100])
def test_condition_bytes_other_than_0_and_1_are_true(n):
    raw = np.resize(np.array([0, 1, 2, 255, 128, 0, 3], np.uint8), n)
    c = raw.view(np.bool_)
    for dtype in ["u1", "i2", "f4", "c8", "f8", "c16", [("a", "u1"), ("b", "i2")]]:
        x = np.zeros(n, dtype)
        y = np.ones(n, dtype) if np.dtype(dtype).fields is None else np.full(n, 1, "u1").repeat(3).view(dtype)
        expected = np.where((raw != 0)[:, None], result_bytes(x), result_bytes(y))
        np.testing.assert_array_equal(result_bytes(qel.where(c, x, y).numpy()), expected)
        # The strided loops too.
        x2, y2 = np.repeat(x, 2)[::2], np.repeat(y, 2)[::2]
        np.testing.assert_array_equal(result_bytes(qel.where(c, x2, y2).numpy()), expected)


@pytest.mark.parametrize("target", ["y", "x", "condition"])
def test_out_that_is_an_input(target):
    # y and the condition are read before x is written into the output: an `out` that is y's or the
    # condition's own memory must not see x's elements in their place.
    rng = np.random.default_rng(5)
    c = rng.random((6, 50)) < 0.5
    dtype = np.bool_ if target == "condition" else np.float32
    x = (rng.random((6, 50)) < 0.5) if target == "condition" else rng.random((6, 50)).astype(dtype)
    y = (rng.random((6, 50)) < 0.5) if target == "condition" else rng.random((6, 50)).astype(dtype)
    expected = np.where(c, x, y)
    out = {"y": y, "x": x, "condition": c}[target]
    assert qel.where(c, x, y).numpy(out=out) is out
    np.testing.assert_array_equal(out, expected)


def test_result_has_the_dtype_object_of_x():
    x = qel.asarray(np.arange(6, dtype=np.int16).reshape(2, 3))
    r = qel.where(np.ones((2, 3), bool), x, np.zeros((2, 3), np.int16))
    assert r.dtype is x.dtype
    s = np.dtype([("a", "u1"), ("b", "<f4")])
    r = qel.where(np.ones(2, bool), np.zeros(2, s), np.zeros(2, s))
    assert r.dtype == s


def test_storage_text():
    r = qel.where(np.ones(2, bool), np.zeros(2, np.int8), np.zeros(2, np.int8))
    assert "Where" in repr(r)


def test_errors_and_their_order():
    c = np.ones(3, bool)
    f32 = np.zeros(3, np.float32)
    with pytest.raises(RuntimeError, match=r"^expected dtype bool but got i32$"):
        qel.where(np.ones(3, np.int32), f32, f32)
    # The condition's dtype is checked before x and y are compared.
    with pytest.raises(RuntimeError, match=r"^expected dtype bool but got u8$"):
        qel.where(np.ones(3, np.uint8), f32, np.zeros(3, np.int64))
    with pytest.raises(RuntimeError, match=r"^x and y arrays must have the same dtype, got f32 and f64$"):
        qel.where(c, f32, 0.0)
    with pytest.raises(RuntimeError, match=r"^x and y arrays must have the same dtype, got i16 and i64$"):
        qel.where(c, np.zeros(3, np.int16), 1)
    # Broadcasting comes before both dtype checks.
    # The note names every operand's shape, a scalar's too, as NumPy's refusal does.
    with pytest.raises(RuntimeError,
                       match=r"^operands could not be broadcast together\nwith shapes \(2,\) \(3,\) \(2,\)$"):
        qel.where(np.ones(2, np.int32), np.zeros(3, np.float32), np.zeros(2, np.float64))
    with pytest.raises(RuntimeError, match=r"^operands could not be broadcast together\nwith shapes \(\) \(2,\) \(3,\)$"):
        qel.where(True, np.zeros(2, np.int32), np.zeros(3, np.int32))
    # The conversion of the arguments comes first, in their order.
    with pytest.raises(ValueError, match=r"^Unsupported dtype: dtype\('O'\)$"):
        qel.where(object(), 2**70, np.zeros(3, np.int32))
    with pytest.raises(OverflowError, match=r"^Integer value is too large to fit in 64 bits$"):
        qel.where(np.ones(2, np.int32), 2**70, object())
    # A cast to bool is the way to use another condition.
    np.testing.assert_array_equal(qel.where(qel.cast(np.array([0, 2, 0]), "bool"), f32 + 1, f32).numpy(),
                                  [0.0, 1.0, 0.0])


def test_binding_errors():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'y'"):
        qel.where(True, 1)
    r = qel.where(condition=np.array([True, False]), y=np.int8(5), x=np.array([1, 2], np.int8))
    assert r.numpy().tolist() == [1, 5]


def test_signature_and_documentation():
    assert str(inspect.signature(qel.where)) == "(condition, x, y)"
    assert qel.where.__doc__.startswith("Selects elements element-wise from `x` or `y` based on `condition`.")
    assert not hasattr(qel.Array, "where")


@pytest.mark.parametrize("dtype", ["i2", "f4", "c8", "f8", "c16"])
def test_operands_at_odd_addresses(dtype):
    # NumPy arrays over a buffer at an odd offset: the contiguous loops load and store unaligned.
    dtype = np.dtype(dtype)
    n = 1000

    def unaligned(values):
        a = np.frombuffer(bytearray(n * dtype.itemsize + 1), dtype=dtype, offset=1, count=n)
        a[:] = values
        assert not a.flags.aligned
        return a

    rng = np.random.default_rng(9)
    c = rng.random(n) < 0.5
    x = unaligned(rng.random(n) * 100)
    y = unaligned(-rng.random(n) * 100)
    expected = np.where(c, x, y)
    np.testing.assert_array_equal(qel.where(c, x, y).numpy(), expected)
    np.testing.assert_array_equal(qel.where(c, qel.compact(x), y).numpy(), expected)
