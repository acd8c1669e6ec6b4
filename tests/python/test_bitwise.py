"""Bitwise and logical functions from Python: the 18 module functions and the operators `~ & | ^ << >>`; their
dispatch tables as data, every pair of 8-bit operands and every 8-bit value against references that work on
Python ints (NumPy where it computes the same thing: counts of non-negative values, byte swaps), the amount
rules of shifts and rotations, the logical functions' casts to bool, errors, signatures and documentation."""
import inspect
import re

import numpy as np
import pytest

import qel

INTS = ["u1", "i1", "u2", "i2", "u4", "i4", "u8", "i8"]
KINDS = INTS + ["f2", "f4", "f8", "c8", "c16", "?"]
QEL_NAMES = {"u1": "u8", "i1": "i8", "u2": "u16", "i2": "i16", "u4": "u32", "i4": "i32", "u8": "u64",
             "i8": "i64", "f2": "f16", "f4": "f32", "f8": "f64", "c8": "Complex<f32>", "c16": "Complex<f64>",
             "?": "bool"}
LOGIC = ["?"] + INTS
ROTATE_VALUES = ["i1", "u1", "i2", "u2", "i4", "u4", "i8", "u8"]

# Two-operand tables: entries in search order as (first, second) element types.
BINARY_TABLES = {
    "bitwise_and": [(t, t) for t in LOGIC],
    "bitwise_or": [(t, t) for t in LOGIC],
    "bitwise_xor": [(t, t) for t in LOGIC],
    "bitwise_left_shift": [(t, t) for t in INTS],
    "bitwise_right_shift": [(t, t) for t in INTS],
    "bitwise_rotate_left": [(t, "u4") for t in ROTATE_VALUES],
    "bitwise_rotate_right": [(t, "u4") for t in ROTATE_VALUES],
}
LOGICAL = ["logical_and", "logical_or", "logical_xor"]
# One-operand tables: the exactly admitted types and the result type (None: the operand's).
UNARY_TABLES = {
    "bitwise_not": (LOGIC, None),
    "count_ones": (INTS, "u4"), "count_zeros": (INTS, "u4"),
    "leading_zeros": (INTS, "u4"), "trailing_zeros": (INTS, "u4"),
    "reverse_bits": (INTS, None), "swap_bytes": (INTS, None),
}
NAMES = ["bitwise_and", "bitwise_left_shift", "bitwise_not", "bitwise_or", "bitwise_right_shift",
         "bitwise_rotate_left", "bitwise_rotate_right", "bitwise_xor", "count_ones", "count_zeros", "leading_zeros",
         "logical_and", "logical_not", "logical_or", "logical_xor", "reverse_bits", "swap_bytes", "trailing_zeros"]


def storage_of(a):
    return re.fullmatch(r"Array\(shape=\(.*\), dtype=.*, storage=(.*)\)", repr(a)).group(1)


def no_entry(op, *names):
    return re.escape(f"Op {op} does not support operands with dtypes [{', '.join(names)}]") + "$"


# ---------------------------------------------------------------------------------------------------------
# Tables as data

@pytest.mark.parametrize("op", list(BINARY_TABLES))
def test_binary_result_dtypes_follow_the_tables(op):
    # Typed scalars carry their dtype into the search; safe promotion is NumPy's "safe" casting here.
    for a in KINDS:
        for b in KINDS:
            chosen = next((e for e in BINARY_TABLES[op] if np.can_cast(a, e[0], "safe") and np.can_cast(b, e[1], "safe")),
                          None)
            x, y = np.dtype(a).type(1), np.dtype(b).type(1)
            if chosen is None:
                with pytest.raises(RuntimeError, match=no_entry(op, QEL_NAMES[a], QEL_NAMES[b])):
                    getattr(qel, op)(x, y)
            else:
                r = getattr(qel, op)(x, y)
                assert r.dtype == np.dtype(chosen[0]) and r.shape == (), (a, b)


