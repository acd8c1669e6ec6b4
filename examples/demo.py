"""A short demonstration of qel."""
import numpy as np

import qel

print(f"qel {qel.__version__} ({qel._build_profile} build)")
print("element types:", ", ".join(str(np.dtype(t)) for t in (
    "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8", "c16", "?")))

# Arithmetic is lazy: an expression builds a graph of nodes, and elements are computed only when read back.
x = np.linspace(0.0, 1.0, 1_000_000, dtype=np.float32)
y = qel.asarray(x) * 2 + 1
print(y)
assert np.array_equal(y.numpy(), x * 2 + 1)
print("(x * 2 + 1)[:4] =", y[:4])
