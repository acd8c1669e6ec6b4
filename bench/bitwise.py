"""Bitwise ops against NumPy (one thread), measured side by side in one run.

At 10^7 elements: `bitwise_and` of two u8 and of two u32 arrays, `bitwise_left_shift` of an i32 array by an
i32 array of amounts in 0..31 (where NumPy computes the same thing), `count_ones` of a u64 array against
`np.bitwise_count`, and `bitwise_not` of an i16 array. Target: a ratio of at most 1.0 for each.

The counts are u32 in qel and u8 in NumPy, so a fresh result takes four times NumPy's memory (and its page
faults); a last line times both counts into preallocated outputs, which leaves the kernels alone.

Prints times and ratios (qel / numpy, lower is better); asserts nothing.
"""
import os

# One thread everywhere: NumPy's BLAS threads would otherwise spin beside the measured ones.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import qel  # noqa: E402
from timing import best_interleaved  # noqa: E402

N = 10**7



def values(dtype, rng, high=None):
    info = np.iinfo(dtype)
    return rng.integers(info.min, info.max if high is None else high, N, dtype=dtype, endpoint=True)


def main():
    rng = np.random.default_rng(0)
    u8a, u8b = values(np.uint8, rng), values(np.uint8, rng)
    u32a, u32b = values(np.uint32, rng), values(np.uint32, rng)
    i32, amounts = values(np.int32, rng), rng.integers(0, 31, N, dtype=np.int32, endpoint=True)
    u64, i16 = values(np.uint64, rng), values(np.int16, rng)
    # (name, qel, numpy)
    cases = [
        ("bitwise_and u8", lambda: qel.bitwise_and(u8a, u8b).numpy(), lambda: np.bitwise_and(u8a, u8b)),
        ("bitwise_and u32", lambda: qel.bitwise_and(u32a, u32b).numpy(), lambda: np.bitwise_and(u32a, u32b)),
        ("bitwise_left_shift i32", lambda: qel.bitwise_left_shift(i32, amounts).numpy(),
         lambda: np.left_shift(i32, amounts)),
        ("count_ones u64", lambda: qel.count_ones(u64).numpy(), lambda: np.bitwise_count(u64)),
        ("bitwise_not i16", lambda: qel.bitwise_not(i16).numpy(), lambda: np.bitwise_not(i16)),
    ]
    for name, q_call, n_call in cases:
        q_out, n_out = q_call(), n_call()
        assert np.array_equal(q_out, n_out.astype(q_out.dtype)), name
        q, n = best_interleaved([q_call, n_call], 3)
        print(f"{name:<24} qel {q * 1e3:8.3f} ms   numpy {n * 1e3:8.3f} ms   ratio {q / n:5.2f} (target <= 1.0)")
    counts = qel.count_ones(u64)
    out32, out8 = np.empty(N, np.uint32), np.empty(N, np.uint8)
    q, n = best_interleaved([lambda: counts.numpy(out=out32), lambda: np.bitwise_count(u64, out=out8)], 3)
    print(f"{'count_ones u64, out=':<24} qel {q * 1e3:8.3f} ms   numpy {n * 1e3:8.3f} ms   ratio {q / n:5.2f}")


if __name__ == "__main__":
    main()
