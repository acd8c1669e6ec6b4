"""The one-operand functions: the math functions of `qel` (`absolute` ... `round`, `log` with and without a
base), the predicates `is_nan`, `is_finite`, `is_infinite` and the complex parts `real`, `imag`, with their
`Array` methods, operators and properties. Result dtypes follow the dispatch tables (as data here, one per
function the families register); values are checked against NumPy where it computes the same thing and
against the C library through ctypes for the functions that call it, f16 results over every pattern each
within its function's rounding; `power`'s square and square-root tables; every error text but the binder's
(test_signatures.py)."""
import ctypes
import math
import re

import numpy as np
import pytest

import qel
from support import registered_functions

LIBM = ctypes.CDLL("libm.so.6")


def c_function(name, ftype=np.float64, arity=1):
    """The C library's function `name` over `ftype`: its single-precision form (`sinf`) for f32."""
    single = np.dtype(ftype) == np.float32
    ctype = ctypes.c_float if single else ctypes.c_double
    f = getattr(LIBM, (name + "f") if single else name)
    f.restype, f.argtypes = ctype, [ctype] * arity
    return f


KINDS = ["u1", "i1", "u2", "i2", "u4", "i4", "u8", "i8", "f2", "f4", "f8", "c8", "c16", "?"]
QEL_NAMES = {"u1": "u8", "i1": "i8", "u2": "u16", "i2": "i16", "u4": "u32", "i4": "i32", "u8": "u64",
             "i8": "i64", "f2": "f16", "f4": "f32", "f8": "f64", "c8": "Complex<f32>", "c16": "Complex<f64>",
             "?": "bool"}
FLOATS = ["f2", "f4", "f8"]

# The dispatch tables: each op's cast kind and entries in search order, and the result dtype of an entry.
TABLES = {
    **{op: ("safe", FLOATS) for op in ["cos", "exp", "sin", "tan", "acos", "asin", "atan", "sqrt", "log"]},
    **{op: ("exact", FLOATS) for op in ["ceil", "floor", "round", "is_infinite", "is_nan", "is_finite"]},
    "sign": ("exact", ["i1", "u1", "u2", "i2", "u4", "i4", "u8", "i8", "f2", "f4", "f8"]),
    "square": ("exact", ["i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8", "c16"]),
    "absolute": ("exact", ["i1", "i2", "i4", "i8", "f2", "f4", "f8", "c8", "c16"]),
    "negative": ("safe", ["i1", "i2", "i4", "i8", "f2", "f4", "f8", "c8", "c16"]),
    "real": ("exact", ["c8", "c16"]),
    "imag": ("exact", ["c8", "c16"]),
}
OPS = {name: getattr(qel, name) for name in TABLES}
PART = {"c8": "f4", "c16": "f8"}
# The families whose functions this file tests, by the source of their rows.
FAMILIES = ["ops/op1.cpp", "ops/logical1.cpp", "ops/complex.cpp"]


def entry_result(op, kind):
    cast, entries = TABLES[op]
    for entry in entries:
        if (kind == entry) if cast == "exact" else np.can_cast(kind, entry, "safe"):
            if op.startswith("is_"):
                return np.dtype("?")
            if op in ("absolute", "real", "imag"):
                return np.dtype(PART.get(entry, entry))
            return np.dtype(entry)
    return None


def storage_of(a):
    return re.fullmatch(r"Array\(shape=\(.*\), dtype=.*, storage=(.*)\)", repr(a)).group(1)


def no_entry(op, name):
    return re.escape(f"Op {op} does not support operands with dtypes [{name}]") + "$"


@pytest.fixture(scope="module")
def array_casts():
    """Skips a test that needs an array operand cast to another element type while array casts are refused."""
    try:
        qel.sqrt(np.zeros(1, np.int8))
    except TypeError as e:
        if not str(e).startswith("Unsupported cast from"):
            raise
        pytest.skip("array casts are not available")


# ---------------------------------------------------------------------------------------------------------
# Dispatch

def test_every_function_of_the_families_has_its_table():
    # A function left out of TABLES would escape every test that runs over them (and over the tables derived
    # from them). The families' rows are what the module registers: each family's functions stand together in
    # `__all__`, by name.
    registered = set()
    for family in FAMILIES:
        names = sorted(registered_functions(family))
        start = qel.__all__.index(names[0])
        assert qel.__all__[start:start + len(names)] == names, family
        registered |= set(names)
    without_table = sorted(registered - TABLES.keys())
    assert without_table == []
    assert sorted(TABLES.keys() - registered) == []


