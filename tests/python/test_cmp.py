"""Comparisons, extrema, approximate equality and clamp from Python: the module functions, the comparison
operators and `Array.clamp`; their dispatch tables as data, their values against NumPy where it computes the
same thing (and against the rules where it does not: canonical NaNs, zero signs, the symmetric tolerance
test, saturated clamp limits) and their error texts (the binder's, the signatures and the documentation are
checked in test_signatures.py)."""
import operator
import re
import zlib

import numpy as np
import pytest

import qel

KINDS = ["u1", "i1", "u2", "i2", "u4", "i4", "u8", "i8", "f2", "f4", "f8", "c8", "c16", "?"]
QEL_NAMES = {"u1": "u8", "i1": "i8", "u2": "u16", "i2": "i16", "u4": "u32", "i4": "i32", "u8": "u64",
             "i8": "i64", "f2": "f16", "f4": "f32", "f8": "f64", "c8": "Complex<f32>", "c16": "Complex<f64>",
             "?": "bool"}
ORDERED = ["u1", "i1", "u2", "i2", "u4", "i4", "u8", "i8", "f2", "f4", "f8", "?"]
EQUALITY = ORDERED[:11] + ["c8", "c16", "?"]

# Each op's entries in search order and whether the result is bool or the entry's type.
TABLES = {
    "equal": (EQUALITY, True), "not_equal": (EQUALITY, True),
    "less": (ORDERED, True), "less_equal": (ORDERED, True),
    "greater": (ORDERED, True), "greater_equal": (ORDERED, True),
    "maximum": (ORDERED, False), "minimum": (ORDERED, False),
    "isclose": (["f2", "f4", "f8", "c8", "c16"], True),
}
COMPARISONS = ["equal", "not_equal", "less", "less_equal", "greater", "greater_equal"]
OPERATORS = {"equal": operator.eq, "not_equal": operator.ne, "less": operator.lt, "less_equal": operator.le,
             "greater": operator.gt, "greater_equal": operator.ge}
NUMPY_OPS = {"equal": np.equal, "not_equal": np.not_equal, "less": np.less, "less_equal": np.less_equal,
             "greater": np.greater, "greater_equal": np.greater_equal}


def call(op, a, b):
    if op == "isclose":
        return qel.isclose(a, b, 0.0, 0.0)
    return getattr(qel, op)(a, b)


def storage_of(a):
    return re.fullmatch(r"Array\(shape=\(.*\), dtype=.*, storage=(.*)\)", repr(a)).group(1)


def bits(a):
    a = np.asarray(a)
    return a.view({2: np.uint16, 4: np.uint32, 8: np.uint64}[a.dtype.itemsize])


@pytest.fixture(scope="module")
def array_casts():
    """Skips a test that needs an array operand cast to another element type while array casts are refused."""
    try:
        qel.less(np.zeros(1, np.uint8), np.zeros(1, np.int8))
    except TypeError as e:
        if not str(e).startswith("Unsupported cast from"):
            raise
        pytest.skip("array casts are not built yet")


@pytest.mark.parametrize("op", list(TABLES))
def test_result_dtypes_follow_the_tables(op):
    entries, boolean = TABLES[op]
    # Typed scalars carry their dtype into the search and are converted as values.
    for a in KINDS:
        for b in KINDS:
            x, y = np.dtype(a).type(1), np.dtype(b).type(1)
            chosen = next((t for t in entries if np.can_cast(a, t, "safe") and np.can_cast(b, t, "safe")), None)
            if chosen is None:
                message = f"Op {op} does not support operands with dtypes [{QEL_NAMES[a]}, {QEL_NAMES[b]}]"
                with pytest.raises(RuntimeError, match=re.escape(message) + "$"):
                    call(op, x, y)
            else:
                r = call(op, x, y)
                assert r.dtype == (np.bool_ if boolean else np.dtype(chosen)), (a, b)
                assert r.shape == ()


def test_clamp_admits_each_type_exactly():
    for kind in ORDERED:
        x = np.zeros(3, kind)
        r = qel.clamp(x, 0)
        assert r.dtype == x.dtype and r.shape == (3,)
    # A lone Python scalar searches as a 64-bit value of its kind.
    assert qel.clamp(5, 7).dtype == np.int64 and qel.clamp(5, 7).item() == 7
    assert qel.clamp(2**63, max=3).dtype == np.uint64
    assert qel.clamp(5.5, max=1).item() == 1.0 and qel.clamp(5.5, max=1).dtype == np.float64
    assert qel.clamp(True, max=False).dtype == np.bool_ and qel.clamp(True, max=False).item() is False
    for complex_array, name in ((np.ones(2, np.complex64), "Complex<f32>"), (np.ones(2, np.complex128), "Complex<f64>")):
        with pytest.raises(RuntimeError, match=re.escape(f"Op clamp does not support operands with dtypes [{name}]") + "$"):
            qel.clamp(complex_array, 0)
    with pytest.raises(RuntimeError, match=r"^Op clamp does not support operands with dtypes \[Complex\]$"):
        qel.clamp(1 + 1j, 0)


