"""Odd Python objects fed to every argument of every module function and `Array` method: each call (and the read
of what it builds) returns or raises an ordinary exception, never crashes, and leaves no reference behind."""
import gc
import inspect
import io
import random
import sys

import numpy as np
import pytest

import qel


class Weird:
    def __index__(self):
        raise ZeroDivisionError("index")

    def __float__(self):
        return "no"

    def __len__(self):
        return 3

    def __getitem__(self, i):
        if i > 1:
            raise IndexError
        return i


class BadIter(tuple):
    def __iter__(self):
        raise KeyError("iter")


class BadArray:
    def __array__(self, dtype=None, copy=None):
        raise RuntimeError("no array")


class KeyDict(dict):
    def keys(self):
        raise KeyError("keys")


def odd_objects():
    return [
        None, 0, -1, 2**63, 2**70, -2**70, 1.5, float("nan"), 1j, True, "s", b"b", bytearray(b"xy"), [], [1], [[1], [2, 3]],
        (), (1, 2), (1, "x"), (2**40,), (None,), (Ellipsis, Ellipsis), (0,) * 9, {}, {1: 2}, {"block_shape": [1]},
        {"codec": "zstd", "x": 1}, {"read_size": ()}, set(), object(), type, range(3), (x for x in range(2)),
        Weird(), BadIter((1,)), BadArray(), KeyDict(a=1), slice(None), slice(1, None, 2), slice("a", None),
        Ellipsis, np.int8(3), np.float64(2), np.bool_(True), np.array(3), np.arange(3), np.zeros((2, 2)),
        np.zeros((1,) * 9), np.arange(4)[::-1], np.zeros(2, ">i4"), np.zeros(2, "M8[s]"), np.zeros(2, "O"),
        np.zeros((), [("a", "<i4")]), np.dtype("f4"), "float32", np.float32, [("a", "u1")], ("f4", (0,)),
        qel.asarray(np.zeros((2, 3))), qel.asarray(4),
    ]


def call_quietly(f, *args, **kwargs):
    try:
        f(*args, **kwargs)
    except Exception:
        pass


def test_odd_objects_everywhere():
    rng = random.Random(7)
    objects = odd_objects()
    arrays = [qel.asarray(np.arange(6.0).reshape(2, 3)), qel.asarray(np.float32(1)), qel.asarray(np.zeros((0, 2)))]
    for _ in range(3000):
        o = rng.choice(objects)
        p = rng.choice(objects)
        a = rng.choice(arrays)
        step = rng.randrange(8)
        if step == 0:
            call_quietly(qel.asarray, o)
        elif step == 1:
            call_quietly(qel.asarray, o, dtype=p)
        elif step == 2:
            call_quietly(qel.asarray, o, params=p)
        elif step == 3:
            call_quietly(a.__getitem__, o)
        elif step == 4:
            call_quietly(a.numpy, o, out=p)
        elif step == 5:
            call_quietly(a.plain, o)
        elif step == 6:
            args = [rng.choice(objects) for _ in range(rng.randrange(4))]
            kwargs = {rng.choice(["value", "dtype", "params", "index", "out", "zz"]): rng.choice(objects)
                      for _ in range(rng.randrange(3))}
            call_quietly(qel.asarray, *args, **kwargs)
            call_quietly(a.numpy, *args, **kwargs)
        else:
            call_quietly(a.item)
            call_quietly(len, a)
            call_quietly(repr, a)


@pytest.mark.parametrize("index", range(len(odd_objects())))
def test_no_reference_is_leaked(index):
    obj = odd_objects()[index]
    a = qel.asarray(np.arange(6.0).reshape(2, 3))

    def round_of_calls():
        call_quietly(qel.asarray, obj)
        call_quietly(qel.asarray, np.zeros(3), dtype=obj)
        call_quietly(qel.asarray, np.zeros(3), params=obj)
        call_quietly(a.__getitem__, obj)
        call_quietly(a.numpy, out=obj)

    # A first round fills the caches of NumPy and the interpreter (a dtype string cached on first use).
    round_of_calls()
    # Shared objects ('float32', None, small ints) are also referenced by whatever else runs in the process (a
    # library's thread left by an earlier test): a leak of one reference per call shows in every attempt, another
    # thread's passing use in one at the most.
    changes = []
    for _ in range(3):
        gc.collect()
        before = sys.getrefcount(obj)
        for _ in range(20):
            round_of_calls()
        gc.collect()
        changes.append(sys.getrefcount(obj) - before)
        if changes[-1] == 0:
            break
    assert 0 in changes, changes