@pytest.mark.parametrize("op", list(TABLES))
def test_result_dtypes_follow_the_tables(op):
    # Typed scalars carry their dtype into the search without needing an array cast.
    for kind in KINDS:
        x = np.dtype(kind).type(1)
        expected = entry_result(op, kind)
        if expected is None:
            with pytest.raises(RuntimeError, match=no_entry(op, QEL_NAMES[kind])):
                OPS[op](x)
        else:
            r = OPS[op](x)
            assert r.dtype == expected, kind
            assert r.shape == ()


@pytest.mark.parametrize("op", list(TABLES))
def test_arrays_of_their_entry_types_keep_their_shape(op):
    for kind in TABLES[op][1]:
        a = np.ones((2, 3), kind)
        r = OPS[op](a)
        assert r.shape == (2, 3) and r.dtype == entry_result(op, kind)


@pytest.mark.parametrize("kind,result", [("i1", "f2"), ("u1", "f2"), ("?", "f2"), ("i2", "f4"), ("u2", "f4"),
                                         ("i4", "f8"), ("u4", "f8"), ("i8", "f8"), ("u8", "f8")])
def test_integer_arrays_compute_in_the_first_float_that_holds_them(kind, result, array_casts):
    a = np.arange(1, 5).astype(kind)
    r = qel.sqrt(a)
    assert r.dtype == np.dtype(result)
    np.testing.assert_allclose(r.numpy(), np.sqrt(a.astype(result)))


def test_python_scalars_search_as_64_bit_values():
    assert qel.sqrt(4).dtype == np.float64 and qel.sqrt(4).item() == 2.0
    assert qel.sign(5).dtype == np.int64 and qel.sign(-5).item() == -1
    assert qel.negative(True).dtype == np.int8 and qel.negative(True).item() == -1
    assert qel.negative(2**63).dtype == np.float64
    assert qel.square(1j).dtype == np.complex128 and qel.square(1j).item() == -1
    assert qel.real(1 + 2j).dtype == np.float64 and qel.imag(1 + 2j).item() == 2.0
    assert qel.exp(True).dtype == np.float16
    assert qel.floor(2.5).item() == 2.0
    with pytest.raises(RuntimeError, match=no_entry("sign", "bool")):
        qel.sign(True)
    with pytest.raises(RuntimeError, match=no_entry("absolute", "uint")):
        qel.absolute(2**63)
    with pytest.raises(RuntimeError, match=no_entry("ceil", "int")):
        qel.ceil(3)
    with pytest.raises(RuntimeError, match=no_entry("sqrt", "Complex")):
        qel.sqrt(1j)


def test_refused_arrays():
    with pytest.raises(RuntimeError, match=no_entry("sqrt", "Complex<f32>")):
        qel.sqrt(np.ones(3, np.complex64))
    with pytest.raises(RuntimeError, match=no_entry("ceil", "i32")):
        qel.ceil(np.ones(3, np.int32))
    with pytest.raises(RuntimeError, match=no_entry("absolute", "u8")):
        qel.absolute(np.ones(3, np.uint8))
    with pytest.raises(RuntimeError, match=no_entry("real", "f32")):
        qel.real(np.ones(3, np.float32))
    with pytest.raises(RuntimeError, match=no_entry("square", "bool")):
        qel.square(np.ones(3, bool))
    with pytest.raises(RuntimeError, match=no_entry("is_nan", "i64")):
        qel.is_nan(np.ones(3, np.int64))
    struct = np.zeros(3, np.dtype([("a", np.int32), ("b", np.float64)]))
    with pytest.raises(RuntimeError, match="^Op exp does not support operands with dtypes "):
        qel.exp(struct)


@pytest.mark.parametrize("kind,result", [("u1", "i2"), ("u2", "i4"), ("u4", "i8"), ("u8", "f8"), ("?", "i1")])
def test_negative_promotes_unsigned_and_bool(kind, result, array_casts):
    a = np.array([0, 1, 1], kind)
    r = qel.negative(a)
    assert r.dtype == np.dtype(result)
    np.testing.assert_array_equal(r.numpy(), -a.astype(result))


