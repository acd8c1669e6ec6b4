"""Arithmetic from Python: the arithmetic family's functions as module functions, `Array` methods and
operators; their result dtypes (the dispatch tables as data, each the one its documentation states), their
values against NumPy or step-by-step references, the edge values, operand order, and the integer division
stop."""
import ctypes
import math
import re

import numpy as np
import pytest

import qel

@pytest.fixture(scope="module")
def panic_type():
    """The class of the fatal-stop exception (not a module attribute), caught from a division by zero."""
    try:
        qel.floor_divide(np.ones(1, np.int32), 0).numpy()
    except BaseException as e:  # the class derives from BaseException only
        return type(e)
    pytest.fail("a division by zero did not stop the read")


def storage_of(a):
    return re.fullmatch(r"Array\(shape=\(.*\), dtype=.*, storage=(.*)\)", repr(a)).group(1)


KINDS = ["u1", "i1", "u2", "i2", "u4", "i4", "u8", "i8", "f2", "f4", "f8", "c8", "c16", "?"]
QEL_NAMES = {"u1": "u8", "i1": "i8", "u2": "u16", "i2": "i16", "u4": "u32", "i4": "i32", "u8": "u64",
             "i8": "i64", "f2": "f16", "f4": "f32", "f8": "f64", "c8": "Complex<f32>", "c16": "Complex<f64>",
             "?": "bool"}
NUMERIC = KINDS[:13]

# The dispatch tables: each op's entries in search order, as (first operand, second operand) dtypes. The
# result has the first operand's dtype (the base's for power).
TABLES = {
    "add": [(t, t) for t in NUMERIC],
    "subtract": [(t, t) for t in NUMERIC],
    "multiply": [(t, t) for t in NUMERIC],
    "divide": [(t, t) for t in ["f2", "f4", "f8", "c8", "c16"]],
    "floor_divide": [(t, t) for t in ["u1", "i1", "u2", "i2", "u4", "i4", "u8", "i8"]],
    "power": [("u1", "u1"), ("i1", "u1"), ("u2", "u2"), ("i2", "u2"), ("u4", "u4"), ("i4", "u4"),
              ("u8", "u4"), ("i8", "u4"), ("f4", "i4"), ("f4", "f4"), ("f8", "i4"), ("f8", "f8")],
}
OPS = {name: getattr(qel, name) for name in TABLES}


def arithmetic_functions():
    """The arithmetic family's functions as the module registers them: a group follows the casts, its names in
    order, and the next group starts with a name before its last."""
    names = qel.__all__[qel.__all__.index("cast") + 1:]
    end = next(i for i in range(1, len(names)) if names[i] < names[i - 1])
    return names[:end]


def test_every_arithmetic_function_has_its_table():
    # A function left out of TABLES would escape every test that runs over them.
    assert sorted(TABLES) == arithmetic_functions()


def documented_table(op):
    """The (first operand, second operand) dtypes of the documentation's "Supported ... dtypes:" paragraph:
    types of which both operands are one, or pairs."""
    paragraph = next(p for p in getattr(qel, op).__doc__.split("\n\n") if p.startswith("Supported"))
    listed = " ".join(paragraph.split()).split(": ", 1)[1].split(". ")[0]
    codes = {name: code for code, name in QEL_NAMES.items()}
    pairs = re.findall(r"\(([\w<>]+), ([\w<>]+)\)", listed)
    if pairs:
        return [(codes[a], codes[b]) for a, b in pairs]
    assert listed.endswith(", both operands of one type"), listed
    names = re.split(r", | and ", listed.removesuffix(", both operands of one type"))
    return [(codes[name], codes[name]) for name in names]


@pytest.mark.parametrize("op", list(TABLES))
def test_the_documented_dtypes_are_the_table(op):
    assert documented_table(op) == TABLES[op]


def table_result(op, a, b):
    """The result dtype of the first entry admitting both typed operands (safe casts), or None."""
    for ta, tb in TABLES[op]:
        if np.can_cast(a, ta, "safe") and np.can_cast(b, tb, "safe"):
            return np.dtype(ta)
    return None


