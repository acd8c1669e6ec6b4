"""What the eleven reductions share, as one table of cases run against every reduction the case applies to: the
conversion of `dim` and `keepdim` and its errors, the shape `dim` and `keepdim` give, the refusal of struct
arrays, the `Array` methods reaching the function bodies and the documented parameters. Their signatures and
the binder's errors are rows of test_signatures.py; what each reduction computes stays in its own file."""
import inspect

import numpy as np
import pytest

import qel

# Reduction -> its `Array` method. The first nine take one dim or a tuple of dims, argmax and argmin a single dim.
REDUCTIONS = {"all": "all", "any": "any", "max": "max", "mean": "mean", "min": "min", "product": "prod",
              "std": "std", "sum": "sum", "var": "var", "argmax": "argmax", "argmin": "argmin"}
INDEX_REDUCTIONS = ["argmax", "argmin"]
DIMS_REDUCTIONS = [name for name in REDUCTIONS if name not in INDEX_REDUCTIONS]

X1, X2, X3 = np.zeros(4), np.zeros((2, 3)), np.zeros((2, 3, 4))


def test_every_reduction_is_in_the_table():
    # A reduction is a function of `dim` and `keepdim`: one left out of REDUCTIONS would escape every case here.
    reductions = {name for name in qel.__all__ if callable(getattr(qel, name)) and name != "Array" and
                  str(inspect.signature(getattr(qel, name))).startswith("(array, dim=None, *, keepdim=False")}
    assert set(REDUCTIONS) == reductions
    assert {name: getattr(qel.Array, method).__doc__.rsplit("[qel.", 1)[1] for name, method in REDUCTIONS.items()} == {
        name: f"{name}]." for name in REDUCTIONS}

DIM, KEEPDIM = "while processing 'dim'", "while processing 'keepdim'"

# (exception, text or None when only the class is fixed, call of the reduction, the note the error carries).
DIMS_ERRORS = [
    (TypeError, "expected an int, or a tuple of ints, got list", lambda op: op(X2, [0, 1]), DIM),
    (TypeError, "expected an int, or a tuple of ints, got list", lambda op: op(X2, [0]), DIM),
    (TypeError, "expected an int, or a tuple of ints, got float", lambda op: op(X2, 1.5), DIM),
    (TypeError, "'float' object cannot be interpreted as an integer", lambda op: op(X2, (0, 1.5)), DIM),
    (OverflowError, None, lambda op: op(X2, 2**40), DIM),
    # A malformed dim is reported before the array is converted.
    (TypeError, "expected an int, or a tuple of ints, got list", lambda op: op(object(), [0]), DIM),
    (ValueError, "Number of dimensions 9 exceeds the maximum supported 8", lambda op: op(X2, (0,) * 9), None),
    (ValueError, "dim -4 is out of bounds for array of dimension 3", lambda op: op(X3, -4), None),
    (ValueError, "dim 3 is out of bounds for array of dimension 3", lambda op: op(X3, (0, 3)), None),
    (ValueError, "dim 2 is out of bounds for array of dimension 2", lambda op: op(X2, 2), None),
    (ValueError, "dim 0 is out of bounds for array of dimension 0", lambda op: op(np.float64(1.0), 0), None),
    (RuntimeError, "duplicate dim 1", lambda op: op(X2, (1, -1)), None),
    (RuntimeError, "duplicate dim 0", lambda op: op(X2, (0, -2)), None),
    (RuntimeError, "duplicate dim 0", lambda op: op(X3, (0, -3)), None),
    (TypeError, "'int' object is not an instance of 'bool'", lambda op: op(X2, keepdim=1), KEEPDIM),
]
INDEX_ERRORS = [
    (ValueError, "dim must be specified for arrays with ndim != 1", lambda op: op(X2), None),
    (ValueError, "dim must be specified for arrays with ndim != 1", lambda op: op(np.float64(1.0)), None),
    (TypeError, "'tuple' object cannot be interpreted as an integer", lambda op: op(X2, (0,)), DIM),
    (TypeError, "'float' object cannot be interpreted as an integer", lambda op: op(X2, 1.0), DIM),
    (OverflowError, None, lambda op: op(X2, 2**40), DIM),
    (ValueError, "dim -4 is out of bounds for array of dimension 3", lambda op: op(X3, -4), None),
    (ValueError, "dim 3 is out of bounds for array of dimension 3", lambda op: op(X3, 3), None),
    (ValueError, "dim 1 is out of bounds for array of dimension 1", lambda op: op(X1, 1), None),
    (TypeError, "'int' object is not an instance of 'bool'", lambda op: op(X2, 0, keepdim=1), KEEPDIM),
]
ARGUMENT_ERRORS = ([(name, *row) for name in DIMS_REDUCTIONS for row in DIMS_ERRORS]
                   + [(name, *row) for name in INDEX_REDUCTIONS for row in INDEX_ERRORS])


@pytest.mark.parametrize("name, exc, text, call, note", ARGUMENT_ERRORS)
def test_argument_errors(name, exc, text, call, note):
    with pytest.raises(exc) as info:
        call(getattr(qel, name))
    if text is not None:
        assert str(info.value) == text
    assert getattr(info.value, "__notes__", None) == ([note] if note else None)


@pytest.mark.parametrize("name", REDUCTIONS)
def test_accepted_argument_kinds(name):
    op = getattr(qel, name)
    # A NumPy bool is a bool, a NumPy integer an int.
    assert op(X2, 0, keepdim=np.bool_(True)).shape == (1, 3)
    assert op(X2, dim=np.int64(-1)).shape == (2,)


