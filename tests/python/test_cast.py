"""Array casts: which (source, target) pairs are admitted, the converted values of every admitted pair (against
NumPy's `astype` where it computes the same thing, against the conversion rules where it does not), sweeps of
every value of the 8- and 16-bit sources, and the functions that cast: `cast`, `Array.cast`,
`asarray(dtype=)`, `compact(dtype=)` and the casts that dispatch inserts."""
import inspect
import re
import sys

import numpy as np
import pytest

import qel

KINDS = [np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64,
         np.float16, np.float32, np.float64, np.complex64, np.complex128, np.bool_]
NAMES = {np.dtype(k): n for k, n in zip(KINDS, ["i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f16", "f32",
                                                 "f64", "Complex<f32>", "Complex<f64>", "bool"])}


def admitted(src, dst):
    """A complex value reaches no real type but bool."""
    return np.dtype(src).kind != "c" or np.dtype(dst).kind in "cb"


def storage_of(a):
    return re.fullmatch(r"Array\(shape=\(.*\), dtype=.*, storage=(.*)\)", repr(a)).group(1)


def same_values(got, expected):
    """Bit-identical, except that NaNs match any NaN."""
    got, expected = np.ascontiguousarray(got), np.ascontiguousarray(expected)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    if got.dtype.kind in "fc":
        # Real numbers and complex parts, one row per element.
        part = got.dtype if got.dtype.kind == "f" else np.dtype(f"f{got.dtype.itemsize // 2}")
        bits = {2: np.uint16, 4: np.uint32, 8: np.uint64}[part.itemsize]
        g, e = (v.reshape(-1).view(part).reshape(got.size, -1) for v in (got, expected))
        differs = ((g.view(bits) != e.view(bits)) & ~(np.isnan(g) & np.isnan(e))).any(axis=-1)
    else:
        differs = (got != expected).reshape(-1)
    assert not differs.any(), f"first differences at {np.flatnonzero(differs)[:5].tolist()}"


def saturating_truncation(x, dst):
    """Floats to an integer type: truncated toward zero, saturated at the type's limits, NaN giving 0."""
    info = np.iinfo(dst)
    t = np.trunc(x.astype(np.float64))  # f16 and f32 values are exact in f64
    high = t >= float(info.max + 1)  # a power of two, exact
    low = t < float(info.min)
    nan = np.isnan(t)
    r = np.where(high | low | nan, 0, t).astype(dst)
    r[high] = info.max
    r[low] = info.min
    return r


def expected_cast(x, dst):
    """The result that the conversion rules give for the NumPy array `x` cast to `dst`."""
    dst = np.dtype(dst)
    if x.dtype == np.bool_:
        # Any non-zero byte is true, whatever NumPy would make of it.
        x = x.view(np.uint8) != 0
    with np.errstate(all="ignore"):
        if dst == np.bool_:
            return x != 0
        if dst.kind == "c" and x.dtype.kind != "c":
            # The real part converts as to the part type, the imaginary part is +0.0.
            return expected_cast(x, np.float32 if dst == np.complex64 else np.float64).astype(dst)
        if dst == np.float16 and x.dtype == np.float64:
            # Rounded to f32 first, then to f16: NumPy rounds once.
            return x.astype(np.float32).astype(np.float16)
        if dst.kind in "iu" and x.dtype.kind == "f":
            return saturating_truncation(x, dst)
        # NumPy agrees: integers wrap, conversions to floats round once, complex parts convert alike.
        return x.astype(dst)


def check_cast(x, dst):
    got = qel.cast(x, dst)
    assert got.dtype == np.dtype(dst) and got.shape == x.shape
    same_values(got.numpy(), expected_cast(x, dst))


# ---------------------------------------------------------------------------------------------------------
# The matrix