# ---- every function and method, one hostile value per parameter ----

class BadIndex:
    def __index__(self):
        raise ZeroDivisionError("index")


def hostile_values():
    return [
        None, "s", 2**70, -2**70, -1, float("nan"), float("inf"), 1.5, True, BadIndex(), BadArray(), object(),
        [1, [2]], (0, None), {"block_shape": None}, np.zeros(3, ">i4"), np.array(3.0), np.zeros((0, 3)),
        np.zeros((1,) * 9), np.zeros(2, "O"), np.zeros(3, [("a", "<i4"), ("b", "u1")]), np.uint8(7),
        qel.asarray(np.zeros((0, 3))), qel.asarray(np.int8(-1)), qel.asarray(np.arange(6, dtype="u2").reshape(2, 3)),
    ]


# A valid value for a parameter, by its name; any name not listed takes an array.
GOOD = {
    "dtype": "f4", "dim": 0, "dim0": 0, "dim1": 1, "dims": (1, 0), "shape": (3, 2), "index": 0, "shift": 1,
    "repeats": 2, "reps": (2, 1), "rtol": 1e-5, "atol": 1e-8, "condition": np.array([[True, False, True]] * 2),
    "field": "a", "min": 0.0, "max": 1.0,
}


def good_value(name, sample):
    """A fresh valid value (a stream is used up by a call)."""
    if name == "arrays":
        return [sample, sample]
    if name == "path_or_writer":
        return io.BytesIO()
    if name == "path_or_reader":
        buf = io.BytesIO()
        qel.write_array(np.arange(6.0), buf)
        buf.seek(0)
        return buf
    return GOOD.get(name, sample)


def callables():
    for name in qel.__all__:
        if callable(getattr(qel, name)):
            yield f"qel.{name}", getattr(qel, name)
    a = qel.asarray(np.arange(6.0).reshape(2, 3))
    for name, member in sorted(vars(qel.Array).items()):
        # Methods and operator slots; properties are read by the calls' results.
        if callable(member) and name not in ("__init_subclass__", "__subclasshook__", "__new__", "__init__"):
            yield f"Array.{name}", getattr(a, name)


def read_small(result):
    """Reads a result that is an array of at most a megabyte, so that each node built is also evaluated."""
    if isinstance(result, qel.Array) and result.size * max(result.dtype.itemsize, 1) <= 1 << 20:
        result.numpy()


def call(f, args, kwargs):
    try:
        read_small(f(*args, **kwargs))
    except Exception:
        pass
    except BaseException as e:
        # Integer division by zero is the one fatal stop a valid call reaches.
        assert type(e).__name__ == "PanicException" and "divide" in str(e), repr(e)


CALLABLES = list(callables())


@pytest.mark.parametrize("name, f", CALLABLES, ids=[name for name, _ in CALLABLES])
def test_every_parameter_with_hostile_values(name, f, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    sample = qel.asarray(np.arange(6.0).reshape(2, 3))
    try:
        params = list(inspect.signature(f).parameters.values())
    except ValueError:
        params = []
    positional = [p for p in params if p.kind in (p.POSITIONAL_ONLY, p.POSITIONAL_OR_KEYWORD)]
    keyword = [p for p in params if p.kind == p.KEYWORD_ONLY]
    required = [p for p in positional if p.default is p.empty]

    def args(upto=len(required)):
        return [good_value(p.name, sample) for p in positional[:max(upto, len(required))]]

    def kwargs(**extra):
        return {**{p.name: good_value(p.name, sample) for p in keyword if p.default is p.empty}, **extra}

    call(f, args(), kwargs())
    for value in hostile_values():
        for i in range(len(positional)):
            call(f, args(i + 1)[:i] + [value] + args(i + 1)[i + 1:], kwargs())
        for p in keyword:
            call(f, args(), kwargs(**{p.name: value}))
        # Too many arguments, and an unknown keyword.
        call(f, args() + [value] * 3, kwargs())
        call(f, args(), kwargs(zz=value))
    gc.collect()
