"""Odd Python objects fed to every argument: each call returns or raises an ordinary exception, never crashes,
and leaves no reference behind."""
import gc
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
    gc.collect()
    before = sys.getrefcount(obj)
    for _ in range(20):
        round_of_calls()
    gc.collect()
    assert sys.getrefcount(obj) == before