# ---------------------------------------------------------------------------------------------------------
# Values against NumPy

def random_values(kind, n, rng):
    dtype = np.dtype(kind)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        v = rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)
        v[:6] = [info.min, info.max, 0, 1, info.min + 1, 2]
        return v
    if dtype.kind == "c":
        v = np.empty(n, kind)
        v.real, v.imag = random_values(PART[kind], n, rng), random_values(PART[kind], n, rng)[::-1]
        return v
    v = (rng.standard_normal(n) * 10.0 ** rng.integers(-4, 5, n)).astype(dtype)
    specials = [0.0, -0.0, np.inf, -np.inf, np.nan, 0.5, -0.5, 1.5, 2.5, -2.5, np.finfo(dtype).tiny,
                np.finfo(dtype).max, -np.finfo(dtype).smallest_subnormal]
    v[:len(specials)] = specials
    return v


def same_values(got, expected, nan_bits=False):
    """Bit-identical; NaNs match any NaN unless `nan_bits`."""
    got, expected = np.ascontiguousarray(got), np.ascontiguousarray(expected)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    if got.dtype.kind in "fc":
        width = got.dtype.itemsize if got.dtype.kind == "f" else got.dtype.itemsize // 2
        view = {2: np.uint16, 4: np.uint32, 8: np.uint64}[width]
        g = got.view(view).reshape(got.shape + (-1,))
        e = expected.view(view).reshape(got.shape + (-1,))
        differs = np.any(g != e, axis=-1)
        if not nan_bits:
            differs &= ~(np.isnan(got) & np.isnan(expected))
    else:
        differs = got != expected
    assert not differs.any(), f"first differences at {np.argwhere(differs)[:5].tolist()}"


NUMPY_SAME = {
    "negative": (np.negative, TABLES["negative"][1]),
    "absolute": (np.absolute, TABLES["absolute"][1]),
    "square": (np.square, TABLES["square"][1]),
    "floor": (np.floor, FLOATS),
    "ceil": (np.ceil, FLOATS),
    "sqrt": (np.sqrt, FLOATS),
    "is_nan": (np.isnan, FLOATS),
    "is_finite": (np.isfinite, FLOATS),
    "is_infinite": (np.isinf, FLOATS),
    "real": (np.real, ["c8", "c16"]),
    "imag": (np.imag, ["c8", "c16"]),
}


@pytest.mark.parametrize("op,kind", [(op, kind) for op, (_, kinds) in NUMPY_SAME.items() for kind in kinds])
def test_values_match_numpy(op, kind):
    rng = np.random.default_rng(abs(hash((op, kind))) % 2**32)
    a = random_values(kind, 3001, rng)
    fn = NUMPY_SAME[op][0]
    with np.errstate(all="ignore"):
        expected = np.asarray(fn(a))
        got = OPS[op](a).numpy()
        if np.dtype(kind).kind == "c" and op == "square":
            # NumPy may fuse the products; the parts are the rounded products' difference and doubled product.
            re, im = a.real, a.imag
            expected = np.empty_like(a)
            expected.real, expected.imag = re * re - im * im, (re * im) + (re * im)
        if np.dtype(kind).kind == "c" and op == "absolute":
            hypot = c_function("hypot", PART[kind], 2)
            expected = np.array([hypot(z.real, z.imag) for z in a], PART[kind])
        same_values(got, expected)
        # Every other element (a strided input) takes the strided loops.
        same_values(OPS[op](a[::2]).numpy(), expected[::2])
    # Negation and absolute value of real floats work on the sign bit alone: NaN payloads are kept.
    if op in ("negative", "absolute") and kind in ("f4", "f8"):
        same_values(got, expected, nan_bits=True)


def test_integer_edges_wrap():
    assert qel.negative(np.array([-128, 127], np.int8)).numpy().tolist() == [-128, -127]
    assert qel.absolute(np.array([-128, -127, 0], np.int8)).numpy().tolist() == [-128, 127, 0]
    assert qel.absolute(np.array([-2**63], np.int64)).numpy().tolist() == [-2**63]
    assert qel.square(np.array([11, -11, 12, 16, 127, -128], np.int8)).numpy().tolist() == [121, 121, -112, 0, 1, 0]
    assert qel.square(np.array([46341, 65536], np.int32)).numpy().tolist() == [-2147479015, 0]
    assert qel.square(np.array([3037000500], np.int64)).numpy().tolist() == [-9223372036709301616]
    assert qel.square(np.array([2**64 - 1, 2**32], np.uint64)).numpy().tolist() == [1, 0]