@pytest.mark.parametrize("op", list(TABLES))
def test_result_dtypes_follow_the_tables(op):
    # Typed scalars carry their dtype into the search without needing an array cast.
    for a in KINDS:
        for b in KINDS:
            x, y = np.dtype(a).type(1), np.dtype(b).type(1)
            expected = table_result(op, a, b)
            if expected is None:
                message = f"Op {op} does not support operands with dtypes [{QEL_NAMES[a]}, {QEL_NAMES[b]}]"
                with pytest.raises(RuntimeError, match=re.escape(message) + "$"):
                    OPS[op](x, y)
            else:
                r = OPS[op](x, y)
                assert r.dtype == expected, (a, b)
                assert r.shape == ()


@pytest.mark.parametrize("op,a,b,result", [
    # Python scalars are weak: they take the other operand's type where its entry admits them. A weak int is
    # signed, so it does not fit an unsigned slot.
    ("add", np.zeros(3, np.int8), 1, np.int8),
    ("add", np.zeros(3, np.uint8), 1, np.int16),
    ("add", np.zeros(3, np.float16), 1.5, np.float16),
    ("divide", np.zeros(3, np.int32), 2, np.float64),
    ("divide", np.ones(3, np.bool_), np.ones(3, np.bool_), np.float16),
    ("floor_divide", np.ones(3, np.bool_), np.ones(3, np.bool_), np.uint8),
    ("add", np.ones(3, np.bool_), np.ones(3, np.bool_), np.uint8),
    ("power", np.ones(3, np.int32), 2, np.float64),
    ("power", np.ones(3, np.int32), np.uint32(3), np.int32),
    ("power", np.ones(3, np.float32), 2, np.float32),
    ("power", np.ones(3, np.float32), 2.5, np.float32),
    ("power", np.ones(3, np.float32), True, np.float32),
    ("power", np.ones(3, np.float16), 2, np.float32),
    ("power", 2, np.ones(3, np.uint8), np.int8),
])
def test_result_dtypes_with_weak_scalars_and_arrays(op, a, b, result):
    assert OPS[op](a, b).dtype == result


def test_refused_operands():
    with pytest.raises(RuntimeError, match=r"^Op floor_divide does not support operands with dtypes \[f32, float\]$"):
        qel.floor_divide(np.ones(3, np.float32), 1.0)
    with pytest.raises(RuntimeError, match=r"^Op power does not support operands with dtypes \[Complex<f32>, int\]$"):
        qel.power(np.ones(3, np.complex64), 2)
    with pytest.raises(RuntimeError, match=r"^Op power does not support operands with dtypes \[f32, Complex\]$"):
        qel.power(np.ones(3, np.float32), 2 + 0j)
    with pytest.raises(RuntimeError, match=r"^operands could not be broadcast together\nwith shapes \(2,\) \(3,\)$"):
        qel.add(np.ones(2), np.ones(3))


# ---------------------------------------------------------------------------------------------------------
# Values against NumPy

INTS = [np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.uint64, np.int64]
FLOATS = [np.float16, np.float32, np.float64]


def random_values(dtype, n, rng, nonzero=False):
    dtype = np.dtype(dtype)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        v = rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)
        v[:8] = [info.min, info.max, 0, 1, info.max - 1, info.min + 1, 2, 3][:8]
        if nonzero:
            v[v == 0] = 7
    else:
        v = (rng.standard_normal(n) * 10.0 ** rng.integers(-3, 4, n)).astype(dtype)
    return v


def same_values(got, expected):
    """Bit-identical, except that NaNs match any NaN."""
    got, expected = np.asarray(got), np.asarray(expected)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    if got.dtype.kind in "fc":
        nan = np.isnan(got) & np.isnan(expected)
        width = got.dtype.itemsize if got.dtype.kind == "f" else got.dtype.itemsize // 2
        view = {2: np.uint16, 4: np.uint32, 8: np.uint64}[width]
        g = got.view(view).reshape(got.shape + (-1,))
        e = expected.view(view).reshape(got.shape + (-1,))
        differs = np.any(g != e, axis=-1) & ~nan
    else:
        differs = got != expected
    assert not differs.any(), f"first difference at {np.argwhere(differs)[:5].tolist()}"