@pytest.mark.parametrize("op,a,b,result", [
    ("less", np.zeros(3, np.uint8), 3, np.bool_),  # compared in i16
    ("maximum", np.zeros(3, np.uint8), np.zeros(3, np.int32), np.int32),
    ("maximum", np.ones(3, np.bool_), np.ones(3, np.bool_), np.uint8),
    ("minimum", np.zeros(3, np.uint64), 1, np.float64),
    ("maximum", np.zeros(3, np.int32), np.zeros(3, np.float32), np.float64),
])
def test_result_dtypes_of_mixed_arrays(op, a, b, result, array_casts):
    assert getattr(qel, op)(a, b).dtype == result


def test_promotion_decides_the_values(array_casts):
    # A u64 array against a Python int compares in f64: 2^53 + 1 equals 2^53.
    assert qel.equal(np.array([2**53 + 1], np.uint64), 2**53).numpy()[0]
    # Two bool arrays: maximum and minimum give u8 0s and 1s.
    r = qel.maximum(np.array([True, False, False]), np.array([False, True, False]))
    assert r.dtype == np.uint8 and r.numpy().tolist() == [1, 1, 0]
    assert qel.minimum(np.array([True, True]), np.array([True, False])).numpy().tolist() == [1, 0]
    # Comparisons of bools through u8 keep the truth values.
    assert qel.less(np.array([False, True, False, True]), np.array([True, True, False, False])).numpy().tolist() == [
        True, False, False, False]


# ---------------------------------------------------------------------------------------------------------
# Values against NumPy

SPECIAL = {
    "f": [0.0, -0.0, 1.0, -1.0, np.inf, -np.inf, np.nan, -np.nan, 1e-40, 3.0],
    "c": [0j, complex(-0.0, 0.0), 1 + 2j, complex(1, np.nan), complex(np.nan, 0), complex(np.inf, 1), 1 + 3j],
}