def test_f16_absolute_quiets_a_nan_and_negation_does_not():
    bits = np.array([0x8000, 0x8001, 0xfbff, 0xfc00, 0xfc01, 0x7c01, 0xfe00, 0x7e01], np.uint16)
    a = bits.view(np.float16)
    assert qel.absolute(a).numpy().view(np.uint16).tolist() == [0, 1, 0x7bff, 0x7c00, 0x7e01, 0x7e01, 0x7e00, 0x7e01]
    assert qel.negative(a).numpy().view(np.uint16).tolist() == (bits ^ 0x8000).tolist()


def test_sign():
    assert qel.sign(np.array([-128, 0, 5], np.int8)).numpy().tolist() == [-1, 0, 1]
    assert qel.sign(np.array([-2**63, 0, 2**63 - 1], np.int64)).numpy().tolist() == [-1, 0, 1]
    assert qel.sign(np.array([0, 255], np.uint8)).numpy().tolist() == [0, 1]
    assert qel.sign(np.array([2**64 - 1], np.uint64)).numpy().tolist() == [1]
    for ftype, bits, nan in [(np.float16, np.uint16, 0x7e00), (np.float32, np.uint32, 0x7fc00000),
                             (np.float64, np.uint64, 0x7ff8000000000000)]:
        x = np.array([3.5, -2.0, np.inf, -np.inf, np.finfo(ftype).smallest_subnormal, 0.0, -0.0, np.nan, -np.nan],
                     ftype)
        got = qel.sign(x).numpy()
        same_values(got[:5], np.array([1, -1, 1, -1, 1], ftype), nan_bits=True)
        # A zero stays the zero it is; every NaN gives the one positive quiet NaN.
        assert got[5:7].view(bits).tolist() == x[5:7].view(bits).tolist()
        assert got[7:].view(bits).tolist() == [nan, nan]


# ---------------------------------------------------------------------------------------------------------
# Rounding and the C library

def rounding_inputs(ftype, rng):
    x = random_values(np.dtype(ftype).str[1:], 4000, rng)
    x[20:60] = rng.integers(-40, 40, 40) / 2  # halfway cases
    h = np.nextafter(ftype(0.5), ftype(0))
    x[60:66] = [h, -h, ftype(2) ** (np.finfo(ftype).nmant), ftype(2) ** np.finfo(ftype).nmant - ftype(0.5), -0.4,
                0.4]
    return x.astype(ftype)


@pytest.mark.parametrize("ftype", [np.float32, np.float64])
@pytest.mark.parametrize("op", ["floor", "ceil", "round"])
def test_roundings_equal_the_c_library(op, ftype):
    x = rounding_inputs(ftype, np.random.default_rng(7))
    f = c_function(op, ftype)
    same_values(OPS[op](x).numpy(), np.array([f(v) for v in x], ftype))


def test_round_halfway_cases_go_away_from_zero():
    for ftype in (np.float16, np.float32, np.float64):
        x = np.array([0.5, -0.5, 1.5, 2.5, -2.5, 1.4, 1.6, -0.4, 0.4], ftype)
        got = qel.round(x).numpy()
        assert got.tolist() == [1.0, -1.0, 2.0, 3.0, -3.0, 1.0, 2.0, -0.0, 0.0]
        assert np.signbit(got[7]) and not np.signbit(got[8])
    assert qel.round(np.float32(0.49999997)).item() == 0.0
    assert qel.round(np.float64(0.49999999999999994)).item() == 0.0
    assert qel.round(np.float32(8388607.5)).item() == 8388608.0
    assert qel.round(np.float16(1023.5)).item() == 1024.0


def f16_through_f32(fn, x):
    """The f16 rule: widened exactly, one single-precision call, rounded once to f16 (NumPy's f32 -> f16
    conversion rounds to nearest, ties to even)."""
    with np.errstate(all="ignore"):
        return np.array([fn(float(v)) for v in x.astype(np.float32)], np.float32).astype(np.float16)