@pytest.mark.parametrize("dtype", INTS + FLOATS)
@pytest.mark.parametrize("op", ["add", "subtract", "multiply"])
def test_add_subtract_multiply_match_numpy(op, dtype):
    rng = np.random.default_rng(hash((op, np.dtype(dtype).str)) % 2**32)
    a, b = random_values(dtype, 5003, rng), random_values(dtype, 5003, rng)
    with np.errstate(all="ignore"):
        expected = getattr(np, op)(a, b)
    same_values(OPS[op](a, b).numpy(), expected)
    # A broadcast scalar and a strided input take the other loops.
    s = a[3]
    with np.errstate(all="ignore"):
        same_values(OPS[op](b[::3], s).numpy(), getattr(np, op)(b[::3], s))


@pytest.mark.parametrize("dtype", FLOATS)
def test_true_division_matches_numpy(dtype):
    rng = np.random.default_rng(11)
    a, b = random_values(dtype, 4099, rng), random_values(dtype, 4099, rng)
    b[:6] = [0.0, -0.0, np.inf, np.nan, 1.0, -1.0]
    a[:6] = [1.0, 1.0, np.inf, 2.0, 0.0, -0.0]
    with np.errstate(all="ignore"):
        same_values(qel.divide(a, b).numpy(), np.divide(a, b))


@pytest.mark.parametrize("dtype", INTS)
def test_floor_divide_truncates_toward_zero(dtype):
    rng = np.random.default_rng(np.dtype(dtype).itemsize)
    a, b = random_values(dtype, 3001, rng), random_values(dtype, 3001, rng, nonzero=True)
    b[:4] = [1, 2, 3, np.iinfo(dtype).max]
    if np.dtype(dtype).kind == "i":
        b[(a == np.iinfo(dtype).min) & (b == -1)] = 3
    # The truncated quotient: a minus its remainder (which takes a's sign) is an exact multiple of b.
    expected = (a - np.fmod(a, b)) // b
    same_values(qel.floor_divide(a, b).numpy(), expected.astype(dtype))


@pytest.mark.parametrize("base,exponent", [(np.uint8, np.uint8), (np.int8, np.uint8), (np.uint16, np.uint16),
                                           (np.int16, np.uint16), (np.uint32, np.uint32), (np.int32, np.uint32),
                                           (np.uint64, np.uint32), (np.int64, np.uint32)])
def test_integer_powers_wrap(base, exponent):
    rng = np.random.default_rng(5)
    x = random_values(base, 2000, rng)
    n = rng.integers(0, 70, 2000).astype(exponent)
    n[:3] = [0, np.iinfo(exponent).max, 1]
    # x^n mod 2^64 reduced to the base's width is x^n mod 2^w.
    wide = np.uint64 if np.dtype(base).kind == "u" else np.int64
    with np.errstate(all="ignore"):
        expected = np.power(x.astype(wide), n.astype(np.uint64).astype(wide)).astype(base)
    same_values(qel.power(x, n).numpy(), expected)


def float_int_power(x, m, ftype):
    """The float integer power step by step: repeated squaring with a rounding at every product, the
    reciprocal of the rounded positive power last."""
    with np.errstate(all="ignore"):
        x = ftype(x)
        n = abs(int(m))
        y = x if n & 1 else ftype(1)
        while n >> 1:
            n >>= 1
            x = ftype(x * x)
            if n & 1:
                y = ftype(y * x)
        return ftype(ftype(1) / y) if m < 0 else y


@pytest.mark.parametrize("ftype", [np.float32, np.float64])
def test_float_integer_powers_step_by_step(ftype):
    rng = np.random.default_rng(9)
    x = (rng.standard_normal(600) * 3).astype(ftype)
    m = rng.integers(-70, 70, 600).astype(np.int32)
    x[:8] = [3, 10, 2, 0.5, -0.0, np.inf, -1, 2]
    m[:8] = [20, 33, -128 if ftype is np.float32 else -1024, -2147483648, -1, -1, -2147483648, -2147483648]
    got = qel.power(x, m).numpy()
    expected = np.array([float_int_power(a, b, ftype) for a, b in zip(x, m)], ftype)
    same_values(got, expected)


