"""Writes NumPy's float16 conversions of a large random sample of non-NaN f32 and f64 values for the C++ tests."""
import sys

import numpy as np

rng = np.random.default_rng(2024)
n = 2_000_000
f32 = rng.integers(0, 2**32, n, dtype=np.uint64).astype(np.uint32)
# Half of them with exponents near the f16 range, so that rounding, subnormals and overflow are exercised.
near = (f32 & np.uint32(0x807FFFFF)) | ((np.uint32(96) + (f32 >> np.uint32(24)) % np.uint32(55)) << np.uint32(23))
f32 = np.where(np.arange(n) % 2 == 0, near, f32).astype(np.uint32)
# Exact ties and their neighbours: f16 midpoints are f32 values with bit 12 set and bits 11..0 clear.
ties = (rng.integers(113, 143, 100_000, dtype=np.uint32) << np.uint32(23)) | (
    rng.integers(0, 1024, 100_000, dtype=np.uint32) << np.uint32(13)) | np.uint32(0x1000)
f32 = np.concatenate([f32, ties, ties + np.uint32(1), ties - np.uint32(1)])
f32 = f32[~np.isnan(f32.view(np.float32))]
with np.errstate(over="ignore"):
    h32 = f32.view(np.float32).astype(np.float16).view(np.uint16)
f64 = np.ldexp(rng.random(n) * 2.0, rng.integers(-30, 20, n)) * np.where(rng.random(n) < 0.5, -1.0, 1.0)
with np.errstate(over="ignore"):
    h64 = f64.astype(np.float16).view(np.uint16)
with open(sys.argv[1], "wb") as out:
    out.write(np.array([f32.size, f64.size], dtype=np.uint64).tobytes())
    out.write(f32.tobytes())
    out.write(h32.astype(np.uint16).tobytes())
    out.write(f64.tobytes())
    out.write(h64.astype(np.uint16).tobytes())