@pytest.mark.parametrize("src", KINDS, ids=lambda k: NAMES[np.dtype(k)])
def test_matrix_row(src):
    a = qel.asarray(np.zeros((2, 3), src))
    for dst in KINDS:
        if dst is src:
            same = qel.cast(a, dst)
            assert same is not a and repr(same) == repr(a)
        elif admitted(src, dst):
            c = qel.cast(a, dst)
            assert repr(c) == f"Array(shape=(2, 3,), dtype={NAMES[np.dtype(dst)]}, storage=Cast<Plain>)"
        else:
            message = f"Unsupported cast from {NAMES[np.dtype(src)]} to {NAMES[np.dtype(dst)]}"
            with pytest.raises(TypeError, match="^" + re.escape(message) + "$"):
                qel.cast(a, dst)


def test_dtypes_without_a_scalar_kind():
    record = np.dtype([("a", "<i4"), ("b", "<f8")])
    s = qel.asarray(np.zeros(2, record))
    # Equal dtypes are the one cast a struct array has: its own node.
    assert storage_of(qel.cast(s, record)) == "Plain"
    for target in ("f4", [("a", "<i4")], np.dtype((np.int32, 2))):
        with pytest.raises(TypeError, match=r"^Unsupported cast from Dtype \{ fields: .* to "):
            qel.cast(s, target)
    # A scalar target with a sub-array shape, or a struct target, from a plain scalar source.
    f = qel.asarray(np.zeros(2, np.float32))
    with pytest.raises(TypeError, match=r"^Unsupported cast from f32 to Dtype \{ scalar: I32, shape: \[2\], "):
        qel.cast(f, np.dtype((np.int32, 2)))
    with pytest.raises(TypeError, match=r"^Unsupported cast from f32 to Dtype \{ fields: "):
        qel.cast(f, record)


# ---------------------------------------------------------------------------------------------------------
# Values

def every_value(dtype):
    """Every bit pattern of an 8- or 16-bit type (every byte, for bool)."""
    dtype = np.dtype(dtype)
    bits = np.arange(2 ** (8 * dtype.itemsize), dtype=np.uint8 if dtype.itemsize == 1 else np.uint16)
    return bits.view(dtype)


@pytest.mark.parametrize("dst", KINDS, ids=lambda k: NAMES[np.dtype(k)])
@pytest.mark.parametrize("src", [np.int8, np.uint8, np.bool_, np.int16, np.uint16, np.float16],
                         ids=lambda k: NAMES[np.dtype(k)])
def test_every_value_of_narrow_sources(src, dst):
    x = every_value(src)
    check_cast(x, dst)
    # A strided, two-dimensional view reads through the other loops.
    check_cast(x.reshape(-1, 4)[:, 1::2], dst)


def wide_values(dtype, rng, n=20000):
    """Random bit patterns (every NaN, infinity and subnormal kind among them for floats), random magnitudes
    around the integer types' limits, and edge values."""
    dtype = np.dtype(dtype)
    if dtype.kind == "c":
        part = wide_values(np.float32 if dtype == np.complex64 else np.float64, rng, n)
        z = np.empty(n, dtype)
        z.real, z.imag = part, rng.permutation(part)
        z[:4] = [0, complex(0.0, -0.0), complex(np.nan, 0), complex(0, np.inf)]
        return z
    bits = rng.integers(0, 256, n * dtype.itemsize, dtype=np.uint8).view(dtype).copy()
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        edges = [info.min, info.max, 0, 1, info.max - 1, info.min + 1, 127, 128, 255, 256, 32767, 32768, 65535,
                 65536, 65519, 65520, 2**24 + 1, 2**31 - 1, 2**31, 2**53 + 1, 2**63 - 1]
        edges = [e for e in edges if info.min <= e <= info.max]
        bits[:len(edges)] = edges
        return bits
    # Floats: a third random bits, a third integers-sized magnitudes of either sign, a third around 1.
    third = n // 3
    bits[third:2 * third] = rng.choice([-1, 1], third) * rng.uniform(0, 2, third) * np.exp2(rng.integers(0, 66, third))
    bits[2 * third:] = rng.standard_normal(n - 2 * third)
    edges = [0.0, -0.0, np.inf, -np.inf, np.nan, -np.nan, 0.5, -0.5, 0.9, -0.9, 1.5, -1.5, 2.5, -2.9, 127.9, 128.0,
             -128.0, -129.0, 255.9, 256.0, 300.7, 32767.5, 32768.0, -32769.0, 65535.9, 65536.0, 65504.0, 65519.0,
             65520.0, 2.0**31, 2.0**31 - 1, -2.0**31, -2.0**31 - 1, 2.0**32, 2.0**63, -2.0**63, 2.0**64, 1e20, -1e20,
             2.0**-24, 2.0**-25, 3 * 2.0**-26, 2.0**-14 - 2.0**-25]
    bits[:len(edges)] = np.array(edges, np.float64).astype(dtype)
    if dtype == np.float64:
        # The largest f64 below 2^63 and 2^64, the values nearest the limits that are not saturated.
        bits[len(edges):len(edges) + 2] = [np.nextafter(2.0**63, 0), np.nextafter(2.0**64, 0)]
    return bits


