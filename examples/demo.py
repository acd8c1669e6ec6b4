"""A short demonstration of qel: compress an array into blocks, see what it saves, read a region back."""
import io

import numpy as np

import qel


def compact_and_measure(x, **kwargs):
    """Compacts x; the size is that of its archive: the compressed blocks and a small header."""
    a = qel.compact(x, **kwargs)
    archive = io.BytesIO()
    qel.write_array(a, archive)
    return a, archive.tell()


print(f"qel {qel.__version__}")

# 4096 counters, each stepping by -1, 0 or +1 over 4096 ticks: 64 MiB of int32.
steps = np.random.default_rng(0).integers(-1, 2, size=(4096, 4096), dtype=np.int32)
x = np.cumsum(steps, axis=1, dtype=np.int32)

a, held = compact_and_measure(x)
print(f"compact: {x.nbytes / 2**20:.0f} MiB of {x.dtype} in {held / 2**20:.1f} MiB, ratio {x.nbytes / held:.1f}")
b, held = compact_and_measure(x, params={"filters": ["bit-shuffle"], "compression_level": 9})
print(f"  with bit-shuffle at level 9: {held / 2**20:.1f} MiB, ratio {x.nbytes / held:.1f}")

# A region read decodes only the blocks the region overlaps.
window = a[2000:2004, 3000:3008]
assert np.array_equal(window, x[2000:2004, 3000:3008])
print(f"a[2000:2004, 3000:3008] =\n{window}")

# Arithmetic is lazy: an expression builds a graph of nodes over the compact array, and elements are computed
# only when read, here again for the blocks of one region alone.
y = a * 2 + 1
print(y)
window = y[2000:2004, 3000:3008]
assert np.array_equal(window, x[2000:2004, 3000:3008] * 2 + 1)
print(f"(a * 2 + 1)[2000:2004, 3000:3008] =\n{window}")