def values(dtype, n, rng):
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return rng.integers(0, 2, n).astype(bool)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        v = rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)
        v[:6] = [info.min, info.max, 0, 1, info.max - 1, info.min + 1]
        # Repeat some values so that equal pairs occur.
        v[n // 2:] = rng.choice(v[:16], n - n // 2)
        return v
    if dtype.kind == "c":
        part = np.dtype(f"f{dtype.itemsize // 2}")
        v = np.empty(n, dtype)
        v.real, v.imag = values(part, n, rng), values(part, n, rng)
    else:
        v = (rng.integers(-8, 8, n) / 4.0).astype(dtype)  # few distinct values: many ties
        v[n // 2:] = (rng.standard_normal(n - n // 2) * 10.0 ** rng.integers(-3, 4, n - n // 2)).astype(dtype)
    special = np.array(SPECIAL[dtype.kind], dtype)
    picks = rng.integers(0, n, n // 4)
    v[picks] = rng.choice(special, picks.size)
    return v


@pytest.mark.parametrize("dtype", EQUALITY)
@pytest.mark.parametrize("op", COMPARISONS)
def test_comparisons_match_numpy(op, dtype, request):
    if op not in ("equal", "not_equal") and np.dtype(dtype).kind == "c":
        pytest.skip("no ordering of complex numbers")
    if dtype == "?":
        request.getfixturevalue("array_casts")  # two bool arrays compare as u8
    rng = np.random.default_rng(len(op) * 100 + KINDS.index(dtype))
    a, b = values(dtype, 3000, rng), values(dtype, 3000, rng)
    got = getattr(qel, op)(a, b)
    assert got.dtype == np.bool_
    out = got.numpy()
    assert np.array_equal(out, NUMPY_OPS[op](a, b))
    assert set(np.unique(out.view(np.uint8))) <= {0, 1}
    # An array against itself, and broadcast against one element.
    assert np.array_equal(getattr(qel, op)(a, a).numpy(), NUMPY_OPS[op](a, a))
    assert np.array_equal(getattr(qel, op)(a.reshape(30, 100), b[:100]).numpy(),
                          NUMPY_OPS[op](a.reshape(30, 100), b[:100]))


def test_f16_comparisons_on_every_pattern():
    a = np.arange(65536, dtype=np.uint32).astype(np.uint16).view(np.float16).reshape(-1, 1)
    partners = np.array([0x0000, 0x8000, 0x3C00, 0xBC00, 0x7C00, 0xFC00, 0x7BFF, 0x0001, 0x8001, 0x7C01,
                         0x7E00, 0xFE00, 0xFFFF, 0x3C01, 0xC000, 0x0400], np.uint16).view(np.float16).reshape(1, -1)
    for op in COMPARISONS:
        assert np.array_equal(getattr(qel, op)(a, partners).numpy(), NUMPY_OPS[op](a, partners)), op
        assert np.array_equal(getattr(qel, op)(partners, a).numpy(), NUMPY_OPS[op](partners, a)), op


def expected_extremum(a, b, maximum):
    """The rules: the canonical quiet NaN for any NaN; otherwise the larger (smaller) value, of two equal
    values the second for f32 and f64 and the first for f16."""
    a, b = np.broadcast_arrays(a, b)
    if a.dtype.kind != "f":
        return np.maximum(a, b) if maximum else np.minimum(a, b)
    pick_b = (b > a) if maximum else (b < a)
    if a.dtype != np.float16:
        pick_b = ~((a > b) if maximum else (a < b))
    out = np.where(pick_b, b, a)
    canonical = {2: 0x7E00, 4: 0x7FC00000, 8: 0x7FF8000000000000}[a.dtype.itemsize]
    out_bits = bits(out).copy()
    out_bits[np.isnan(a) | np.isnan(b)] = canonical
    return out_bits.view(a.dtype)


@pytest.mark.parametrize("dtype", ORDERED)
@pytest.mark.parametrize("op", ["maximum", "minimum"])
def test_maximum_and_minimum(op, dtype, request):
    if dtype == "?":
        request.getfixturevalue("array_casts")
    rng = np.random.default_rng(KINDS.index(dtype) + (50 if op == "maximum" else 0))
    a, b = values(dtype, 3000, rng), values(dtype, 3000, rng)
    out = getattr(qel, op)(a, b).numpy()
    expected = expected_extremum(a, b, op == "maximum")
    if dtype == "?":
        # Two bool arrays take the u8 entry: 0s and 1s.
        assert out.dtype == np.uint8
        expected = expected.astype(np.uint8)
    assert out.dtype == expected.dtype
    if out.dtype.kind == "f":
        assert np.array_equal(bits(out), bits(expected))
        # NumPy agrees wherever its NaN and zero-sign choices play no part.
        plain = ~np.isnan(out)
        numpy_result = (np.maximum if op == "maximum" else np.minimum)(a, b)
        assert np.array_equal(out[plain], numpy_result[plain])
        assert np.array_equal(np.isnan(out), np.isnan(numpy_result))
    else:
        assert np.array_equal(out, expected)


def test_extrema_edges():
    f32 = np.float32
    nans = np.array([0x7FC00000, 0xFFC00000, 0x7F800001, 0xFFA5A5A5], np.uint32).view(f32)
    for nan in nans:
        for other in (f32(1), f32(np.inf), nan):
            for pair in ((nan, other), (other, nan)):
                assert bits(qel.maximum(*pair).numpy()) == 0x7FC00000
                assert bits(qel.minimum(*pair).numpy()) == 0x7FC00000
    z, nz = np.float64(0.0), np.float64(-0.0)
    assert bits(qel.maximum(nz, z).numpy()) == bits(z) and bits(qel.maximum(z, nz).numpy()) == bits(nz)
    assert bits(qel.minimum(nz, z).numpy()) == bits(z) and bits(qel.minimum(z, nz).numpy()) == bits(nz)
    assert bits(qel.maximum(np.float64(np.nan), 1.0).numpy()) == 0x7FF8000000000000
    h = lambda v: np.array([v], np.uint16).view(np.float16)
    assert bits(qel.maximum(h(0x8000), h(0x0000)).numpy())[0] == 0x8000
    assert bits(qel.maximum(h(0x0000), h(0x8000)).numpy())[0] == 0x0000
    assert bits(qel.minimum(h(0x8000), h(0x0000)).numpy())[0] == 0x8000
    for nan in (0x7C01, 0xFC01, 0xFFFF):
        assert bits(qel.maximum(h(nan), h(0x3C00)).numpy())[0] == 0x7E00
        assert bits(qel.minimum(h(0xFC00), h(nan)).numpy())[0] == 0x7E00
    assert bits(qel.maximum(h(0x7C00), h(0x7BFF)).numpy())[0] == 0x7C00
    assert bits(qel.minimum(h(0xFC00), h(0xFBFF)).numpy())[0] == 0xFC00
    assert qel.maximum(np.int8(-128), np.int8(127)).item() == 127
    assert qel.maximum(np.uint8(255), np.uint8(0)).item() == 255
    assert qel.minimum(np.uint64(2**64 - 1), np.uint64(0)).item() == 0
    assert qel.maximum(np.uint64(2**63), np.uint64(2**63 - 1)).item() == 2**63
    assert qel.maximum(np.int64(-2**63), np.int64(2**63 - 1)).item() == 2**63 - 1
    # An array with itself: unchanged, but every NaN made canonical.
    x = np.array([1.5, -np.nan, -0.0], np.float32)
    assert bits(qel.maximum(x, x).numpy()).tolist() == [bits(x)[0], 0x7FC00000, 0x80000000]


def test_empty_results():
    for op in COMPARISONS + ["maximum", "minimum"]:
        r = getattr(qel, op)(np.zeros((0, 3), np.float32), np.zeros((0, 3), np.float32))
        assert r.shape == (0, 3) and r.numpy().shape == (0, 3)
    assert qel.isclose(np.zeros(0), np.zeros(0), 0, 0).numpy().dtype == np.bool_


# ---------------------------------------------------------------------------------------------------------
# Python ints past the range of the type a comparison computes in

# The type an integer or bool array computes in beside a Python int below 2**63, and beside one from 2**63 up
# (the guide's "Python scalars").
INT_ENTRY = {"?": ("i1", "u1"), "i1": ("i1", "i1"), "u1": ("i2", "u1"), "i4": ("i4", "i4"), "u4": ("i8", "u4"),
             "i8": ("i8", "i8"), "u8": ("f8", "u8")}
# Just inside, at and just past the bounds of every integer width, and past 2**63, in the 64-bit range.
EDGE_INTS = sorted(v for v in {s * 2**k + d for k in (7, 8, 15, 16, 31, 32, 63) for s in (1, -1) for d in (-1, 0, 1)}
                   | {-1000, -1, 0, 1, 1000, 2**64 - 2, 2**64 - 1} if -2**63 <= v < 2**64)
NUMPY_EXTREMA = {"maximum": np.maximum, "minimum": np.minimum}


def edge_elements(dtype):
    """Each type's bounds and their neighbours; u64 beside an int below 2**63 computes in f64, so its elements
    keep clear of where such ints round to."""
    if dtype == "?":
        return np.array([False, True])
    if dtype == "u8":
        return np.array([0, 1, 2**62, 2**64 - 2, 2**64 - 1], np.uint64)
    info = np.iinfo(dtype)
    return np.array(sorted({info.min, info.min + 1, -1 if info.min else 2, 0, 1, info.max - 1, info.max}), dtype)


def numpy_by_value(f, a, b):
    """NumPy 2's answer; where it refuses the int (an extremum past the dtype's bounds, a bool array beside an
    int from 2**63), the same ufunc over the elements as Python ints."""
    try:
        return f(a, b)
    except OverflowError:
        to_object = lambda x: x.astype(object) if isinstance(x, np.ndarray) else x
        return f(to_object(a), to_object(b))


@pytest.mark.parametrize("dtype", list(INT_ENTRY))
@pytest.mark.parametrize("op", COMPARISONS)
def test_comparisons_with_ints_past_the_range_go_by_value(op, dtype):
    a = edge_elements(dtype)
    x = qel.asarray(a)
    f, operator_form = NUMPY_OPS[op], OPERATORS[op]
    for v in EDGE_INTS:
        expected = numpy_by_value(f, a, v).astype(bool).tolist()
        reversed_expected = numpy_by_value(f, v, a).astype(bool).tolist()
        # The function with a NumPy array either side, and the operator with the `Array` either side (`v < x`
        # is x's reflected comparison).
        for form, r, want in (("f(a, v)", getattr(qel, op)(a, v), expected),
                              ("f(v, a)", getattr(qel, op)(v, a), reversed_expected),
                              ("x op v", operator_form(x, v), expected),
                              ("v op x", operator_form(v, x), reversed_expected)):
            assert isinstance(r, qel.Array) and r.dtype == np.bool_ and r.shape == a.shape, (form, v)
            assert r.numpy().tolist() == want, (form, v)


@pytest.mark.parametrize("dtype", list(INT_ENTRY))
@pytest.mark.parametrize("op", ["maximum", "minimum"])
def test_extrema_with_ints_past_the_range(op, dtype):
    """An int the computing type cannot hold gives the array where it never wins and is refused where it
    would win everywhere (NumPy refuses both)."""
    a = edge_elements(dtype)
    f = NUMPY_EXTREMA[op]
    for v in EDGE_INTS:
        entry = np.dtype(INT_ENTRY[dtype][v >= 2**63])
        wins = (entry.kind in "iu" and
                (v > np.iinfo(entry).max if op == "maximum" else v < np.iinfo(entry).min))
        for operands in ((a, v), (v, a)):
            if wins:
                message = f"^Python integer {v} out of bounds for {QEL_NAMES[entry.str[1:]]}$"
                with pytest.raises(OverflowError, match=message):
                    getattr(qel, op)(*operands)
                continue
            r = getattr(qel, op)(*operands)
            assert r.dtype == entry and r.shape == a.shape, (operands, v)
            expected = np.array(numpy_by_value(f, *operands).tolist(), dtype=object).astype(entry)
            assert np.array_equal(r.numpy(), expected), (operands, v)


def test_ints_past_the_range_keep_laziness_and_refuse_only_past_64_bits():
    # The comparison is built without reading its operand and still reads it (and meets its fault) when read.
    faulty = qel.floor_divide(np.arange(6, dtype=np.int8).reshape(2, 3), 0)
    for r in (faulty < 1000, qel.not_equal(-1000, faulty), qel.maximum(faulty, -1000)):
        assert r.shape == (2, 3)
        with pytest.raises(qel.PanicException):
            r.numpy()
    with pytest.raises(OverflowError, match=r"^Python integer 1000 out of bounds for i8$"):
        qel.maximum(faulty, 1000)
    # Typed scalars keep their own type: an np.int64 beside i8 computes in i64, as before.
    assert (qel.asarray(np.int8([5])) < np.int64(1000)).numpy().tolist() == [True]
    assert qel.less(np.int8(5), 1000).item() is True
    # Arithmetic keeps its wrap: i8 + 1000 adds -24.
    assert qel.add(np.int8([5]), 1000).numpy().tolist() == [-19]
    # An int beyond 64 bits is refused when it is converted, before any type is chosen (NumPy compares it by
    # value): the guide says so.
    for v in (2**64, -2**63 - 1):
        for x in (np.int64([1]), np.int8([1]), np.uint64([1])):
            for op in COMPARISONS + ["maximum", "minimum"]:
                with pytest.raises(OverflowError, match=r"^Integer value is too large to fit in 64 bits$"):
                    getattr(qel, op)(x, v)
    with pytest.raises(OverflowError):
        qel.asarray(np.int8([1])) < 2**64


# ---------------------------------------------------------------------------------------------------------
# Operators

def test_comparison_operators_reach_the_functions():
    a = np.array([1, 2, 3, np.nan], np.float32)
    b = np.array([3, 2, 1, 1], np.float32)
    x, y = qel.asarray(a), qel.asarray(b)
    for expression, op in (((x == y), "equal"), ((x != y), "not_equal"), ((x < y), "less"),
                           ((x <= y), "less_equal"), ((x > y), "greater"), ((x >= y), "greater_equal")):
        assert isinstance(expression, qel.Array) and expression.dtype == np.bool_
        assert np.array_equal(expression.numpy(), getattr(qel, op)(a, b).numpy())
        assert np.array_equal(expression.numpy(), NUMPY_OPS[op](a, b))
    # The `Array` is always the first operand: 3 < x is greater(x, 3).
    assert storage_of(3 < x) == "Greater<Plain, Scalar>"
    assert np.array_equal((3 < x).numpy(), qel.greater(x, 3).numpy())
    assert storage_of(3 == x) == "Equal<Plain, Scalar>"
    assert storage_of(x >= 2) == "GreaterEqual<Plain, Scalar>"
    assert storage_of(qel.less(2, x)) == "Less<Scalar, Plain>"
    assert storage_of(qel.greater(2, x)) == "Greater<Scalar, Plain>"
    assert np.array_equal(qel.greater(a, b).numpy(), qel.less(b, a).numpy())
    assert np.array_equal(qel.greater_equal(a, b).numpy(), qel.less_equal(b, a).numpy())


def test_comparison_operators_raise_instead_of_answering():
    x = qel.asarray(np.ones(2))
    for other in (None, "x", object()):
        with pytest.raises((TypeError, ValueError)):
            x == other
        with pytest.raises((TypeError, ValueError)):
            x < other
    with pytest.raises(RuntimeError, match=r"^operands could not be broadcast together\nwith shapes \(2,\) \(3,\)$"):
        x == np.ones(3)
    with pytest.raises(RuntimeError, match=r"^Op less does not support operands with dtypes \[Complex<f64>, int\]$"):
        qel.asarray(np.ones(2, np.complex128)) < 1
    assert np.array_equal((qel.asarray(np.ones(2, np.complex128)) == 1).numpy(), [True, True])
    with pytest.raises(TypeError):
        hash(x)
    with pytest.raises(ValueError):
        bool(x == x)


# ---------------------------------------------------------------------------------------------------------
# isclose

def numpy_isclose(a, b, rtol, atol):
    """The documented rule in the operands' own dtype: |a - b| <= max(atol, rtol * max(|a|, |b|)), equal
    values always close, infinities only to themselves."""
    t = a.dtype.type
    d = np.abs(a - b)
    r = t(rtol) * np.maximum(np.abs(a), np.abs(b))
    finite = np.isfinite(a) & np.isfinite(b)
    return (a == b) | (finite & ((d <= t(atol)) | (d <= r)))


@pytest.mark.parametrize("dtype", [np.float16, np.float32, np.float64])
@pytest.mark.parametrize("rtol,atol", [(0.01, 0.0), (0.0, 0.05), (0.1, 0.01), (-1.0, -1.0), (2.0, np.inf)])
def test_isclose_follows_the_symmetric_rule(dtype, rtol, atol):
    rng = np.random.default_rng(zlib.crc32(f"{np.dtype(dtype)} {rtol} {atol}".encode()))
    a = values(dtype, 4000, rng)
    b = (a * (1 + rng.standard_normal(4000) * 0.03)).astype(dtype)
    b[::7] = values(dtype, 4000, rng)[::7]
    with np.errstate(all="ignore"):
        expected = numpy_isclose(a, b, rtol, atol)
    got = qel.isclose(a, b, rtol, atol).numpy()
    assert np.array_equal(got, expected)
    # Symmetric in its operands.
    assert np.array_equal(qel.isclose(b, a, rtol, atol).numpy(), got)


def test_isclose_edges():
    f32 = lambda *v: np.array(v, np.float32)
    assert qel.isclose(f32(1, 2, 3), f32(1, 2.01, 4), 0.0, 0.02).numpy().tolist() == [True, True, False]
    assert qel.isclose(f32(np.nan, 1), f32(np.nan, 1), 0, 0).numpy().tolist() == [False, True]
    assert qel.isclose(f32(np.inf, -np.inf), f32(np.inf, np.inf), 0, 0).numpy().tolist() == [True, False]
    assert not qel.isclose(f32(np.inf), f32(1), 0, np.inf).numpy()[0]
    assert not qel.isclose(f32(np.nan), f32(np.nan), np.inf, np.inf).numpy()[0]
    assert qel.isclose(f32(-0.0), f32(0.0), 0, 0).numpy()[0]
    # A negative atol with rtol 0 admits only equal elements.
    assert qel.isclose(f32(1, 2), f32(1, 2.5), 0, -1).numpy().tolist() == [True, False]
    # True as a tolerance is 1.0.
    assert qel.isclose(f32(1), f32(1.9), True, 0).numpy()[0]
    # f16: 4096 - 3 rounds to 4092 in f16.
    assert qel.isclose(np.float16(4096), np.float16(3), 0, 4092).item()


def test_isclose_of_integer_arrays(array_casts):
    # i32 operands compare in f64, where neighbouring values stay apart; i8 and bool in f16.
    assert not qel.isclose(np.array([2**31 - 1], np.int32), np.array([2**31 - 2], np.int32), 0, 0).numpy()[0]
    assert qel.isclose(np.array([-128, 5], np.int8), np.array([-128, 6], np.int8), 0, 1).numpy().tolist() == [True, True]
    assert qel.isclose(np.array([True, False]), np.array([True, True]), 0, 0).numpy().tolist() == [True, False]
    assert qel.isclose(np.ones(2, np.complex64), np.ones(2, np.float32), 0.0, 0.1j).numpy().tolist() == [True, True]


def test_isclose_of_complex_numbers_tests_each_part():
    a = np.array([1 + 2j, 1 + 2j, complex(np.inf, 1), complex(1, np.nan)], np.complex64)
    b = np.array([1.01 + 2.1j, 1.03 + 2.1j, complex(np.inf, 1), complex(1, np.nan)], np.complex64)
    assert qel.isclose(a, b, 0.0, complex(0.02, 0.2)).numpy().tolist() == [True, False, True, False]
    assert qel.isclose(a, b, 0.0, 0.02).numpy().tolist() == [False, False, True, False]
    assert qel.isclose(a, b, 0.0, 0.2).numpy().tolist() == [True, True, True, False]
    c = a.astype(np.complex128)
    assert qel.isclose(c, c + 0.1j, 0, complex(0, 0.11)).numpy().tolist() == [True, True, True, False]


def test_isclose_errors():
    x = np.ones(2, np.float32)
    message = r"^a complex can't be cast to a real type for rtol or atol$"
    with pytest.raises(TypeError, match=message):
        qel.isclose(x, x, 0j, 0.0)
    with pytest.raises(TypeError, match=message):
        qel.isclose(np.ones(2, np.complex64), np.ones(2, np.complex64), 1 + 0j, 0.0)
    with pytest.raises(TypeError, match=message):
        qel.isclose(x, x, 0.0, 0.1j)
    with pytest.raises(TypeError, match=message):
        qel.isclose(np.ones(2, np.float16), np.float16(1), 0.0, np.complex64(0))
    # A complex atol is fine for complex operands.
    c = np.ones(2, np.complex64)
    assert qel.isclose(c, c + 0.05j, 0.0, 0.1j).numpy().tolist() == [True, True]
    # Tolerances are read first, before the operands.
    for bad in ([0.1], None, np.array([0.1]), np.array(0.1), "0.1"):
        with pytest.raises(TypeError, match=r"^expected a scalar value$"):
            qel.isclose(object(), x, bad, 0.0)
        with pytest.raises(TypeError, match=r"^expected a scalar value$"):
            qel.isclose(object(), x, 0.0, bad)
    with pytest.raises(RuntimeError, match=r"^operands could not be broadcast together\nwith shapes \(2,\) \(3,\)$"):
        qel.isclose(x, np.ones(3), 0.0, 0.0)


# ---------------------------------------------------------------------------------------------------------
# clamp

def test_clamp_examples():
    x = np.array([-3, 0, 5, 10], np.int32)
    assert qel.clamp(x, 0, 7).numpy().tolist() == [0, 0, 5, 7]
    assert qel.clamp(x, min=2).numpy().tolist() == [2, 2, 5, 10]
    assert qel.clamp(x, max=4).numpy().tolist() == [-3, 0, 4, 4]
    assert qel.clamp(x, 5, 5).numpy().tolist() == [5, 5, 5, 5]
    assert qel.clamp(x, min=2.9).numpy().tolist() == [2, 2, 5, 10]
    a = qel.asarray(x)
    assert a.clamp(0, 7).numpy().tolist() == [0, 0, 5, 7]
    assert a.clamp(max=4).numpy().tolist() == [-3, 0, 4, 4]
    assert storage_of(a.clamp(0, 7)) == "Map<Op1<Plain>>"
    assert qel.clamp(np.array([200, 50], np.uint8), 100).numpy().tolist() == [200, 100]


@pytest.mark.parametrize("dtype", ["u1", "i1", "u2", "i2", "u4", "i4", "u8", "i8", "f4", "f8"])
def test_clamp_matches_numpy_clip(dtype):
    rng = np.random.default_rng(KINDS.index(dtype))
    x = values(dtype, 2000, rng)
    if np.dtype(dtype).kind in "iu":
        info = np.iinfo(dtype)
        lo, hi = sorted(rng.integers(info.min, info.max, 2, dtype=dtype, endpoint=True).tolist())
    else:
        lo, hi = -1.5, 2.25
    for kwargs, expected in (({"min": lo, "max": hi}, np.clip(x, lo, hi)), ({"min": lo}, np.clip(x, lo, None)),
                             ({"max": hi}, np.clip(x, None, hi))):
        got = qel.clamp(x, **kwargs).numpy()
        assert got.dtype == x.dtype
        assert np.array_equal(got, expected, equal_nan=np.dtype(dtype).kind == "f"), kwargs


def test_clamp_saturates_integer_limits():
    u8 = np.array([0, 1, 100, 255], np.uint8)
    assert qel.clamp(u8, min=-1).numpy().tolist() == [0, 1, 100, 255]
    assert qel.clamp(u8, max=-5).numpy().tolist() == [0, 0, 0, 0]
    assert qel.clamp(u8, max=1000).numpy().tolist() == [0, 1, 100, 255]
    assert qel.clamp(u8, min=-1, max=10).numpy().tolist() == [0, 1, 10, 10]
    i8 = np.array([-128, -1, 0, 127], np.int8)
    assert qel.clamp(i8, min=300).numpy().tolist() == [127] * 4
    assert qel.clamp(i8, max=-300).numpy().tolist() == [-128] * 4
    assert qel.clamp(i8, min=2.7).numpy().tolist() == [2, 2, 2, 127]
    assert qel.clamp(i8, min=-1e9).numpy().tolist() == [-128, -1, 0, 127]
    assert qel.clamp(i8, min=float("nan")).numpy().tolist() == [0, 0, 0, 127]
    assert qel.clamp(i8, min=-128).numpy().tolist() == [-128, -1, 0, 127]
    assert qel.clamp(i8, max=127).numpy().tolist() == [-128, -1, 0, 127]
    assert qel.clamp(i8, min=True).numpy().tolist() == [1, 1, 1, 127]
    i64 = np.array([-2**63, 0, 2**63 - 1], np.int64)
    assert qel.clamp(i64, max=2**64 - 1).numpy().tolist() == [-2**63, 0, 2**63 - 1]
    assert qel.clamp(i64, min=2**64 - 1).numpy().tolist() == [2**63 - 1] * 3
    u64 = np.array([0, 2**63, 2**64 - 1], np.uint64)
    assert qel.clamp(u64, min=-5).numpy().tolist() == [0, 2**63, 2**64 - 1]
    assert qel.clamp(u64, min=2**63).numpy().tolist() == [2**63, 2**63, 2**64 - 1]
    assert qel.clamp(u64, max=np.uint64(2**64 - 2)).numpy().tolist() == [0, 2**63, 2**64 - 2]
    # Exact 64-bit limits: no value passes through a float.
    assert qel.clamp(np.array([2**53], np.int64), 2**53 + 1, 2**53 + 3).numpy().tolist() == [2**53 + 1]


def test_clamp_bool():
    x = np.array([False, True])
    assert qel.clamp(x, min=True).numpy().tolist() == [True, True]
    assert qel.clamp(x, max=False).numpy().tolist() == [False, False]
    assert qel.clamp(x, False, True).numpy().tolist() == [False, True]
    assert qel.clamp(x, min=2).numpy().tolist() == [True, True]
    assert qel.clamp(x, max=0.5).numpy().tolist() == [False, True]
    # Limits below zero saturate to False, as they do for the unsigned types.
    assert qel.clamp(x, min=-1).numpy().tolist() == [False, True]
    assert qel.clamp(x, max=-1).numpy().tolist() == [False, False]
    with pytest.raises(ValueError, match=r"^min must be less than or equal to max$"):
        qel.clamp(x, True, False)


def test_clamp_floats_keep_nans_and_zero_signs():
    x = np.array([-0.5, 0.3, 1.2, np.nan], np.float32)
    got = qel.clamp(x, 0.0, 1.0).numpy()
    assert got[:3].tolist() == [0.0, np.float32(0.3), 1.0] and np.isnan(got[3])
    snan = np.array([0x7F800001, 0xFFC00001], np.uint32).view(np.float32)
    assert bits(qel.clamp(snan, 0.0, 1.0).numpy()).tolist() == [0x7F800001, 0xFFC00001]
    # A lone NaN limit changes nothing.
    y = np.array([-np.inf, -1.0, 2.0, np.nan])
    assert np.array_equal(qel.clamp(y, min=np.nan).numpy(), y, equal_nan=True)
    assert np.array_equal(qel.clamp(y, max=float("nan")).numpy(), y, equal_nan=True)
    z = np.array([-0.0, 0.0, 5.0, -5.0])
    assert bits(qel.clamp(z, min=0.0).numpy())[0] == bits(np.float64(-0.0))
    assert bits(qel.clamp(z, max=-0.0).numpy())[1] == 0
    assert bits(qel.clamp(z, 0.0, 0.0).numpy()).tolist() == [bits(np.float64(-0.0)), 0, 0, 0]
    assert qel.clamp(z, min=np.inf).numpy().tolist() == [np.inf] * 4
    assert qel.clamp(z, max=-np.inf).numpy().tolist() == [-np.inf] * 4
    # f16 on its patterns: NaN elements keep their bits, -0 stays -0 under min=+0.
    h = np.array([0x7C01, 0xFE00, 0x8000, 0x7C00, 0x3C00], np.uint16).view(np.float16)
    assert bits(qel.clamp(h, min=0.0).numpy()).tolist() == [0x7C01, 0xFE00, 0x8000, 0x7C00, 0x3C00]
    assert bits(qel.clamp(h, max=1).numpy()).tolist() == [0x7C01, 0xFE00, 0x8000, 0x3C00, 0x3C00]
    assert bits(qel.clamp(h, 0.0, -0.0).numpy()).tolist() == [0x7C01, 0xFE00, 0x8000, 0x8000, 0x8000]
    assert bits(qel.clamp(h, min=-np.inf).numpy()).tolist() == bits(h).tolist()
    # The limit is rounded to f16 through f32: 1.0005 becomes 1.0.
    assert bits(qel.clamp(h, max=1.0005).numpy())[4] == 0x3C00


def test_clamp_without_limits_returns_its_argument():
    a = qel.asarray(np.array([1, 2], np.int32))
    assert qel.clamp(a) is a
    assert qel.clamp(a, None, None) is a
    assert a.clamp() is a
    assert a.clamp(None, max=None) is a
    c = qel.clamp(np.array([1 + 1j]))
    assert isinstance(c, qel.Array) and c.numpy().tolist() == [1 + 1j]
    s = np.zeros(2, [("x", "i4")])
    assert qel.clamp(s).numpy().tolist() == s.tolist()


def test_clamp_errors():
    x = np.array([1, 2], np.int32)
    message = r"^clamp does not support complex limits; pass a real-valued min and max$"
    for dtype in ORDERED:
        with pytest.raises(TypeError, match=message):
            qel.clamp(np.zeros(1, dtype), 1 + 0j)
    with pytest.raises(TypeError, match=message):
        qel.clamp(x, max=np.complex64(1))
    # The min's error first, when both fail.
    with pytest.raises(TypeError, match=message):
        qel.clamp(x, 1j, 1j)
    for bad in ([1], np.array([1]), np.array(1), "1", qel.asarray(x)):
        with pytest.raises(TypeError, match=r"^expected a scalar value$"):
            qel.clamp(x, bad)
        with pytest.raises(TypeError, match=r"^expected a scalar value$"):
            qel.clamp(x, max=bad)
    for lo, hi in ((7, 0), (1.5, 1.4), (np.nan, 1.0), (0.0, np.nan), (np.nan, np.nan)):
        with pytest.raises(ValueError, match=r"^min must be less than or equal to max$"):
            qel.clamp(np.zeros(2, np.float32), lo, hi)
    with pytest.raises(ValueError, match=r"^min must be less than or equal to max$"):
        qel.clamp(x, 7, 0)
    with pytest.raises(ValueError, match=r"^min must be less than or equal to max$"):
        qel.clamp(np.zeros(2, np.uint8), 10, 5)


# ---------------------------------------------------------------------------------------------------------
# Signatures, documentation, registration

def test_registration():
    for name in ("equal", "less", "maximum", "minimum", "isclose"):
        assert not hasattr(qel.Array, name)
    family = ("equal", "not_equal", "less", "less_equal", "greater", "greater_equal", "maximum", "minimum",
              "isclose", "clamp")
    names = [n for n in qel.__all__ if n in family]
    assert names == ["equal", "greater", "greater_equal", "isclose", "less", "less_equal", "maximum", "minimum",
                     "not_equal", "clamp"]


def test_results_are_lazy_and_keep_their_inputs():
    x = np.arange(5, dtype=np.float64)
    r = qel.less(x, 2)
    x[0] = 100.0  # read when the result is read
    assert r.numpy().tolist() == [False, True, False, False, False]
    del x
    assert r.numpy()[1]