WIDE_PAIRS = [(s, d) for s in (np.int32, np.int64, np.uint32, np.uint64, np.float32, np.float64, np.complex64,
                                 np.complex128) for d in KINDS if admitted(s, d)]


@pytest.mark.parametrize("src,dst", WIDE_PAIRS, ids=[f"{NAMES[np.dtype(s)]}-{NAMES[np.dtype(d)]}" for s, d in WIDE_PAIRS])
def test_values_of_wide_sources(src, dst):
    x = wide_values(src, np.random.default_rng(np.dtype(src).num * 31 + np.dtype(dst).num))
    check_cast(x, dst)
    check_cast(x[1::7], dst)


@pytest.mark.parametrize("x,dst,expected", [
    # Saturation and NaN, where NumPy's result depends on the processor.
    ([np.nan, np.inf, -np.inf, 1e20, -1e20, -2.9, 2.9, -0.0], np.int32,
     [0, 2**31 - 1, -2**31, 2**31 - 1, -2**31, -2, 2, 0]),
    ([1e20, -1e20, np.nan, 2.0**63, np.nextafter(2.0**63, 0)], np.int64,
     [2**63 - 1, -2**63, 0, 2**63 - 1, 2**63 - 1024]),
    ([-1.5, 300.7, 255.9, np.nan, 2.0**64, np.nextafter(2.0**64, 0)], np.uint8, [0, 255, 255, 0, 255, 255]),
    ([-1.5, 2.0**64, np.nextafter(2.0**64, 0), -np.inf], np.uint64, [0, 2**64 - 1, 2**64 - 2048, 0]),
    ([-2.9, 127.9, -128.9, -300.0], np.int8, [-2, 127, -128, -128]),
])
def test_float_to_integer_saturates(x, dst, expected):
    assert qel.cast(np.array(x, np.float64), dst).numpy().tolist() == expected
    # From f32 the values round first (2^63 - 1024 becomes 2^63); the rule is the same.
    with np.errstate(all="ignore"):
        x32 = np.array(x, np.float32)
    assert qel.cast(x32, dst).numpy().tolist() == saturating_truncation(x32, dst).tolist()


def test_f64_to_f16_rounds_through_f32():
    # Just above the tie between 1 and the next f16: rounding to f32 lands on the tie, which goes to even.
    x = np.array([1 + 2.0**-11 + 2.0**-40, -(1 + 2.0**-11 + 2.0**-40), 65520.0 - 2.0**-20, 65519.99, 0.1])
    got = qel.cast(x, np.float16).numpy()
    assert got.tolist() == [1.0, -1.0, np.inf, 65504.0, float(np.float16(np.float32(0.1)))]
    assert x.astype(np.float16)[0] != got[0]  # NumPy rounds once