@pytest.mark.parametrize("op", LOGICAL)
def test_logical_functions_admit_every_type_and_give_bool(op):
    for a in KINDS:
        for b in KINDS:
            r = getattr(qel, op)(np.ones(2, a), np.zeros(2, b))
            assert r.dtype == np.bool_ and r.numpy().tolist() == [op != "logical_and"] * 2
    structured = np.zeros(2, [("x", "i4")])
    with pytest.raises(RuntimeError, match=r"^Op logical_xor does not support operands with dtypes \["):
        qel.logical_xor(structured, structured)


@pytest.mark.parametrize("op", list(UNARY_TABLES) + ["logical_not"])
def test_unary_result_dtypes_follow_the_tables(op):
    admitted, result = UNARY_TABLES.get(op, (KINDS, "?"))
    for kind in KINDS:
        x = np.ones(3, kind)
        if kind in admitted:
            r = getattr(qel, op)(x)
            assert r.dtype == np.dtype(result or kind) and r.shape == (3,), kind
        else:
            with pytest.raises(RuntimeError, match=no_entry(op, QEL_NAMES[kind])):
                getattr(qel, op)(x)


@pytest.mark.parametrize("call,dtype,value", [
    (lambda: qel.count_ones(-1), np.uint32, 64),  # a lone int counts as i64
    (lambda: qel.count_ones(2**63), np.uint32, 1),  # beyond i64: u64
    (lambda: qel.leading_zeros(1), np.uint32, 63),
    (lambda: qel.bitwise_not(True), np.bool_, False),
    (lambda: qel.bitwise_not(5), np.int64, -6),
    (lambda: qel.logical_not(0), np.bool_, True),
    (lambda: qel.logical_not(float("nan")), np.bool_, False),
    (lambda: qel.logical_not(-0.0), np.bool_, True),
    (lambda: qel.bitwise_left_shift(np.uint8(1), 1), np.int16, 2),  # an int never enters an unsigned slot
    (lambda: qel.bitwise_and(np.uint32(7), 1), np.int64, 1),
    (lambda: qel.bitwise_and(np.int8(-1), 15), np.int8, 15),
    (lambda: qel.bitwise_left_shift(True, True), np.uint8, 2),
    (lambda: qel.bitwise_rotate_left(True, np.uint32(1)), np.int8, 2),
    (lambda: qel.bitwise_rotate_left(np.int16(0x1234), np.uint8(4)), np.int16, 0x2341),
])
def test_scalar_operands(call, dtype, value):
    r = call()
    assert r.dtype == dtype and r.item() == value


def test_no_entry_errors_name_the_operands():
    u64 = np.zeros(3, np.uint64)
    with pytest.raises(RuntimeError, match=no_entry("bitwise_and", "u64", "int")):
        qel.bitwise_and(u64, 1)
    with pytest.raises(RuntimeError, match=no_entry("bitwise_left_shift", "u64", "i8")):
        qel.bitwise_left_shift(u64, np.zeros(3, np.int8))
    for value in (np.zeros(3, np.int8), np.zeros(3, np.uint64)):
        with pytest.raises(RuntimeError, match=no_entry("bitwise_rotate_left", QEL_NAMES[value.dtype.str[1:]], "int")):
            qel.bitwise_rotate_left(value, 3)
    with pytest.raises(RuntimeError, match=no_entry("bitwise_rotate_right", "u8", "i32")):
        qel.bitwise_rotate_right(np.zeros(3, np.uint8), np.zeros(3, np.int32))
    with pytest.raises(RuntimeError, match=no_entry("bitwise_not", "f32")):
        qel.bitwise_not(np.zeros(3, np.float32))
    with pytest.raises(RuntimeError, match=no_entry("count_ones", "bool")):
        qel.count_ones(np.zeros(3, np.bool_))
    with pytest.raises(RuntimeError, match=no_entry("bitwise_xor", "f32", "f32")):
        qel.bitwise_xor(np.zeros(3, np.float32), np.zeros(3, np.float32))


# ---------------------------------------------------------------------------------------------------------
# Values

def width(dtype):
    return 8 * np.dtype(dtype).itemsize


def unsigned(x, w):
    return int(x) & ((1 << w) - 1)


def signed_like(p, dtype):
    """The element of `dtype` whose pattern is the unsigned int p."""
    w = width(dtype)
    if np.dtype(dtype).kind == "i" and p >> (w - 1):
        p -= 1 << w
    return p