def test_float_powers_call_the_c_library():
    libm = ctypes.CDLL("libm.so.6")
    libm.powf.restype, libm.powf.argtypes = ctypes.c_float, [ctypes.c_float, ctypes.c_float]
    rng = np.random.default_rng(3)
    x = (rng.standard_normal(500) * 4).astype(np.float32)
    y = (rng.standard_normal(500) * 3).astype(np.float32)
    x[:4], y[:4] = [-8.0, np.nan, 1.0, 0.0], [1.0 / 3.0, 0.0, np.nan, -1.0]
    same_values(qel.power(x, y).numpy(), np.array([libm.powf(a, b) for a, b in zip(x, y)], np.float32))
    libm.pow.restype, libm.pow.argtypes = ctypes.c_double, [ctypes.c_double, ctypes.c_double]
    x64, y64 = x.astype(np.float64) * 7.5, y.astype(np.float64)
    same_values(qel.power(x64, y64).numpy(), np.array([libm.pow(a, b) for a, b in zip(x64, y64)]))


def complex_product(x, y, ftype):
    a, b, c, d = ftype(x.real), ftype(x.imag), ftype(y.real), ftype(y.imag)
    ac, bd, bc, ad = ftype(a * c), ftype(b * d), ftype(b * c), ftype(a * d)
    return ftype(ac - bd), ftype(bc + ad)


def complex_quotient(x, y, ftype):
    a, b, c, d = ftype(x.real), ftype(x.imag), ftype(y.real), ftype(y.imag)
    den = ftype(ftype(c * c) + ftype(d * d))
    re_num = ftype(ftype(a * c) + ftype(b * d))
    im_num = ftype(ftype(b * c) - ftype(a * d))
    return ftype(re_num / den), ftype(im_num / den)


@pytest.mark.parametrize("ctype,ftype", [(np.complex64, np.float32), (np.complex128, np.float64)])
def test_complex_multiply_and_divide_step_by_step(ctype, ftype):
    rng = np.random.default_rng(17)
    x = (rng.standard_normal(700) + 1j * rng.standard_normal(700)).astype(ctype) * ctype(1e3)
    y = (rng.standard_normal(700) + 1j * rng.standard_normal(700)).astype(ctype)
    y[:3] = [0, 1e30 if ctype is np.complex128 else 1e20, complex(np.inf, 0)]
    with np.errstate(all="ignore"):
        prod = np.array([complex(*complex_product(p, q, ftype)) for p, q in zip(x, y)], ctype)
        quot = np.array([complex(*complex_quotient(p, q, ftype)) for p, q in zip(x, y)], ctype)
    same_values(qel.multiply(x, y).numpy(), prod)
    same_values(qel.divide(x, y).numpy(), quot)
    # Addition and subtraction part by part agree with NumPy.
    same_values(qel.add(x, y).numpy(), x + y)
    same_values(qel.subtract(x, y).numpy(), x - y)


# ---------------------------------------------------------------------------------------------------------
# Edge values

EDGES = [
    ("add", np.int8, 127, 1, -128),
    ("subtract", np.uint8, 0, 1, 255),
    ("multiply", np.uint8, 16, 16, 0),
    ("multiply", np.int8, -128, -1, -128),
    ("multiply", np.int64, -2**63, -1, -2**63),
    ("multiply", np.int64, 4294967297, 4294967297, 8589934593),
    ("multiply", np.int16, 300, 300, 24464),
    ("add", np.uint64, 2**64 - 1, 1, 0),
    ("floor_divide", np.int32, -7, 2, -3),
    ("floor_divide", np.int32, 7, -2, -3),
    ("floor_divide", np.int8, -128, 1, -128),
    ("floor_divide", np.int8, 127, -1, -127),
    ("floor_divide", np.uint8, 255, 2, 127),
    ("floor_divide", np.uint64, 2**64 - 1, 2**32 + 1, 2**32 - 1),
    ("floor_divide", np.int64, -2**62 - 1, 2**31, -2**31),
    ("power", np.uint8, 2, 8, 0),
    ("power", np.int8, 2, 7, -128),
    ("power", np.int8, -2, 7, -128),
    ("power", np.int8, 3, 5, -13),
    ("power", np.uint8, 3, 255, 171),
    ("power", np.int16, 3, 11, -19461),
    ("power", np.int32, -1, 2**32 - 1, -1),
    ("power", np.int32, 0, 0, 1),
]