def every_f16():
    return np.arange(2**16, dtype=np.uint32).astype(np.uint16).view(np.float16)


def c_library_values(name, x):
    """The C library's f64 function `name` of each element of an f64 array."""
    f = c_function(name)
    return np.array([f(v) for v in x], np.float64)


# How each function rounds an f16 result, which decides how far from its f64 reference the sweep below lets it
# lie, in f16 units. Each function with an f16 result is one or the other:
# - "exact": on the bits alone, or one correctly rounded step in f32 (a product of two f16 values, a square
#   root, a rounding to an integer) narrowed to f16; the result is the exact one rounded once, bit for bit (f32
#   carries more than twice f16's precision plus two bits, so a root rounded twice is rounded once). Its
#   reference is the exact result, or one rounded as finely, in f64.
# - "library": a C library f32 function (named beside it; f64 elements take its f64 form), whose own rounding
#   lies within an f32 unit of the exact result: narrowed, a result that falls near half an f16 unit (a tie)
#   may round to the neighbour, so one unit is allowed. Its reference is the library's f64 function.
# A NaN is judged as a NaN: which NaN comes out is each function's own rule, tested apart.
F16_ROUNDING = {
    "negative": ("exact", np.negative),
    "absolute": ("exact", np.absolute),
    "square": ("exact", np.square),
    "sign": ("exact", lambda x: np.where(x == 0, x, np.sign(x))),  # a zero stays the zero it is
    "sqrt": ("exact", np.sqrt),
    "floor": ("exact", np.floor),
    "ceil": ("exact", np.ceil),
    "round": ("exact", lambda x: c_library_values("round", x)),  # halfway cases away from zero
    "exp": ("library", "exp"),
    "log": ("library", "log"),
    "sin": ("library", "sin"),
    "cos": ("library", "cos"),
    "tan": ("library", "tan"),
    "asin": ("library", "asin"),
    "acos": ("library", "acos"),
    "atan": ("library", "atan"),
}
# The functions that call the C library at every width, and the library function each calls.
LIBM_OPS = {op: name for op, (rounding, name) in F16_ROUNDING.items() if rounding == "library"}


def test_every_function_with_an_f16_result_has_its_rounding():
    # Left out of F16_ROUNDING, a function's f16 results would go unjudged (and a library function's f32 and
    # f64 ones too).
    without_rounding = [op for op in TABLES if entry_result(op, "f2") == np.float16 and op not in F16_ROUNDING]
    assert without_rounding == []
    assert [op for op in F16_ROUNDING if entry_result(op, "f2") != np.float16] == []


def f16_order(bits):
    """The f16 patterns as integers in the order of their values, neighbours one apart (-0 and +0 too)."""
    bits = bits.astype(np.int32)
    return np.where(bits & 0x8000, -(bits & 0x7fff) - 1, bits)


@pytest.mark.parametrize("op", list(F16_ROUNDING))
def test_f16_over_every_pattern_within_its_rounding(op):
    rounding, reference = F16_ROUNDING[op]
    x = every_f16()
    got = OPS[op](x).numpy()
    with np.errstate(all="ignore"):
        wide = x.astype(np.float64)
        want = (c_library_values(reference, wide) if rounding == "library" else reference(wide)).astype(np.float16)
    units = np.abs(f16_order(got.view(np.uint16)) - f16_order(want.view(np.uint16)))
    nan = np.isnan(got) | np.isnan(want)
    bad = np.where(nan, np.isnan(got) != np.isnan(want), units > (1 if rounding == "library" else 0))
    cases = zip(*(a.view(np.uint16)[bad][:5] for a in (x, got, want)))
    assert not bad.any(), [f"{p:#06x}: got {g:#06x} want {w:#06x}" for p, g, w in cases]
    if rounding == "library":
        # As documented, bit for bit: widened to f32, the single-precision function, rounded once to f16.
        same_values(got, f16_through_f32(c_function(LIBM_OPS[op], np.float32), x))