def ref_binary(op, a, b, dtype):
    w = width(dtype)
    x, y = unsigned(a, w), unsigned(b, w)
    if op == "bitwise_and":
        p = x & y
    elif op == "bitwise_or":
        p = x | y
    elif op == "bitwise_xor":
        p = x ^ y
    elif op == "bitwise_left_shift":
        p = x << (y % w)
    elif op == "bitwise_right_shift":
        return int(a) >> (y % w)  # Python's >> is arithmetic on signed values, logical on non-negative ones
    elif op == "bitwise_rotate_left":
        r = int(b) % w
        p = (x << r) | (x >> (w - r))
    else:
        r = int(b) % w
        p = (x >> r) | (x << (w - r))
    return signed_like(p & ((1 << w) - 1), dtype)


def ref_unary(op, a, dtype):
    w = width(dtype)
    x = unsigned(a, w)
    ones = bin(x).count("1")
    if op == "bitwise_not":
        return signed_like(~x & ((1 << w) - 1), dtype)
    if op == "count_ones":
        return ones
    if op == "count_zeros":
        return w - ones
    if op == "leading_zeros":
        return w - x.bit_length()
    if op == "trailing_zeros":
        return w if x == 0 else (x & -x).bit_length() - 1
    if op == "reverse_bits":
        return signed_like(int(format(x, f"0{w}b")[::-1], 2), dtype)
    return signed_like(int.from_bytes(x.to_bytes(w // 8, "little"), "big"), dtype)


@pytest.mark.parametrize("dtype", ["u1", "i1"])
@pytest.mark.parametrize("op", list(BINARY_TABLES))
def test_every_pair_of_8_bit_operands(op, dtype):
    grid = np.arange(65536)
    a = (grid >> 8).astype(np.uint8).view(dtype)
    b = (grid & 0xff).astype(np.uint8).view(dtype)
    if op.startswith("bitwise_rotate"):
        b = b.view(np.uint8)  # u8 amounts enter the u32 slot
    expected = [ref_binary(op, x, y, dtype) for x, y in zip(a.tolist(), b.tolist())]
    r = getattr(qel, op)(a, b)
    assert r.dtype == np.dtype(dtype)
    assert r.numpy().tolist() == expected


@pytest.mark.parametrize("dtype", ["u2", "i2", "u4", "i4", "u8", "i8"])
@pytest.mark.parametrize("op", list(BINARY_TABLES))
def test_wider_operands_with_edge_amounts(op, dtype):
    rng = np.random.default_rng(12)
    w = width(dtype)
    info = np.iinfo(dtype)
    edges = [0, 1, 2, info.max, info.min, info.max - 1, info.min + 1] + ([-1, -2] if info.min < 0 else [])
    values = np.array(edges + rng.integers(info.min, info.max, 500, dtype=dtype, endpoint=True).tolist(), dtype)
    if op.startswith("bitwise_rotate"):
        amounts = [0, 1, w - 1, w, w + 1, 2 * w + 1, 2**32 - 1, 2**32 - w]
        amounts = np.array(amounts + rng.integers(0, 2**32, 40).tolist(), np.uint32)
    else:
        amounts = [0, 1, w - 1, w, w + 1, 2 * w + 1, 255] + ([-1, -w, -w - 1] if info.min < 0 else [])
        amounts = np.array(amounts + rng.integers(info.min, info.max, 40, dtype=dtype, endpoint=True).tolist(), dtype)
    a = np.repeat(values, len(amounts))
    b = np.tile(amounts, len(values))
    expected = [ref_binary(op, x, y, dtype) for x, y in zip(a.tolist(), b.tolist())]
    assert getattr(qel, op)(a, b).numpy().tolist() == expected


@pytest.mark.parametrize("op", list(UNARY_TABLES))
@pytest.mark.parametrize("dtype", INTS)
def test_one_input_functions(op, dtype):
    info = np.iinfo(dtype)
    if width(dtype) <= 16:
        x = np.arange(info.min, info.max + 1).astype(dtype)
    else:
        rng = np.random.default_rng(3)
        singles = [signed_like(1 << i, dtype) for i in range(width(dtype))]
        x = np.array([0, 1, -1 if info.min else info.max, info.min, info.max] + singles
                     + rng.integers(info.min, info.max, 3000, dtype=dtype, endpoint=True).tolist(), dtype)
    expected = [ref_unary(op, v, dtype) for v in x.tolist()]
    assert getattr(qel, op)(x).numpy().tolist() == expected


@pytest.mark.parametrize("dtype", INTS)
def test_counts_and_byte_swaps_agree_with_numpy(dtype):
    info = np.iinfo(dtype)
    x = np.random.default_rng(5).integers(0, info.max, 10000, dtype=dtype, endpoint=True)
    ones = qel.count_ones(x).numpy()
    assert ones.dtype == np.uint32 and np.array_equal(ones, np.bitwise_count(x))
    assert np.array_equal(qel.swap_bytes(x).numpy(), x.byteswap())
    assert np.array_equal(qel.reverse_bits(qel.reverse_bits(x)).numpy(), x)


def test_shift_and_rotation_examples():
    u8 = np.array([1, 1, 1, 0b10000001], np.uint8)
    assert qel.bitwise_left_shift(u8, np.array([8, 9, 7, 1], np.uint8)).numpy().tolist() == [1, 2, 128, 2]
    # With a Python int amount the shift computes in i16 and keeps the bits shifted out of a byte.
    assert qel.bitwise_left_shift(u8, 8).numpy().tolist() == [256, 256, 256, 33024 - 65536]
    assert qel.bitwise_right_shift(np.array([-128], np.int8), 1).numpy().tolist() == [-64]
    assert qel.bitwise_right_shift(np.array([128], np.uint8), np.uint8(1)).numpy().tolist() == [64]
    assert qel.bitwise_left_shift(np.array([5], np.int8), -9).numpy().tolist() == [-128]
    assert qel.bitwise_left_shift(np.array([1, 1, 1], np.int32), np.array([32, 33, -1], np.int32)).numpy().tolist() == [
        1, 2, -2147483648]
    assert qel.bitwise_rotate_right(np.array([1], np.uint8), np.uint32(1)).numpy().tolist() == [128]
    assert qel.bitwise_rotate_right(np.array([1], np.uint8), np.uint32(8)).numpy().tolist() == [1]
    assert qel.bitwise_rotate_left(np.uint32(0x12345678), np.uint32(4294967295)).item() == 0x091A2B3C


def test_logical_functions_cast_to_bool():
    assert qel.logical_and(np.array([0.0, 1.5], np.float32), np.array([1, 0], np.int32)).numpy().tolist() == [
        False, False]
    i = np.array([0, 1, 0, 5], np.int32)
    assert qel.logical_and(i, np.array([1, 1, 0, 0], np.int32)).numpy().tolist() == [False, True, False, False]
    assert qel.logical_or(i, np.zeros(4, np.int32)).numpy().tolist() == [False, True, False, True]
    assert qel.logical_xor(i, np.array([0, 1, 1, 0], np.int32)).numpy().tolist() == [False, False, True, True]
    assert qel.logical_not(np.array([0, 1, -3, 0], np.int32)).numpy().tolist() == [True, False, False, True]
    assert qel.logical_or(np.array([np.nan, -0.0]), 0).numpy().tolist() == [True, False]
    c = np.array([0j, 1j, 1 + 0j, complex(0, -0.0)])
    assert qel.logical_not(c).numpy().tolist() == [True, False, False, True]
    assert qel.logical_or(c, 0.0).numpy().tolist() == [False, True, True, False]
    b = np.array([True, True, False, False])
    c2 = np.array([True, False, True, False])
    assert qel.bitwise_and(b, c2).numpy().tolist() == [True, False, False, False]
    assert qel.bitwise_or(b, c2).numpy().tolist() == [True, True, True, False]
    assert qel.bitwise_xor(b, c2).numpy().tolist() == [False, True, True, False]
    assert storage_of(qel.logical_or(b, c2)) == storage_of(qel.bitwise_or(b, c2)) == "Or<Plain, Plain>"


def test_bool_bytes_other_than_one_read_as_true():
    # NumPy bool arrays viewed from bytes 0, 1, 2 and 0x80: every non-zero byte is true, every result 0 or 1.
    x = np.array([0, 1, 2, 0x80, 2, 0], np.uint8).view(np.bool_)
    y = np.array([0, 0, 1, 0x80, 2, 7], np.uint8).view(np.bool_)
    truth_x, truth_y = [False, True, True, True, True, False], [False, False, True, True, True, True]
    results = {
        "bitwise_and": [a and b for a, b in zip(truth_x, truth_y)],
        "bitwise_or": [a or b for a, b in zip(truth_x, truth_y)],
        "bitwise_xor": [a != b for a, b in zip(truth_x, truth_y)],
    }
    for op, expected in results.items():
        for f in (getattr(qel, op), getattr(qel, op.replace("bitwise", "logical"))):
            r = f(x, y).numpy()
            assert r.view(np.uint8).tolist() == [int(v) for v in expected], op
    for f in (qel.bitwise_not, qel.logical_not):
        assert f(x).numpy().view(np.uint8).tolist() == [1, 0, 0, 0, 0, 1]
    assert storage_of(qel.logical_not(x)) == storage_of(qel.bitwise_not(x)) == "Not<Plain>"


@pytest.mark.parametrize("op", list(BINARY_TABLES) + LOGICAL)
def test_operands_broadcast(op):
    a = np.arange(3, dtype=np.uint8).reshape(3, 1)
    b = np.arange(4, dtype=np.uint8)
    r = getattr(qel, op)(a, b)
    assert r.shape == (3, 4)
    with pytest.raises(RuntimeError, match=r"^operands could not be broadcast together\nwith shapes \(3,\) \(4,\)$"):
        getattr(qel, op)(np.zeros(3, np.uint8), np.zeros(4, np.uint8))


def test_empty_results():
    r = qel.count_ones(np.zeros((0, 3), np.int16))
    assert r.shape == (0, 3) and r.numpy().dtype == np.uint32
    assert qel.bitwise_and(np.zeros(0, np.uint8), np.zeros(0, np.uint8)).numpy().size == 0


# ---------------------------------------------------------------------------------------------------------
# Operators

OPERATORS = [
    ("__and__", "__rand__", "bitwise_and", lambda x, y: x & y),
    ("__or__", "__ror__", "bitwise_or", lambda x, y: x | y),
    ("__xor__", "__rxor__", "bitwise_xor", lambda x, y: x ^ y),
    ("__lshift__", "__rlshift__", "bitwise_left_shift", lambda x, y: x << y),
    ("__rshift__", "__rrshift__", "bitwise_right_shift", lambda x, y: x >> y),
]


@pytest.mark.parametrize("forward,reflected,op,apply", OPERATORS)
def test_operators_call_the_function_in_the_expressions_order(forward, reflected, op, apply):
    x = np.array([-7, 0, 3, 100], np.int32)
    y = np.array([1, 2, 35, -1], np.int32)
    a, b = qel.asarray(x), qel.asarray(y)
    expected = getattr(qel, op)(x, y).numpy()
    for r in (apply(a, b), apply(a, y), getattr(a, forward)(y), getattr(b, reflected)(x)):
        assert np.array_equal(r.numpy(), expected)
    name = {"bitwise_and": "And", "bitwise_or": "Or", "bitwise_xor": "Xor", "bitwise_left_shift": "BitwiseShiftLeft",
            "bitwise_right_shift": "BitwiseShiftRight"}[op]
    assert storage_of(apply(3, a)) == f"{name}<Scalar, Plain>"
    assert storage_of(apply(a, 3)) == f"{name}<Plain, Scalar>"
    assert np.array_equal(apply(3, a).numpy(), getattr(qel, op)(3, x).numpy())
    # An operand the body cannot convert raises its conversion error; the other operand is never tried.
    for left, right in ((a, "x"), ("x", a), (a, None), (None, a)):
        with pytest.raises((TypeError, ValueError)) as excinfo:
            apply(left, right)
        assert "unsupported operand" not in str(excinfo.value)


def test_invert():
    a = qel.asarray(np.array([0, 0x0f, 0xff], np.uint8))
    assert (~a).numpy().tolist() == [0xff, 0xf0, 0]
    assert a.__invert__().numpy().tolist() == [0xff, 0xf0, 0]
    assert (~qel.asarray(np.array([True, False]))).numpy().tolist() == [False, True]
    assert (~qel.asarray(np.array([0, -1], np.int32))).numpy().tolist() == [-1, 0]
    assert storage_of(~a) == "Not<Plain>"
    with pytest.raises(RuntimeError, match=no_entry("bitwise_not", "f64")):
        ~qel.asarray(np.zeros(2))


def test_operators_with_numpy_scalars_and_unsigned_arrays():
    a = qel.asarray(np.array([1, 2, 255], np.uint8))
    assert (a & 1).dtype == np.int16 and (a << 1).dtype == np.int16
    assert (a & np.uint8(1)).dtype == np.uint8
    # A Python int meets u8 in i16, where 255 counts as 15.
    assert (1 << a).numpy().tolist() == [2, 4, -32768]
    assert (qel.asarray(np.zeros(2, np.uint32)) | 1).dtype == np.int64
    with pytest.raises(RuntimeError, match=no_entry("bitwise_and", "u64", "int")):
        qel.asarray(np.zeros(2, np.uint64)) & 1


# ---------------------------------------------------------------------------------------------------------
# Interface

FIRST_SENTENCES = {
    "bitwise_and": "Element-wise bitwise AND of two arrays.",
    "bitwise_or": "Element-wise bitwise OR of two arrays.",
    "bitwise_xor": "Element-wise bitwise XOR of two arrays.",
    "bitwise_left_shift": "Element-wise left shift (`a << b`).",
    "bitwise_right_shift": "Element-wise right shift (`a >> b`).",
    "bitwise_rotate_left": "Element-wise bitwise left rotation.",
    "bitwise_rotate_right": "Element-wise bitwise right rotation.",
    "logical_and": "Element-wise logical AND of two arrays.",
    "logical_or": "Element-wise logical OR of two arrays.",
    "logical_xor": "Element-wise logical XOR of two arrays.",
    "bitwise_not": "Element-wise bitwise NOT (one's complement).",
    "logical_not": "Element-wise logical NOT.",
    "count_ones": "Counts the number of set bits (`1`s) in each element (population count).",
    "count_zeros": "Counts the number of unset bits (`0`s) in each element.",
    "leading_zeros": "Counts the number of leading zero bits in each element.",
    "trailing_zeros": "Counts the number of trailing zero bits in each element.",
    "reverse_bits": "Reverses the bit order of each element.",
    "swap_bytes": "Reverses the byte order of each element.",
}


def test_signatures_documentation_and_registration_order():
    for name, first in FIRST_SENTENCES.items():
        f = getattr(qel, name)
        one_input = name in UNARY_TABLES or name == "logical_not"
        assert str(inspect.signature(f)) == ("(array)" if one_input else "(a, b)")
        assert f.__doc__.split("\n")[0] == first
        assert f.__module__ == "qel"
    assert [n for n in qel.__all__ if n in FIRST_SENTENCES] == NAMES
    for name in NAMES:
        assert not hasattr(qel.Array, name)


def test_operator_members_documentation():
    for forward, reflected, op, _ in OPERATORS:
        for member in (forward, reflected):
            m = getattr(qel.Array, member)
            assert str(inspect.signature(m)) == "(self, other, /)"
            assert m.__doc__ == f"{FIRST_SENTENCES[op]} See [`qel.{op}()`][qel.{op}]."
    assert str(inspect.signature(qel.Array.__invert__)) == "(self, /)"
    assert qel.Array.__invert__.__doc__ == (
        "Element-wise bitwise NOT (one's complement). See [`qel.bitwise_not()`][qel.bitwise_not].")


def test_binding_errors():
    x = np.zeros(2, np.uint8)
    with pytest.raises(TypeError, match=r"^bitwise_and\(\) missing 1 required positional argument: 'b'$"):
        qel.bitwise_and(x)
    with pytest.raises(TypeError, match=r"^count_ones\(\) got an unexpected keyword argument 'a'$"):
        qel.count_ones(a=x)
    assert qel.bitwise_rotate_left(a=x, b=np.uint32(1)).dtype == np.uint8
    assert qel.swap_bytes(array=x).dtype == np.uint8