def test_64_bit_integers_round_once_to_f32():
    # 2^63 + 2^39 + 1 lies above the f32 tie 2^63 + 2^39; through f64 it would land on it and round to even.
    x = np.array([2**63 + 2**39 + 1, 2**64 - 1, 2**24 + 1], np.uint64)
    assert qel.cast(x, np.float32).numpy().tolist() == [2.0**63 + 2.0**40, 2.0**64, 2.0**24]
    y = np.array([-(2**62 + 2**38 + 1), 2**62 + 2**38 + 1], np.int64)
    assert qel.cast(y, np.float32).numpy().tolist() == [-(2.0**62 + 2.0**39), 2.0**62 + 2.0**39]
    assert qel.cast(y, np.complex64).numpy().tolist() == [complex(-(2.0**62 + 2.0**39), 0), complex(2.0**62 + 2.0**39)]


def test_nan_to_f16_stays_a_quiet_nan():
    x = np.array([0x7f800001, 0xffc00000, 0x7fbfffff], np.uint32).view(np.float32)
    bits = qel.cast(x, np.float16).numpy().view(np.uint16)
    assert ((bits & 0x7e00) == 0x7e00).all()


def test_bool_bytes_other_than_zero_and_one():
    b = np.array([0, 1, 2, 128, 255], np.uint8).view(np.bool_)
    assert qel.cast(b, np.int16).numpy().tolist() == [0, 1, 1, 1, 1]
    assert qel.cast(b, np.float64).numpy().tolist() == [0.0, 1.0, 1.0, 1.0, 1.0]
    assert qel.cast(b, np.complex64).numpy().tolist() == [0, 1, 1, 1, 1]
    # The cast to another type writes only 0 and 1; the same type returns the node, bytes and all.
    assert qel.cast(qel.cast(b, np.uint8), np.bool_).numpy().view(np.uint8).tolist() == [0, 1, 1, 1, 1]
    assert qel.cast(b, np.bool_).numpy().view(np.uint8).tolist() == [0, 1, 2, 128, 255]


def test_casts_of_casts_and_of_other_nodes():
    x = np.arange(-6, 6, dtype=np.int32).reshape(3, 4)
    c = qel.cast(qel.cast(x, np.float16), np.int8)
    assert storage_of(c) == "Cast<Cast<Plain>>"
    assert c.numpy().tolist() == x.tolist()
    s = qel.cast(qel.add(x, 1), np.uint8)
    assert s.numpy().tolist() == (x + 1).astype(np.uint8).tolist()
    assert c[1:, 1:3].tolist() == x[1:, 1:3].tolist()
    assert qel.cast(qel.compact(x), np.float64).numpy().tolist() == x.tolist()
    # A broadcast scalar converted once and repeated.
    assert qel.cast(np.broadcast_to(np.float32(2.5), (3, 2)), np.int64).numpy().tolist() == [[2, 2]] * 3


# ---------------------------------------------------------------------------------------------------------
# The functions

def test_cast_function_and_method():
    x = np.arange(6, dtype=np.int16).reshape(2, 3)
    a = qel.asarray(x)
    for c in (qel.cast(a, "float32"), qel.cast(array=a, dtype=np.float32), a.cast(np.dtype("f4")),
              a.cast(dtype="float32"), qel.cast(x, "f4")):
        assert repr(c) == "Array(shape=(2, 3,), dtype=f32, storage=Cast<Plain>)"
        assert c.numpy().tolist() == x.tolist()
    # The result's dtype is the descriptor made from the argument.
    d = np.dtype("float32")
    assert qel.cast(a, "float32").dtype is d and a.cast(d).dtype is d
    assert str(inspect.signature(qel.cast)) == "(array, dtype)"
    assert str(inspect.signature(qel.Array.cast)) == "(self, /, dtype)"
    assert qel.cast.__doc__.startswith("Casts each element of `array` to a new dtype.")
    assert qel.Array.cast.__doc__.startswith("Casts each element of the array to a new dtype.")


