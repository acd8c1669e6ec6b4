"""Python arguments as arrays: weak and typed scalars, NumPy arrays wrapped in place, `Array` objects."""
import gc
import io
import sys
import weakref

import numpy as np
import pytest

import qel


@pytest.mark.parametrize("value,dtype,item", [
    (True, "bool", True), (False, "bool", False), (0, "i64", 0), (-1, "i64", -1), (2**63 - 1, "i64", 2**63 - 1),
    (-(2**63), "i64", -(2**63)), (2**63, "u64", 2**63), (2**64 - 1, "u64", 2**64 - 1), (1.5, "f64", 1.5),
    (float("inf"), "f64", float("inf")), (1 + 2j, "Complex<f64>", 1 + 2j),
    (np.bool_(True), "bool", True), (np.int8(-3), "i8", -3), (np.int16(-300), "i16", -300),
    (np.int32(7), "i32", 7), (np.int64(-2**63), "i64", -2**63), (np.uint8(255), "u8", 255),
    (np.uint16(65535), "u16", 65535), (np.uint32(2**32 - 1), "u32", 2**32 - 1), (np.uint64(2**64 - 1), "u64", 2**64 - 1),
    (np.float16(0.1), "f16", float(np.float16(0.1))), (np.float32(1.5), "f32", 1.5), (np.float64(0.1), "f64", 0.1),
    (np.complex64(1 + 2j), "Complex<f32>", 1 + 2j), (np.complex128(0.1 - 3j), "Complex<f64>", 0.1 - 3j),
    (np.array(5, np.uint8), "u8", 5), (np.array(-2.5, np.float32), "f32", -2.5),
])
def test_scalars(value, dtype, item):
    a = qel.asarray(value)
    assert repr(a) == f"Array(shape=(), dtype={dtype}, storage=Scalar)"
    got = a.item()
    assert got == item and type(got) is type(item)
    assert a.numpy().dtype == a.dtype


# Signalling NaNs with a sign and a payload (a part of each sign for complex types): every path that copies a
# zero-dimensional element must keep these bits, where widening an f16 or f32 to f64 and back would quieten them.
SIGNALLING = {
    np.float16: (np.uint16, [0x7c01, 0xfd55]), np.float32: (np.uint32, [0x7f800001, 0xffa00005]),
    np.float64: (np.uint64, [0x7ff0000000000001, 0xfff4000000000003]),
    np.complex64: (np.uint32, [0x7f800001, 0xffa00005]),
    np.complex128: (np.uint64, [0x7ff0000000000001, 0xfff4000000000003]),
}


def signalling_nans(dtype):
    """The signalling NaNs of `dtype` (one complex element of two signalling parts)."""
    part, raw = SIGNALLING[dtype]
    return np.array(raw, part).view(dtype)


def archived(x):
    buffer = io.BytesIO()
    qel.write_array(qel.asarray(x), buffer)
    buffer.seek(0)
    return qel.read_array(buffer).numpy()


def foreign_order(x):
    return x.byteswap().view(x.dtype.newbyteorder())


ZERO_D_COPIES = {
    "plain of one element": lambda x: qel.asarray(x.reshape(1)).plain((0,)).numpy(),
    "zero-d input": lambda x: qel.asarray(x).numpy(),
    "numpy scalar": lambda x: qel.asarray(x[()]).numpy(),
    "foreign byte order": lambda x: qel.asarray(foreign_order(x)).numpy(),
    "indexing": lambda x: qel.asarray(x.reshape(1))[0],
    "cast to its own type": lambda x: qel.cast(x, x.dtype).numpy(),
    "where": lambda x: qel.where(np.array([True, False]), x, np.zeros(2, x.dtype)).numpy()[0],
    "archive": archived,
    "archive of plain": lambda x: archived(qel.asarray(x.reshape(1)).plain((0,))),
}


