"""Casts against NumPy (one thread), measured side by side in one run.

`qel.cast(x, t).numpy()` against `x.astype(t)` at 10^7 elements for f32->f64, f64->f32, i32->f32, f16->f32 and
f32->f16. Targets: a ratio of at most 1.2 for the first four, at most 1.0 for the two f16 conversions.

Prints times and ratios (qel / numpy, lower is better); asserts nothing.
"""
import os

# One thread everywhere: NumPy's BLAS threads would otherwise spin beside the measured ones.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import qel  # noqa: E402
from timing import best_interleaved  # noqa: E402

N = 10**7

# (source, target, target ratio)
CASES = [
    (np.float32, np.float64, 1.2),
    (np.float64, np.float32, 1.2),
    (np.int32, np.float32, 1.2),
    (np.float16, np.float32, 1.0),
    (np.float32, np.float16, 1.0),
]



def source(dtype, rng):
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, N, dtype=dtype, endpoint=True)
    # Normal f16 values of every exponent and both signs: subnormal results and overflows send NumPy's f16
    # conversions down much slower paths, which would flatter the ratio.
    signs = rng.choice([-1.0, 1.0], N)
    values = signs * rng.uniform(1.0, 2.0, N) * np.exp2(rng.integers(-14, 15, N))
    return values.astype(dtype)


def main():
    rng = np.random.default_rng(0)
    for src, dst, target in CASES:
        x = source(src, rng)
        assert np.array_equal(qel.cast(x, dst).numpy(), x.astype(dst), equal_nan=True)
        q, n = best_interleaved([lambda: qel.cast(x, dst).numpy(), lambda: x.astype(dst)], 3)
        name = f"{np.dtype(src).name} -> {np.dtype(dst).name}"
        print(f"{name:<20} qel {q * 1e3:8.3f} ms   numpy {n * 1e3:8.3f} ms   ratio {q / n:5.2f} (target <= {target})")


if __name__ == "__main__":
    main()
