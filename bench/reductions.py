"""Reductions against NumPy (one thread), measured side by side in one run.

Each case is one row of CASES: a name, how to make its input, and the qel and NumPy calls over it (the qel
array wraps the NumPy array without copying, so both read the same memory). Prints times and ratios
(qel / NumPy, lower is better); asserts nothing.
"""
import os
import time

# One thread everywhere: NumPy's BLAS threads would otherwise spin beside the measured ones.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import qel  # noqa: E402


def vector(dtype, n=10**7):
    return lambda: np.random.default_rng(0).standard_normal(n).astype(dtype)


def square(dtype, n=4096):
    return lambda: np.random.default_rng(0).standard_normal((n, n)).astype(dtype)


# (name, input, qel call, NumPy call); the calls take the qel array and the NumPy array respectively.
CASES = [
    ("var f64 10^7", vector(np.float64), lambda a: qel.var(a).numpy(), lambda x: np.var(x)),
    ("var f32 10^7", vector(np.float32), lambda a: qel.var(a).numpy(), lambda x: np.var(x)),
    ("std f64 4096x4096 dim=0", square(np.float64), lambda a: qel.std(a, 0).numpy(), lambda x: np.std(x, 0)),
    ("std f64 4096x4096 dim=1", square(np.float64), lambda a: qel.std(a, 1).numpy(), lambda x: np.std(x, 1)),
]


def best_interleaved(stmts, number, repeat=7):
    """The best time per call of each statement, the statements timed in turn in every round, so that a
    change of the machine's load affects them alike."""
    best = [float("inf")] * len(stmts)
    for _ in range(repeat):
        for k, stmt in enumerate(stmts):
            start = time.perf_counter()
            for _ in range(number):
                stmt()
            best[k] = min(best[k], (time.perf_counter() - start) / number)
    return best


def main():
    for name, make, qel_call, numpy_call in CASES:
        x = make()
        a = qel.asarray(x)
        t_qel, t_numpy = best_interleaved([lambda: qel_call(a), lambda: numpy_call(x)], number=3)
        print(f"{name:<28} qel {t_qel * 1e3:9.3f} ms   NumPy {t_numpy * 1e3:9.3f} ms   ratio {t_qel / t_numpy:5.2f}")


if __name__ == "__main__":
    main()