@pytest.mark.parametrize("op,dtype,a,b,expected", EDGES)
def test_edge_values(op, dtype, a, b, expected):
    base = np.array([a], dtype)
    exponent_type = {1: np.uint8, 2: np.uint16}.get(np.dtype(dtype).itemsize, np.uint32)
    other = np.array([b], exponent_type if op == "power" else dtype)
    r = OPS[op](base, other)
    assert r.dtype == dtype
    assert r.numpy()[0] == expected


F16_EDGES = [
    ("add", 0x7BFF, 0x4C00, 0x7C00),  # 65504 + 16 rounds to even: infinity
    ("add", 0x3C00, 0x1000, 0x3C00),
    ("add", 0x3C01, 0x1000, 0x3C02),
    ("add", 0x03FF, 0x0001, 0x0400),
    ("add", 0x8000, 0x8000, 0x8000),
    ("multiply", 0x0001, 0x3800, 0x0000),
    ("multiply", 0x0003, 0x3800, 0x0002),
    ("divide", 0x3C00, 0x8000, 0xFC00),
    ("divide", 0x0000, 0x0000, 0xFE00),
    ("subtract", 0x7C00, 0x7C00, 0xFE00),
    ("divide", 0x7D00, 0x7E01, 0x7F00),
    ("add", 0x7C01, 0x3C00, 0x7E01),
]


@pytest.mark.parametrize("op,a,b,expected", F16_EDGES)
def test_f16_patterns(op, a, b, expected):
    x = np.array([a], np.uint16).view(np.float16)
    y = np.array([b], np.uint16).view(np.float16)
    assert OPS[op](x, y).numpy().view(np.uint16)[0] == expected


def test_float_edges():
    assert qel.add(np.float32(16777216), np.float32(1)).item() == 16777216
    assert qel.add(np.float64(2.0**53), 1.0).item() == 2.0**53
    assert qel.add(0.1, 0.2).item() == 0.30000000000000004
    invalid = qel.subtract(np.array([np.inf], np.float32), np.array([np.inf], np.float32)).numpy()
    assert invalid.view(np.uint32)[0] == 0xFFC00000
    r = qel.divide(np.array([1.0, -1.0, 0.0]), np.array([0.0, 0.0, 0.0])).numpy()
    assert r[0] == np.inf and r[1] == -np.inf and np.isnan(r[2])
    assert qel.divide(np.float16(1), np.float16(3)).numpy().view(np.uint16) == 0x3555
    assert math.isnan(qel.power(np.float64(-8.0), 1.0 / 3.0).item())
    assert qel.power(np.float32(0), np.int32(-1)).item() == math.inf
    assert qel.power(np.float32(2), np.int32(-1)).item() == 0.5


def test_complex_edges():
    assert qel.multiply(np.complex128(1 + 2j), np.complex128(3 + 4j)).item() == -5 + 10j
    assert qel.subtract(np.complex128(1 + 2j), np.complex128(3 + 4j)).item() == -2 - 2j
    q = qel.divide(np.complex128(1 + 2j), np.complex128(3 + 4j)).item()
    assert abs(q - (0.44 + 0.08j)) < 1e-15
    z = qel.divide(np.complex128(1 + 2j), np.complex128(0)).item()
    assert math.isnan(z.real) and math.isnan(z.imag)
    assert qel.divide(np.complex128(3 + 0j), np.complex128(25 + 0j)).item() == 0.12 + 0j


# ---------------------------------------------------------------------------------------------------------
# Functions, methods and operators