def libm_inputs(ftype, rng, n=3000):
    x = (rng.standard_normal(n) * 10.0 ** rng.integers(-3, 3, n)).astype(ftype)
    x[:n // 4] = rng.uniform(-1.2, 1.2, n // 4)
    specials = [0.0, -0.0, np.inf, -np.inf, np.nan, 1.0, -1.0, 2.0, -1.5, 88.0, 710.0, 1e-40, 1e300, 3.14159]
    with np.errstate(over="ignore"):
        x[n // 4:n // 4 + len(specials)] = np.array(specials).astype(ftype)
    return x


@pytest.mark.parametrize("ftype", [np.float32, np.float64])
@pytest.mark.parametrize("op", list(LIBM_OPS))
def test_transcendental_functions_call_the_c_library(op, ftype):
    x = libm_inputs(ftype, np.random.default_rng(abs(hash(op)) % 2**32))
    f = c_function(LIBM_OPS[op], ftype)
    with np.errstate(all="ignore"):
        expected = np.array([f(v) for v in x], ftype)
    got = OPS[op](x).numpy()
    same_values(got, expected)
    same_values(OPS[op](x[::3]).numpy(), expected[::3])


def test_sqrt_over_every_f16_pattern_and_its_edges():
    x = every_f16()
    with np.errstate(all="ignore"):
        same_values(qel.sqrt(x).numpy(), np.sqrt(x.astype(np.float32)).astype(np.float16))
    edges = np.array([np.float16(2.0**-24), np.float16(65504), -0.0], np.float16)
    got = qel.sqrt(edges).numpy()
    assert got.tolist()[:2] == [2.0**-12, 255.875] and np.signbit(got[2])
    assert qel.sqrt(np.array([0x7c01], np.uint16).view(np.float16)).numpy().view(np.uint16).tolist() == [0x7e01]


def test_special_values_of_the_c_library():
    assert np.signbit(qel.sin(np.float16(-0.0)).item())
    assert qel.cos(np.float16(0)).numpy().view(np.uint16) == 0x3c00
    assert qel.atan(np.float16(np.inf)).item() == 1.5703125
    assert qel.tan(np.float16(177.5)).item() == -np.inf
    assert qel.exp(np.float16(11.0859375)).item() == 65248 and qel.exp(np.float16(11.09375)).item() == np.inf
    for ftype in (np.float16, np.float32, np.float64):
        assert math.isnan(qel.asin(ftype(2)).item()) and math.isnan(qel.acos(ftype(-1.5)).item())
        assert qel.log(np.array([0.0, -0.0], ftype)).numpy().tolist() == [-np.inf, -np.inf]
        assert qel.exp(ftype(-np.inf)).item() == 0.0


def test_complex_parts_are_copied_bit_for_bit():
    z = np.array([1 + 2j, 3 - 4j, -5 + 6j], np.complex64)
    assert qel.real(z).numpy().tolist() == [1, 3, -5] and qel.imag(z).numpy().tolist() == [2, -4, 6]
    parts = np.array([0x7fa00001, 0x80000000, 0xffc00123, 0x3f800000], np.uint32).view(np.float32)
    c = np.empty(4, np.complex64)
    c.real, c.imag = parts, parts[::-1]
    assert qel.real(c).numpy().view(np.uint32).tolist() == parts.view(np.uint32).tolist()
    assert qel.imag(c).numpy().view(np.uint32).tolist() == parts[::-1].view(np.uint32).tolist()
    d = np.array([complex(1, np.nan), complex(np.inf, 2)], np.complex128)
    assert qel.real(d).numpy()[0] == 1.0 and qel.imag(d).numpy()[1] == 2.0


# ---------------------------------------------------------------------------------------------------------
# The logarithm with a base

def test_log_with_a_base_is_the_logarithm_times_one_over_ln_base():
    assert qel.log(np.float64(8), 2).item() == 2.9999999999999996
    assert qel.log(np.float64(100), 10).item() == 1.9999999999999998
    assert qel.log(np.array([1, 2, 8, 1024], np.float32), 2).numpy().tolist() == [0, 1, 3, 10]
    x = np.array([1, 10, 100], np.float64)
    factor = 1.0 / math.log(10)
    assert qel.log(x, 10).numpy().tolist() == [math.log(v) * factor for v in x]
    # Base e: the factor is exactly 1, the natural logarithm comes out.
    same_values(qel.log(x, math.e).numpy(), qel.log(x).numpy())


def test_f16_log_with_a_base_rounds_the_factor_and_each_step():
    x = np.array([8, 1024, 65504, 100, 1000], np.float16)
    assert qel.log(x[:3], 2).numpy().view(np.uint16).tolist() == [0x4200, 0x48ff, 0x4c00]
    assert qel.log(x[3:], 10).numpy().tolist() == [2.0, 3.0]
    # Step by step: the factor through f32 to f16, the f16 logarithm, the product in f32 rounded to f16.
    rng = np.random.default_rng(4)
    y = np.abs(random_values("f2", 2000, rng))
    factor = np.float32(1.0 / math.log(3.0)).astype(np.float16)
    ln = f16_through_f32(c_function("log", np.float32), y)
    with np.errstate(all="ignore"):
        expected = (ln.astype(np.float32) * factor.astype(np.float32)).astype(np.float16)
    same_values(qel.log(y, 3).numpy(), expected)


def test_degenerate_bases_are_not_refused():
    x = np.array([2.0, 0.5, 1.0, 0.0, -1.0])
    with np.errstate(all="ignore"):
        base_one = qel.log(x, 1).numpy()
        base_zero = qel.log(x, 0).numpy()
    assert base_one[0] == np.inf and base_one[1] == -np.inf and math.isnan(base_one[2]) and base_one[3] == -np.inf
    assert math.isnan(base_one[4])
    assert base_zero[0] == 0 and np.signbit(base_zero[0]) and base_zero[1] == 0 and not np.signbit(base_zero[1])
    assert math.isnan(base_zero[3])
    assert np.isnan(qel.log(x, -2).numpy()).all() and np.isnan(qel.log(x, math.nan).numpy()).all()
    assert qel.log(np.float64(1), 0.5).item() == 0 and np.signbit(qel.log(np.float64(1), 0.5).item())


def test_log_base_forms():
    x = np.array([1.0, 2.0, 8.0], np.float32)
    assert storage_of(qel.log(x)) == "Ln<Plain>"
    assert storage_of(qel.log(x, None)) == "Ln<Plain>" and storage_of(qel.log(x, base=None)) == "Ln<Plain>"
    assert storage_of(qel.log(x, 2)) == "Map<Op1<Ln<Plain>>>"
    same_values(qel.log(x, 10).numpy(), qel.log(x, 10.0).numpy())
    a = qel.asarray(x)
    same_values(a.log(2).numpy(), qel.log(a, 2).numpy())
    same_values(a.log(base=2).numpy(), qel.log(array=a, base=2).numpy())
    same_values(a.log().numpy(), qel.log(x).numpy())


def test_a_base_without_a_float_conversion_raises_with_a_note():
    with pytest.raises(TypeError) as info:
        qel.log(np.ones(3), "e")
    assert info.value.__notes__ == ["while processing 'base'"]
    # The base is converted before the array is looked at.
    with pytest.raises(TypeError) as info:
        qel.log(object(), "e")
    assert info.value.__notes__ == ["while processing 'base'"]
    with pytest.raises(OverflowError) as info:
        qel.asarray(np.ones(3)).log(10**400)
    assert info.value.__notes__ == ["while processing 'base'"]


# ---------------------------------------------------------------------------------------------------------
# Methods, operators, properties

def test_methods_operators_and_properties_reach_the_same_bodies():
    x = np.array([-1.5, 0.0, 2.25], np.float32)
    a = qel.asarray(x)
    for got in (-a, a.negative(), qel.negative(a)):
        same_values(got.numpy(), -x)
    for got in (abs(a), a.abs(), qel.absolute(a)):
        same_values(got.numpy(), np.abs(x))
    # Every other method is named as its function.
    for name in [name for name in TABLES if name not in ("absolute", "real", "imag")]:
        with np.errstate(all="ignore"):
            same_values(getattr(a, name)().numpy(), getattr(qel, name)(x).numpy())
    z = qel.asarray(np.array([1 + 2j, -3 - 0j], np.complex128))
    assert z.real.numpy().tolist() == [1, -3] and z.imag.numpy().tolist() == [2, -0.0]
    assert storage_of(z.real) == "Real<Plain>" and storage_of(z.imag) == "Imaginary<Plain>"
    with pytest.raises(TypeError):
        z.real()
    with pytest.raises(RuntimeError, match=no_entry("real", "f32")):
        a.real
    assert storage_of(-a) == "Neg<Plain>" and storage_of(abs(z)) == "Abs<Plain>"
    assert storage_of(qel.is_nan(a)) == "IsNan<Plain>" and storage_of(a.cos()) == "Cos<Plain>"


def test_results_are_lazy_and_read_the_input_at_read_time():
    x = np.arange(4, dtype=np.float64)
    r = qel.sqrt(x)
    x[1] = 16.0
    assert r.numpy().tolist() == [0.0, 4.0, math.sqrt(2), math.sqrt(3)]
    # A huge broadcast view costs nothing until read.
    big = qel.broadcast(np.ones((1, 1)), (1 << 30, 1 << 30))
    assert qel.exp(big).shape == (1 << 30, 1 << 30)


# ---------------------------------------------------------------------------------------------------------
# power: a scalar exponent of 2 or 0.5 selects the square or square-root table

def test_power_with_a_scalar_exponent_of_two_or_a_half():
    x = np.array([1.5, -2.0, 3.0], np.float32)
    for exponent in (2, 2.0, np.float32(2.0), np.int32(2), np.uint8(2), np.array(2, np.int32)):
        r = qel.power(x, exponent)
        assert storage_of(r) == "Square<Plain>", exponent
        assert r.dtype == np.float32 and r.numpy().tolist() == [2.25, 4.0, 9.0]
    for exponent in (0.5, np.float16(0.5), np.float32(0.5)):
        r = qel.power(x, exponent)
        assert storage_of(r) == "Sqrt<Plain>" and r.dtype == np.float32
    with np.errstate(invalid="ignore"):
        same_values(qel.power(x, 0.5).numpy(), np.sqrt(x))
    a = qel.asarray(x)
    assert storage_of(a ** 2) == "Square<Plain>" and storage_of(a.pow(0.5)) == "Sqrt<Plain>"
    # Every other exponent takes the general table.
    for exponent in (3, 2.5, True, np.full(3, 2.0, np.float32), np.nan):
        assert storage_of(qel.power(x, exponent)).startswith("Pow<"), exponent
    assert storage_of(qel.power(2, x)).startswith("Pow<")
    with pytest.raises(RuntimeError, match=no_entry("power", "f32, Complex")):
        qel.power(x, 2 + 0j)
    with pytest.raises(RuntimeError, match=no_entry("power", "Complex<f32>, int")):
        qel.power(np.ones(3, np.complex64), 2)
    with pytest.raises(RuntimeError, match=no_entry("power", "Complex<f32>, float")):
        qel.power(np.ones(3, np.complex64), 0.5)


def test_power_square_and_root_keep_the_general_tables_result_dtype():
    # Typed scalar bases need no array cast: f16 has no entry of power, so it computes in f32.
    assert qel.power(np.float16(3), 2).dtype == np.float32 and qel.power(np.float16(3), 2).item() == 9.0
    assert qel.power(np.float16(4), 0.5).dtype == np.float32 and qel.power(np.float16(4), 0.5).item() == 2.0
    assert qel.power(np.int32(-3), 2).dtype == np.float64 and qel.power(np.int32(-3), 2).item() == 9.0
    assert qel.power(np.uint8(20), np.uint8(2)).dtype == np.uint8 and qel.power(np.uint8(20), np.uint8(2)).item() == 144
    assert qel.power(np.int8(12), np.uint8(2)).item() == -112
    assert qel.power(np.int64(3), 0.5).dtype == np.float64


def test_power_square_of_an_array_cast_first(array_casts):
    r = qel.power(np.array([1, -2, 3], np.int32), 2)
    assert storage_of(r).startswith("Square<") and r.dtype == np.float64
    assert r.numpy().tolist() == [1.0, 4.0, 9.0]


# ---------------------------------------------------------------------------------------------------------
# Registration (signatures, documentation and binding errors: test_signatures.py)

def test_registration():
    ordered = [n for n in qel.__all__ if n in TABLES]
    assert ordered == ["absolute", "acos", "asin", "atan", "ceil", "cos", "exp", "floor", "log", "negative", "round",
                       "sign", "sin", "sqrt", "square", "tan", "is_finite", "is_infinite", "is_nan", "imag", "real"]
    for absent in ("absolute", "is_nan_", "imaginary"):
        assert not hasattr(qel.Array, absent)
