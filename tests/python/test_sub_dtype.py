"""`dtype_sub_field` from Python: views against NumPy's `arr[name]` for packed and aligned structs, nested
structs, sub-array fields and 0-d arrays; fields at odd byte offsets through every consumer (the element-wise
engine, strided copies, read-out into a destination, compaction, reductions, `where`); each error text; the
signature and the documentation."""
import inspect

import numpy as np
import pytest

import qel

PACKED = np.dtype([("a", "u1"), ("f", "f4"), ("d", "f8"), ("h", "i2"), ("c", "c8")])
ALIGNED = np.dtype([("a", "u1"), ("f", "f4"), ("d", "f8"), ("h", "i2"), ("c", "c8")], align=True)
NESTED = np.dtype([("z", "u1"), ("inner", [("p", "i2"), ("q", "f8")]), ("w", "i4")])
SUB_ARRAYS = np.dtype([("u", "u1"), ("two", "i4", (2,)), ("three", "i4", (3,)), ("grid", "f2", (2, 3))])


def random_struct(dtype, shape, seed=0):
    raw = np.random.default_rng(seed).integers(0, 256, size=int(np.prod(shape, dtype=np.int64)) * dtype.itemsize,
                                               dtype=np.uint8)
    return raw.view(dtype).reshape(shape)


def same_bytes(a, b):
    a, b = np.ascontiguousarray(a), np.ascontiguousarray(b)
    assert a.shape == b.shape and a.dtype == b.dtype
    assert a.tobytes() == b.tobytes()


@pytest.mark.parametrize("dtype", [PACKED, ALIGNED, NESTED, SUB_ARRAYS], ids=["packed", "aligned", "nested", "sub-arrays"])
@pytest.mark.parametrize("shape", [(7,), (3, 5), (), (0, 4)], ids=str)
def test_fields_match_numpy(dtype, shape):
    arr = random_struct(dtype, shape)
    for name in dtype.names:
        view = qel.dtype_sub_field(arr, name)
        expected = arr[name]
        assert view.shape == shape
        # Read without a destination (zero copy), into C and column-major destinations (the copy path),
        # and a region of it.
        same_bytes(view.numpy(), expected)
        for order in "CF" if view.dtype.shape == () else "":
            out = np.empty(expected.shape, expected.dtype, order=order)
            assert view.numpy(out=out) is out
            same_bytes(out, expected)
        if len(shape) == 2 and shape[0] > 1:
            same_bytes(view[1:, 2:4], expected[1:, 2:4])
        # A compact input comes back in pooled buffers.
        same_bytes(qel.dtype_sub_field(qel.compact(arr), name).numpy(), expected)


def test_nested_struct_field_can_be_viewed_again():
    arr = random_struct(NESTED, (6,), seed=1)
    inner = qel.dtype_sub_field(arr, "inner")
    assert inner.dtype == NESTED["inner"]
    same_bytes(qel.dtype_sub_field(inner, "q").numpy(), arr["inner"]["q"])
    same_bytes(qel.dtype_sub_field(inner, "p").numpy(), arr["inner"]["p"])


def test_sub_array_field_keeps_its_shape_in_the_dtype():
    arr = random_struct(SUB_ARRAYS, (4,), seed=2)
    view = qel.dtype_sub_field(arr, "three")
    assert view.shape == (4,)
    assert view.dtype == np.dtype(("i4", (3,)))
    same_bytes(view.numpy(), arr["three"])


def test_two_i32_fields_example():
    dtype = np.dtype([("x", "i4"), ("y", "i4")])
    arr = np.array([(1, 10), (2, 20), (3, 30)], dtype)
    view = qel.dtype_sub_field(arr, "y")
    assert view.dtype == np.int32 and view.shape == (3,)
    assert view.numpy().tolist() == [10, 20, 30]
    grid = np.array([[(1, 2), (3, 4)], [(5, 6), (7, 8)]], dtype)
    assert qel.dtype_sub_field(grid, "x").shape == (2, 2)
    assert qel.dtype_sub_field(grid, "x").numpy().tolist() == [[1, 3], [5, 7]]
    # A NumPy structured scalar is a 0-d input.
    assert qel.dtype_sub_field(arr[1], "y").item() == 20


def test_out_that_overlaps_the_struct_input():
    # The field is read in place from the struct memory: an `out` over that memory, one element ahead of
    # the field it is filled from, must not see elements it has already written.
    arr = np.array([(1, 10), (2, 20), (3, 30), (4, 40)], [("x", "i4"), ("y", "i4")])
    expected = arr["x"].copy()
    out = arr.view(np.int32)[2:6]
    assert qel.dtype_sub_field(arr, "x").numpy(out=out) is out
    assert out.tolist() == expected.tolist()


def test_zero_dimensional_struct():
    dtype = np.dtype([("a", "u1"), ("f", "f4")])
    arr = np.array((7, 2.5), dtype)
    view = qel.dtype_sub_field(arr, "f")
    assert view.shape == () and view.numpy().item() == 2.5 and view.item() == 2.5


UNALIGNED = np.dtype([("a", "u1"), ("f", "f4"), ("d", "f8"), ("c", "c16")])