@pytest.mark.parametrize("path", ZERO_D_COPIES)
@pytest.mark.parametrize("dtype", list(SIGNALLING))
def test_a_zero_d_copy_keeps_a_signalling_nan(dtype, path):
    nans = signalling_nans(dtype)
    for i in range(len(nans)):
        x = nans[i:i + 1].reshape(())
        got = np.asarray(ZERO_D_COPIES[path](x))
        assert got.dtype == x.dtype and got.shape == ()
        assert got.tobytes().hex() == x.tobytes().hex()


def test_subclasses_of_python_scalars():
    class MyInt(int):
        pass

    class MyFloat(float):
        pass

    assert repr(qel.asarray(MyInt(3))).endswith("dtype=i64, storage=Scalar)")
    assert repr(qel.asarray(MyFloat(3))).endswith("dtype=f64, storage=Scalar)")


@pytest.mark.parametrize("value", [2**64, -(2**63) - 1, 10**40])
def test_integer_beyond_64_bits(value):
    with pytest.raises(OverflowError) as e:
        qel.asarray(value)
    assert str(e.value) == "Integer value is too large to fit in 64 bits"


def test_array_likes_go_through_numpy():
    assert np.array_equal(qel.asarray([1, 2, 3]).numpy(), np.array([1, 2, 3]))
    assert qel.asarray([[1.0], [2.0]]).shape == (2, 1)
    assert qel.asarray(np.zeros((0, 3))).shape == (0, 3)
    assert qel.asarray(range(4)).dtype == np.int64
    with pytest.raises(ValueError):
        qel.asarray([[1], [2, 3]])  # NumPy's own refusal of a ragged list
    with pytest.raises(ValueError, match="^Unsupported dtype: dtype\\('O'\\)$"):
        qel.asarray(object())
    with pytest.raises(ValueError, match="^Unsupported dtype: dtype\\('<U1'\\)$"):
        qel.asarray("s")


def test_numpy_array_is_wrapped_in_place():
    x = np.arange(6, dtype=np.float64).reshape(2, 3)
    a = qel.asarray(x)
    x[1, 1] = 40.0
    assert a[1, 1] == 40.0
    # The node keeps the array alive; dropping the last `Array` releases it.
    ref = weakref.ref(x.base if x.base is not None else x)
    count = sys.getrefcount(x)
    b = qel.asarray(x)
    assert sys.getrefcount(x) == count + 1
    del b
    assert sys.getrefcount(x) == count
    del x, a
    gc.collect()
    assert ref() is None


def test_array_object_passes_through():
    a = qel.asarray(np.zeros(3))
    assert qel.asarray(a) is a


def test_refusals():
    with pytest.raises(ValueError, match="^Number of dimensions 9 exceeds the maximum supported 8$"):
        qel.asarray(np.zeros((1,) * 9))
    with pytest.raises(ValueError, match="^Negative strides are not supported$"):
        qel.asarray(np.arange(3)[::-1])
    with pytest.raises(ValueError, match="^Negative strides are not supported$"):
        qel.asarray(np.zeros((2, 3))[:, ::-1])
    # A negative stride on an extent of 1 is refused too; a transposed view is accepted with its strides.
    with pytest.raises(ValueError):
        qel.asarray(np.lib.stride_tricks.as_strided(np.zeros(1), (1,), (-8,)))
    assert qel.asarray(np.zeros((2, 3)).T).shape == (3, 2)


def test_binding_errors_of_asarray():
    cases = [
        (lambda: qel.asarray(), "asarray() missing 1 required positional argument: 'value'"),
        (lambda: qel.asarray(1, 2), "asarray() takes 1 positional arguments but 2 were given"),
        (lambda: qel.asarray(1, dtyp=None), "asarray() got an unexpected keyword argument 'dtyp'"),
        (lambda: qel.asarray(1, value=2), "asarray() got multiple values for argument 'value'"),
        (lambda: qel.asarray(params={}), "asarray() missing 1 required positional argument: 'value'"),
    ]
    for call, text in cases:
        with pytest.raises(TypeError) as e:
            call()
        assert str(e.value) == text
    assert qel.asarray(value=3).item() == 3
