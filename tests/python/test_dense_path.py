"""Element-wise reads whose operands are all dense in row-major order take a one-line path; the same values
read through strided, reversed, transposed and broadcast operands take the general walk. Both must agree
with each other and with NumPy for every element type and odd shapes."""
import numpy as np
import pytest

import qel

TYPES = ["bool", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8", "c16"]
SHAPES = [(1,), (7,), (3, 5), (1, 4, 1, 9), (2, 3, 1371)]


def values(shape, dtype, seed):
    rng = np.random.default_rng(seed)
    v = rng.integers(0, 50, size=shape)
    if np.dtype(dtype).kind == "c":
        return (v + 1j * rng.integers(0, 50, size=shape)).astype(dtype)
    return v.astype(dtype)


@pytest.mark.parametrize("dtype", TYPES)
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_dense_and_walked_reads_agree(dtype, shape):
    a, b = values(shape, dtype, 1), values(shape, dtype, 2)
    # Bools add as u8.
    op = (lambda x, y: np.add(x, y, dtype=np.uint8)) if dtype == "bool" else np.add
    want = op(a, b)
    dense = qel.add(a, b).numpy()
    assert dense.dtype == want.dtype and np.array_equal(dense, want)

    # The same values through operands that are not dense: every other element of a doubled array, a
    # reversed copy flipped back, and a transposed copy transposed again.
    spread = np.repeat(a, 2, axis=-1)[..., ::2]
    reversed_b = qel.flip(b[..., ::-1].copy(), len(shape) - 1)
    transposed = np.ascontiguousarray(a.T).T
    for x, y in ((spread, b), (a, reversed_b), (transposed, b)):
        got = qel.add(x, y).numpy()
        assert np.array_equal(got, want)

    # Into a caller's `out`, dense and strided.
    out = np.empty_like(want)
    assert np.array_equal(qel.add(a, b).numpy(out=out), want)
    wide = np.empty(shape[:-1] + (shape[-1] * 2,), dtype=want.dtype)
    qel.add(a, b).numpy(out=wide[..., ::2])
    assert np.array_equal(wide[..., ::2], want)

    # A broadcast operand goes to the walk.
    row = b[(0,) * (len(shape) - 1)]
    assert np.array_equal(qel.add(a, row).numpy(), op(a, row))