# (input shape, dim, result shape, result shape with keepdim)
DIMS_CASES = [
    ((4, 5, 6, 7), (3, -3), (4, 6), (4, 1, 6, 1)),
    ((2, 3), None, (), (1, 1)),
    ((2, 3), (), (2, 3), (2, 3)),
    ((), None, (), ()),
    ((2, 3, 4), (2, 0), (3,), (1, 3, 1)),
    ((2, 3, 4), (0, 2), (3,), (1, 3, 1)),
    ((2, 3, 4), -1, (2, 3), (2, 3, 1)),
]


@pytest.mark.parametrize("name", DIMS_REDUCTIONS)
@pytest.mark.parametrize("dtype", [np.int32, np.float64])
@pytest.mark.parametrize("shape, dim, out, kept", DIMS_CASES)
def test_dims_and_keepdim(name, dtype, shape, dim, out, kept):
    op = getattr(qel, name)
    x = (np.random.default_rng(len(shape)).standard_normal(shape) * 100).astype(dtype)
    reduced = op(x, dim)
    assert reduced.shape == out
    with_kept = op(x, dim, keepdim=True)
    assert with_kept.shape == kept
    assert np.array_equal(with_kept.numpy().reshape(out), reduced.numpy(), equal_nan=True)
    # The order of the dims does not matter.
    if isinstance(dim, tuple) and len(dim) > 1:
        assert np.array_equal(op(x, dim[::-1]).numpy(), reduced.numpy(), equal_nan=True)


@pytest.mark.parametrize("name", REDUCTIONS)
def test_struct_arrays_have_no_entry(name):
    x = np.zeros(3, dtype=[("a", "<i4"), ("b", "<f8")])
    with pytest.raises(RuntimeError, match=rf"^Op {name} does not support operands with dtypes \[Dtype "):
        getattr(qel, name)(x)


def inputs():
    rng = np.random.default_rng(5)
    floats = rng.standard_normal((4, 5, 6)).astype(np.float32)
    floats[rng.random(floats.shape) < 0.1] = np.nan
    return [rng.integers(-1000, 1000, (4, 5, 6)).astype(np.int16), floats]


# (positional, keyword arguments) of calls both through the function and through the method.
DIMS_CALLS = [((0,), {}), ((), {"dim": (0, 2), "keepdim": True}), ((), {}), ((1,), {"keepdim": True})]
INDEX_CALLS = [((1,), {}), ((), {"dim": -1, "keepdim": True})]


@pytest.mark.parametrize("name", REDUCTIONS)
def test_methods_reach_the_same_bodies(name):
    op = getattr(qel, name)
    calls = INDEX_CALLS if name in INDEX_REDUCTIONS else DIMS_CALLS
    if name in ("std", "var"):
        calls = calls + [((1,), {"keepdim": True, "ddof": 1})]
    for x in inputs():
        method = getattr(qel.asarray(x), REDUCTIONS[name])
        for args, kwargs in calls:
            got = method(*args, **kwargs)
            want = op(x, *args, **kwargs)
            assert got.dtype == want.dtype and np.array_equal(got.numpy(), want.numpy(), equal_nan=True)
        # The array by keyword.
        assert np.array_equal(method(dim=0).numpy(), op(array=x, dim=0).numpy(), equal_nan=True)
    if name in INDEX_REDUCTIONS:
        # A one-dimensional array needs no dim.
        assert getattr(qel.asarray(np.array([2, 7, 7, 1])), name)().item() == (1 if name == "argmax" else 3)
    if name == "product":
        assert qel.asarray(np.arange(3, dtype=np.int16)).prod().dtype == np.int64


def test_methods_stand_between_min_and_sum():
    methods = list(REDUCTIONS.values())
    order = ["all", "any", "max", "min", "argmax", "argmin", "sum", "mean", "prod", "std", "var"]
    assert sorted(methods) == sorted(order)
    assert [n for n in vars(qel.Array) if n in methods] == order


@pytest.mark.parametrize("name", REDUCTIONS)
def test_every_parameter_is_documented(name):
    # The Args section ends at its first blank line, so every parameter must be listed before it.
    op = getattr(qel, name)
    args = op.__doc__.split("Args:\n", 1)[1].split("\n\n", 1)[0]
    listed = [line.split(":")[0].strip() for line in args.split("\n") if not line.startswith(" " * 8)]
    assert listed == list(inspect.signature(op).parameters)


@pytest.mark.parametrize(
    "name, x",
    [("mean", np.full((100_000, 2), 65504, np.float16)), ("sum", np.full((1_000_000, 2), np.float16(0.0655)))],
)
def test_f16_columns_round_past_f16s_range_where_rows_do_not(name, x):
    """An f16 sum or mean adds in f32 and rounds once: along the innermost run the result of finite elements is
    finite where the exact one is, but along dim 0 the rows' f32 additions alone can carry it to inf, as the
    documentation says (the mean as NumPy's does)."""
    reduce = getattr(qel, name)
    columns = np.asarray(reduce(x, dim=0))
    assert np.isinf(columns).all()
    if name == "mean":
        with np.errstate(over="ignore"):
            np.testing.assert_array_equal(columns, np.mean(x, axis=0))
    rows = np.asarray(reduce(np.ascontiguousarray(x.T), dim=1))
    assert np.isfinite(rows).all()
    exact = x.astype(np.float64).sum(axis=0) / (len(x) if name == "mean" else 1)
    np.testing.assert_allclose(rows.astype(np.float64), exact, rtol=2e-3)
