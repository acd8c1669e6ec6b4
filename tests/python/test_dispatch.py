"""Operands through an op's dispatch: broadcasting to a common shape, promotion by the first admitting entry,
scalar conversion into the chosen type, and the error when no entry admits the operands. Driven through
`add`, the first op with a table."""
import re

import numpy as np
import pytest

import qel



def storage_of(a):
    return re.fullmatch(r"Array\(shape=\(.*\), dtype=.*, storage=(.*)\)", repr(a)).group(1)


def dtype_text(a):
    return re.fullmatch(r"Array\(shape=\(.*\), dtype=(.*), storage=.*\)", repr(a)).group(1)


SHAPE_PAIRS = [
    ((3, 1), (4,)), ((4,), (1, 4)), ((), (2, 3)), ((2, 3), ()), ((), ()), ((0,), (1,)), ((1,), (0,)),
    ((1, 0), (5, 1)), ((8, 1, 6, 1), (7, 1, 5)), ((2, 1, 3), (4, 2, 5, 3)), ((5, 4), (5, 4)),
    ((1, 1, 1, 1, 1, 1, 1, 2), (3, 1)), ((2, 1, 1, 1, 1, 1, 1, 1), (1, 3, 1, 1, 1, 1, 1, 4)),
]


@pytest.mark.parametrize("s1,s2", SHAPE_PAIRS)
def test_broadcast_shapes_and_reads(s1, s2):
    rng = np.random.default_rng(sum(s1) * 31 + sum(s2))
    x = rng.integers(-1000, 1000, s1, dtype=np.int32)
    y = rng.integers(-1000, 1000, s2, dtype=np.int32)
    r = qel.add(x, y)
    common = np.broadcast_shapes(s1, s2)
    assert r.shape == common
    expected = np.broadcast_to(x, common) + np.broadcast_to(y, common)
    assert np.array_equal(r.numpy(), expected)
    # A region of the broadcast views reads the same elements as the whole.
    if r.ndim and all(common):
        index = tuple(slice(e // 2, e) for e in common)
        assert np.array_equal(np.asarray(r[index]), expected[index])


@pytest.mark.parametrize("s1,s2", [((0,), (3,)), ((2, 3), (3, 2)), ((2, 1), (8, 4, 3)), ((3,), (4,))])
def test_shapes_that_do_not_broadcast(s1, s2):
    # The text stays; its note names the shapes as NumPy's refusal of the same operands does.
    for x, y in ((s1, s2), (s2, s1)):
        with pytest.raises(ValueError) as refused:
            np.add(np.zeros(x), np.zeros(y))
        for operands in ((np.zeros(x), np.zeros(y)), (qel.asarray(np.zeros(x)), np.zeros(y))):
            with pytest.raises(RuntimeError) as info:
                qel.add(*operands)
            assert info.value.args == ("operands could not be broadcast together",)
            assert " ".join([str(info.value), *info.value.__notes__]) == str(refused.value).strip()


def test_views_appear_only_where_the_shape_changes():
    a = qel.asarray(np.zeros((3, 1)))
    assert storage_of(qel.add(a, np.zeros(4))) == "Add<Broadcast<Plain>, Broadcast<InsertDim<Plain>>>"
    assert storage_of(qel.add(np.zeros(4), np.zeros((1, 4)))) == "Add<InsertDim<Plain>, Plain>"
    assert storage_of(qel.add(np.zeros((2, 3)), 1.5)) == "Add<Plain, Scalar>"
    r = qel.add(2.5, np.ones((2, 3)))
    assert r.shape == (2, 3) and np.array_equal(r.numpy(), np.full((2, 3), 3.5))
    r = qel.add(np.float32(1), 2)
    assert r.shape == () and storage_of(r) == "Add<Scalar, Scalar>" and r.item() == 3.0


# The promotion examples of the `add` table (u8, i8, u16, i16, u32, i32, u64, i64, f16, f32, f64,
# Complex<f32>, Complex<f64>, every operand Safe): the operands, the result type and the sum of the values.
# NumPy scalars stand for arrays of their type; Python scalars are weak.
PROMOTIONS = [
    (np.uint8(1), np.int8(1), np.int16, 2),
    (np.uint8(1), 1, np.int16, 2),
    (np.uint8(1), 2**63, np.uint8, 1),  # 2^63 wraps to 0 in u8
    (np.uint64(1), 1, np.float64, 2),
    (np.uint64(1), np.uint8(1), np.uint64, 2),
    (np.int64(1), np.uint64(1), np.float64, 2),
    (np.int32(1), np.uint32(1), np.int64, 2),
    (np.uint8(1), np.int32(1), np.int32, 2),
    (np.float16(1), np.int16(1), np.float32, 2),
    (np.float16(1), 1, np.float16, 2),
    (np.int8(1), 1.5, np.float16, 2.5),
    (np.float32(1), np.int32(1), np.float64, 2),
    (np.uint32(1), np.float32(1), np.float64, 2),
    (np.complex64(1), np.float64(1), np.complex128, 2),
    (np.complex64(1), np.uint16(1), np.complex64, 2),
    (np.complex64(1), np.int32(1), np.complex128, 2),
    (np.uint8(1), 1j, np.complex64, 1 + 1j),
    (np.bool_(True), np.bool_(True), np.uint8, 2),
    (np.bool_(True), np.int8(1), np.int8, 2),
]


def as_array_operand(value):
    return np.full(3, value) if isinstance(value, np.generic) else value


@pytest.mark.parametrize("a,b,result,total", PROMOTIONS)
@pytest.mark.parametrize("swap", [False, True])
def test_promotion_of_typed_scalars(a, b, result, total, swap):
    r = qel.add(b, a) if swap else qel.add(a, b)
    assert r.dtype == result and r.shape == ()
    assert r.item() == total


@pytest.mark.parametrize("a,b,result,total", PROMOTIONS)
def test_promotion_of_arrays(a, b, result, total):
    x, y = as_array_operand(a), as_array_operand(b)
    r = qel.add(x, y)
    assert r.dtype == result
    assert np.array_equal(r.numpy(), np.full(3, total, result))


@pytest.mark.parametrize("a,b,result,total", [
    # Two weak scalars search as 64-bit values; a weak bool stays weak (and NumPy's bool is weak too).
    (1, 2, np.int64, 3),
    (1, 2.5, np.float64, 3.5),
    (2.5, 1, np.float64, 3.5),
    (True, True, np.uint8, 2),
    (True, 2, np.int64, 3),
    (np.bool_(True), 2, np.int64, 3),
    (2**63, 1, np.float64, 2.0**63 + 1),
    (2**63, 2**63, np.uint64, 0),
    (1 + 1j, 2, np.complex128, 3 + 1j),
    # A weak scalar beside a typed operand searches as weak.
    (np.float32(1), 2, np.float32, 3),
    (np.int8(1), 2, np.int8, 3),
    (np.float16(1), 1.5, np.float16, 2.5),
])
def test_weak_scalars(a, b, result, total):
    r = qel.add(a, b)
    assert r.dtype == result and r.item() == total


@pytest.mark.parametrize("dtype,value,expected", [
    # Python ints wrap into the chosen integer type.
    (np.int8, 300, 44),
    (np.int8, -129, 127),
    (np.uint8, 2**64 - 1, 255),
    (np.int16, True, 1),
    # Floats round once to f32, and to f16 through f32.
    (np.float32, 0.1, np.float32(0.1)),
    (np.float16, 0.1, np.float16(np.float32(0.1))),
    (np.float16, 65504.0, 65504.0),
    (np.float16, 65519.99, 65504.0),
    (np.float16, 65520.0, np.inf),
    (np.float16, 65519.999999, np.inf),
    (np.float16, 1 + 2.0**-11 + 2.0**-40, 1.0),
    (np.float16, 70000, np.inf),
    (np.float32, 2**60 + 2**36 + 1, np.float32(2.0**60 + 2.0**37)),
    (np.complex64, 0.1 + 0.2j, np.complex64(0.1 + 0.2j)),
    (np.complex64, -3, -3),
])
def test_weak_scalar_values_in_the_chosen_type(dtype, value, expected):
    r = qel.add(np.zeros(2, dtype), value)
    assert r.dtype == dtype
    assert np.array_equal(r.numpy(), np.full(2, expected, dtype))


def test_no_entry_names_every_operand():
    structured = np.zeros(3, dtype=[("a", np.int32), ("b", np.float64)])
    text = dtype_text(qel.asarray(structured))
    cases = [
        (1, "int"), (2**63, "uint"), (1.5, "float"), (1j, "Complex"), (True, "bool"),
        (np.int8(1), "i8"), (np.uint64(1), "u64"), (np.float16(1), "f16"), (np.complex64(1), "Complex<f32>"),
        (np.complex128(1), "Complex<f64>"), (np.bool_(True), "bool"), (np.array(7, np.uint16), "u16"),
        (np.zeros(3, np.float32), "f32"), (qel.asarray(np.zeros(3, np.complex64)), "Complex<f32>"),
        (structured, text),
    ]
    for other, name in cases:
        message = f"Op add does not support operands with dtypes [{text}, {name}]"
        with pytest.raises(RuntimeError) as e:
            qel.add(structured, other)
        assert str(e.value) == message
        with pytest.raises(RuntimeError) as e:
            qel.add(other, qel.asarray(structured))
        assert str(e.value) == f"Op add does not support operands with dtypes [{name}, {text}]"


def test_no_entry_of_a_zero_dimensional_structured_array():
    z = np.zeros((), dtype=[("a", np.int16)])
    text = dtype_text(qel.asarray(z))
    with pytest.raises(RuntimeError) as e:
        qel.add(z, 2.5)
    assert str(e.value) == f"Op add does not support operands with dtypes [{text}, float]"


@pytest.mark.skipif(not hasattr(qel, "imag"), reason="imag is not built yet")
def test_no_entry_of_a_one_operand_op():
    with pytest.raises(RuntimeError) as e:
        qel.imag(np.zeros(2, np.float32))
    assert str(e.value) == "Op imag does not support operands with dtypes [f32]"
    with pytest.raises(RuntimeError) as e:
        qel.imag(1.5)
    assert str(e.value) == "Op imag does not support operands with dtypes [float]"