def test_cast_of_values_that_are_not_arrays():
    s = qel.cast(3, "float32")
    assert s.shape == () and s.dtype == np.float32 and s.item() == 3.0
    assert qel.cast([1, 2, 300], "int8").numpy().tolist() == [1, 2, 44]
    assert qel.cast(np.float64(2.5), np.uint8).item() == 2
    assert qel.cast(1 + 2j, bool).item() is True


def test_cast_errors():
    a = qel.asarray(np.zeros(3, np.float32))
    with pytest.raises(TypeError, match=r"^dtype must be a dtype-like object, not None$"):
        qel.cast(a, None)
    with pytest.raises(TypeError, match=r"^dtype must be a dtype-like object, not None$"):
        a.cast(None)
    # The array converts first: its failure wins over a bad dtype.
    with pytest.raises(ValueError, match=r"^Number of dimensions 9 exceeds the maximum supported 8$"):
        qel.cast(np.zeros((1,) * 9), None)
    with pytest.raises(TypeError, match="not understood"):
        qel.cast(a, "nonsense")
    with pytest.raises(ValueError):
        qel.cast(a, "U3")
    with pytest.raises(ValueError, match=r"^Non-native byte order is not supported$"):
        qel.cast(a, ">f8")
    with pytest.raises(TypeError):
        qel.cast(a)
    with pytest.raises(TypeError):
        a.cast()


def test_asarray_with_dtype():
    x = np.array([-1.5, 0.5, 2.0, 300.0])
    a = qel.asarray(x)
    c = qel.asarray(x, dtype=np.uint8)
    assert storage_of(c) == "Cast<Plain>" and c.numpy().tolist() == [0, 0, 2, 255]
    assert qel.asarray(a, dtype="f2").numpy().tolist() == [-1.5, 0.5, 2.0, 300.0]
    same = qel.asarray(a, dtype=a.dtype)
    assert same is not a and storage_of(same) == "Plain"
    assert qel.asarray(a, dtype=None) is a
    d = np.dtype("int64")
    assert qel.asarray(x, dtype=d).dtype is d
    # A refused cast leaves nothing behind that holds the NumPy array.
    z = np.ones(2, np.complex128)
    before = sys.getrefcount(z)
    for refused in (lambda: qel.asarray(z, dtype=np.float64), lambda: qel.cast(z, np.float64)):
        with pytest.raises(TypeError, match=r"^Unsupported cast from Complex<f64> to f64$"):
            refused()
    assert sys.getrefcount(z) == before
    # Parameters go with the wrapped NumPy array, under the cast.
    p = qel.asarray(x, dtype=np.float32, params={"block_shape": [2]})
    assert p.compact().numpy().tolist() == [-1.5, 0.5, 2.0, 300.0]


def test_compact_with_dtype():
    x = np.linspace(-3, 3, 1000).reshape(10, 100)
    for dtype in (np.int8, np.float16, np.complex64, np.bool_):
        c = qel.compact(x, dtype=dtype, params={"block_shape": [4, 32]})
        assert c.dtype == dtype and storage_of(c) == "Compact"
        same_values(c.numpy(), expected_cast(x, dtype))
    assert qel.compact(qel.asarray(x.astype(np.float32)), dtype="f8").numpy().tolist() == \
        x.astype(np.float32).astype(np.float64).tolist()


def test_dispatch_casts_operands_that_need_it():
    i16, i8 = np.arange(3, dtype=np.int16), np.arange(3, dtype=np.int8)
    r = qel.add(i16, i8)
    # The operand that already has the entry's type is not cast.
    assert storage_of(r) == "Add<Plain, Cast<Plain>>"
    assert r.numpy().tolist() == [0, 2, 4]
    u8 = np.array([200, 255], np.uint8)
    assert qel.add(u8, np.array([-1, 1], np.int8)).numpy().tolist() == [199, 256]
    assert storage_of(qel.divide(np.ones(2, np.int32), np.ones(2, np.int32))) == "Div<Cast<Plain>, Cast<Plain>>"