@pytest.mark.parametrize("n", [1, 7, 33, 1000])
def test_fields_at_odd_offsets_flow_through_every_consumer(n):
    rng = np.random.default_rng(n)
    arr = np.zeros(n, UNALIGNED)
    arr["a"] = rng.integers(0, 256, n)
    arr["f"] = rng.random(n) * 100
    arr["d"] = rng.random(n) * 100 - 50
    arr["c"] = rng.random(n) + 1j * rng.random(n)
    f = qel.dtype_sub_field(arr, "f")
    d = qel.dtype_sub_field(arr, "d")
    c = qel.dtype_sub_field(arr, "c")
    # The element-wise engine: one- and two-input kernels and a cast.
    same_bytes(qel.sqrt(f).numpy(), np.sqrt(arr["f"]))
    with np.errstate(invalid="ignore"):
        same_bytes(qel.sqrt(d).numpy(), np.sqrt(arr["d"]))
    same_bytes((f * f + 1).numpy(), arr["f"] * arr["f"] + np.float32(1))
    same_bytes(qel.add(d, d).numpy(), arr["d"] + arr["d"])
    same_bytes(qel.cast(f, "f8").numpy(), arr["f"].astype("f8"))
    same_bytes(qel.real(c).numpy(), arr["c"].real.copy())
    same_bytes(qel.less(f, 50).numpy(), arr["f"] < 50)
    # Strided copies and read-out into a destination, and regions.
    same_bytes(qel.dtype_sub_field(arr, "c").numpy(), arr["c"])
    out = np.empty(n, "f8")
    d.numpy(out=out)
    same_bytes(out, arr["d"])
    same_bytes(d[n // 2:], arr["d"][n // 2:])
    # Compaction of the view and of the source, and shape views over it.
    same_bytes(qel.compact(f).numpy(), arr["f"])
    same_bytes(qel.compact(d, params={"filters": ["bit-shuffle"]}).numpy(), arr["d"])
    same_bytes(qel.flip(d, 0).numpy(), arr["d"][::-1])
    # Reductions and selection.
    np.testing.assert_allclose(qel.sum(d).numpy(), arr["d"].sum(), rtol=1e-12)
    assert qel.sum(qel.dtype_sub_field(arr, "a")).item() == int(arr["a"].sum())
    same_bytes(qel.where(arr["a"] > 100, d, qel.negative(d)).numpy(), np.where(arr["a"] > 100, arr["d"], -arr["d"]))


def test_errors():
    plain = np.zeros(3, np.int32)
    dtype = np.dtype([("x", "i4"), ("y", "i4")])
    arr = np.zeros(3, dtype)
    name_of = qel.dtype_sub_field(arr, "x")  # noqa: F841  (built without error)
    # Letter case matters; a scalar dtype has no fields.
    with pytest.raises(RuntimeError, match=r"^dtype .* does not have a field named 'X'$"):
        qel.dtype_sub_field(arr, "X")
    with pytest.raises(RuntimeError, match=r"^dtype .* does not have a field named 'z'$"):
        qel.dtype_sub_field(arr, "z")
    with pytest.raises(RuntimeError, match=r"^dtype i32 does not have a field named 'x'$"):
        qel.dtype_sub_field(plain, "x")
    # An input dtype with a sub-array shape is refused, even when it has a field of that name.
    sub = qel.dtype_sub_field(np.zeros(2, [("v", "i4", (3,))]), "v")
    with pytest.raises(RuntimeError, match=r"^Can only take sub-field of a struct dtype with non-custom shape, "
                                           r"but got dtype Dtype"):
        qel.dtype_sub_field(sub, "v")
    structs = qel.dtype_sub_field(np.zeros(2, [("s", [("a", "i4")], (2,))]), "s")
    with pytest.raises(RuntimeError, match=r"^Can only take sub-field of a struct dtype with non-custom shape"):
        qel.dtype_sub_field(structs, "a")
    # A field of size zero.
    with pytest.raises(RuntimeError, match=r"^arrays of a zero-sized dtype are not supported: "
                                           r"Dtype \{ fields: \[\], shape: \[\], itemsize: 0, alignment: 1 \}$"):
        qel.dtype_sub_field(np.zeros(2, [("e", []), ("a", "i4")]), "e")
    # The name is read before the array is looked at.
    with pytest.raises(TypeError) as info:
        qel.dtype_sub_field(object(), 1)
    assert "while processing 'sub_field'" in getattr(info.value, "__notes__", [])
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'sub_field'"):
        qel.dtype_sub_field(arr)
    assert qel.dtype_sub_field(sub_field="y", array=arr).dtype == np.int32


def test_signature_and_documentation():
    assert str(inspect.signature(qel.dtype_sub_field)) == "(array, sub_field)"
    assert qel.dtype_sub_field.__doc__.startswith("Extracts one named field from a struct dtype array.")
    assert not hasattr(qel.Array, "dtype_sub_field")
    assert "SubDtype" in repr(qel.dtype_sub_field(np.zeros(1, [("x", "i4")]), "x"))