def test_operator_order():
    a = qel.asarray(np.array([1, 2, 3], np.int32))
    assert np.array_equal((3 - a).numpy(), [2, 1, 0])
    assert np.array_equal((a - 3).numpy(), [-2, -1, 0])
    assert np.array_equal(a.subtract(3).numpy(), [-2, -1, 0])
    assert np.array_equal((12 // a).numpy(), [12, 6, 4])
    assert np.array_equal((a // 2).numpy(), [0, 1, 1])
    assert np.array_equal((2 ** qel.asarray(np.array([1, 2, 3], np.uint8))).numpy(), [2, 4, 8])
    assert (2 ** a).dtype == np.float32  # a signed exponent puts the pair in floats: (f32, i32)
    assert np.array_equal((2 ** a).numpy(), [2.0, 4.0, 8.0])
    f = qel.asarray(np.array([1.5, 2.0, -3.0]))
    assert np.array_equal((f ** 2).numpy(), [2.25, 4.0, 9.0])
    assert np.array_equal((2.0 ** f).numpy(), [2.0**1.5, 4.0, 0.125])
    assert np.array_equal(f.pow(3).numpy(), qel.power(f, 3).numpy())
    # NumPy arrays on either side: the Array's slot runs with the expression's order.
    n = np.array([10, 20, 30], np.int32)
    assert np.array_equal((a * n).numpy(), [10, 40, 90])
    assert np.array_equal(qel.subtract(n, a).numpy(), [9, 18, 27])
    # Both operands Arrays, and the same object twice.
    assert np.array_equal((a + a).numpy(), [2, 4, 6])
    assert np.array_equal(a.add(a).numpy(), [2, 4, 6])
    assert np.array_equal(a.multiply(a).numpy(), [1, 4, 9])
    assert np.array_equal((6 / f).numpy(), [4.0, 3.0, -2.0])
    assert np.array_equal((f / 2).numpy(), [0.75, 1.0, -1.5])
    assert np.array_equal(f.divide(2).numpy(), [0.75, 1.0, -1.5])


def test_in_place_operators_bind_a_new_object():
    a = qel.asarray(np.array([1, 2], np.int64))
    b = a
    a += 1
    assert a is not b
    assert np.array_equal(b.numpy(), [1, 2]) and np.array_equal(a.numpy(), [2, 3])


def test_unary_plus_returns_the_same_object():
    for dtype in (np.float32, np.int8, np.uint64, np.complex128, np.float16):
        a = qel.asarray(np.zeros(3, dtype))
        assert +a is a
    with pytest.raises(RuntimeError, match=r"^Op positive does not support operands with dtypes \[bool\]$"):
        +qel.asarray(np.zeros(3, np.bool_))
    structured = qel.asarray(np.zeros(3, dtype=[("a", np.int32)]))
    with pytest.raises(RuntimeError, match="^Op positive does not support operands with dtypes "):
        +structured


def test_pow_with_a_modulo_is_refused():
    a = qel.asarray(np.array([1, 2], np.float32))
    for call in (lambda: pow(a, 2, 5), lambda: pow(2, a, 5), lambda: a.__pow__(2, 5), lambda: a.__rpow__(2, 5)):
        with pytest.raises(NotImplementedError, match="^modulo argument to pow\\(\\) is not supported$"):
            call()
    assert np.array_equal(pow(a, 2, None).numpy(), [1.0, 4.0])


def test_an_unconvertible_operand_raises_its_own_error():
    a = qel.asarray(np.array([1, 2], np.float32))
    for left, right in ((a, "x"), ("x", a), (a, None), (None, a), (a, object())):
        with pytest.raises((TypeError, ValueError)) as e:
            left + right
        assert "unsupported operand" not in str(e.value)


def test_registration():
    assert not hasattr(qel.Array, "floor_divide")
    # The family's functions stand together, in order of name.
    registered = [n for n in qel.__all__ if n in TABLES]
    assert registered == sorted(TABLES) and registered == arithmetic_functions()


def test_storage_text_names_the_nodes_in_operand_order():
    a = qel.asarray(np.ones(3, np.int32))
    assert storage_of(qel.floor_divide(a, np.ones(3, np.int32))) == "Div<Plain, Plain>"
    assert storage_of(qel.power(np.ones(3, np.float32), np.int32(3))) == "Pow<Plain, Scalar>"
    assert storage_of(3 - a) == "Sub<Scalar, Plain>"
    assert storage_of(a * 2 + 1) == "Add<Mul<Plain, Scalar>, Scalar>"


def test_results_are_lazy_and_keep_their_inputs():
    x = np.arange(5, dtype=np.float64)
    r = qel.multiply(x, 2)
    x[0] = 100.0  # read at read time, through the shared buffer
    assert r.numpy()[0] == 200.0
    del x
    assert r.numpy()[1] == 2.0


# ---------------------------------------------------------------------------------------------------------
# Integer division stops the read

def test_integer_division_stops_when_read(panic_type):
    a = np.arange(1000, dtype=np.int32)
    b = np.full(1000, 3, np.int32)
    b[700] = 0
    r = qel.floor_divide(a, b)  # building never looks at values
    for _ in range(2):
        with pytest.raises(panic_type, match="^attempt to divide by zero$"):
            r.numpy()
    assert np.array_equal(r[:700], a[:700] // 3)
    assert np.array_equal(r.numpy(index=slice(701, None)), a[701:] // 3)
    with pytest.raises(panic_type, match="^attempt to divide by zero$"):
        r[650:710]
    # A caller's buffer keeps what was computed before the stop: a correct prefix, nothing from the zero on.
    out = np.full(1000, -1, np.int32)
    with pytest.raises(panic_type):
        r.numpy(out=out)
    written = int(np.argmax(out == -1))
    assert 0 < written <= 700
    assert np.array_equal(out[:written], a[:written] // 3)
    assert (out[written:] == -1).all()
    # The array stays usable.
    assert r[699].item() == 233


@pytest.mark.parametrize("dtype", [np.int8, np.int16, np.int32, np.int64])
def test_minimum_over_minus_one_overflows(dtype, panic_type):
    info = np.iinfo(dtype)
    r = qel.floor_divide(np.array([info.min, 5], dtype), np.array([-1, 0], dtype))
    with pytest.raises(panic_type, match="^attempt to divide with overflow$"):
        r.numpy()
    # The zero test comes first.
    r = qel.floor_divide(np.array([info.min], dtype), np.array([0], dtype))
    with pytest.raises(panic_type, match="^attempt to divide by zero$"):
        r.numpy()


def test_the_stop_is_not_an_exception_subclass():
    with pytest.raises(BaseException) as e:
        qel.floor_divide(np.zeros(2, np.uint8), np.zeros(2, np.uint8)).numpy()
    assert not isinstance(e.value, Exception)
    assert type(e.value).__name__ == "PanicException"
    assert type(e.value).__module__ == "qel"



# Two NaNs of opposite signs and different payloads, the first one signalling: (unsigned type of a part, first,
# second, quiet bit) by dtype; both parts of a complex element are such NaNs.
NAN_PAIRS = {
    "f2": (np.uint16, 0xFD01, 0x7E02, 0x0200),
    "f4": (np.uint32, 0xFF800001, 0x7FC00002, 0x00400000),
    "f8": (np.uint64, 0xFFF0000000000001, 0x7FF8000000000002, 0x0008000000000000),
}
NAN_PAIRS["c8"] = NAN_PAIRS["f4"]
NAN_PAIRS["c16"] = NAN_PAIRS["f8"]


def nan_operands(kind, n=37):
    """n elements of the first NaN and n of the second: enough for vector bodies and one-element tails."""
    unsigned, first, second, _ = NAN_PAIRS[kind]
    parts = 2 if kind.startswith("c") else 1
    return np.full(n * parts, first, unsigned).view(kind), np.full(n * parts, second, unsigned).view(kind)


def every_read(r):
    """r's elements as the whole read, a strided `out`, a box and one-element reads give them."""
    n = r.shape[0]
    whole = r.numpy()
    out = np.empty(2 * n, whole.dtype)[::2]
    r.numpy(out=out)
    return {"whole": whole, "strided out": np.ascontiguousarray(out), "box": r.numpy((slice(1, n - 1),)),
            "elements": np.stack([r[i] for i in range(n)])}


@pytest.mark.parametrize("kind", list(NAN_PAIRS))
@pytest.mark.parametrize("op", ["add", "multiply", "divide", "subtract"])
def test_two_nans_give_a_nan_at_every_read(op, kind):
    # Which of the two an addition or product keeps may differ between reads (vector and one-element loops
    # take either operand's), so only the NaN is certain.
    a, b = nan_operands(kind)
    for label, got in every_read(OPS[op](a, b)).items():
        parts = [got.real, got.imag] if np.iscomplexobj(got) else [got]
        assert all(np.isnan(part).all() for part in parts), label


@pytest.mark.parametrize("kind", list(NAN_PAIRS))
@pytest.mark.parametrize("op", ["subtract", "divide"])
def test_of_two_nans_a_difference_or_real_quotient_is_the_first_made_quiet(op, kind):
    if op == "divide" and kind.startswith("c"):
        pytest.skip("a complex quotient divides products of the parts")
    unsigned, first, _, quiet = NAN_PAIRS[kind]
    a, b = nan_operands(kind)
    for label, got in every_read(OPS[op](a, b)).items():
        assert (got.view(unsigned) == first | quiet).all(), label
