"""Reductions against NumPy (one thread), measured side by side in one run.

Each case is one row of CASES: a name, a function making the data, and the qel and NumPy calls over it
(`qel` is applied to `qel.asarray(data)`, NumPy to the data itself). The qel call is read out with
`numpy()`. Prints times and ratios (qel / NumPy, lower is better); asserts nothing, apart from checking
that both give the same answer.
"""
import os
import sys
import time

# One thread everywhere: NumPy's BLAS threads would otherwise spin beside the measured ones.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import qel  # noqa: E402

N = 10**7
SIDE = 4096


def f32_vector():
    return np.random.default_rng(0).random(N, dtype=np.float32)


def i64_vector():
    return np.random.default_rng(1).integers(-(2**62), 2**62, N, dtype=np.int64)


def f32_square():
    return np.random.default_rng(2).random((SIDE, SIDE), dtype=np.float32)


# (name, data, qel call on an Array, NumPy call on the data)
CASES = [
    ("argmax f32 10^7", f32_vector, lambda a: a.argmax(), np.argmax),
    ("argmax i64 10^7", i64_vector, lambda a: a.argmax(), np.argmax),
    ("argmax f32 4096x4096 dim 0", f32_square, lambda a: a.argmax(0), lambda x: np.argmax(x, axis=0)),
    ("argmax f32 4096x4096 dim 1", f32_square, lambda a: a.argmax(1), lambda x: np.argmax(x, axis=1)),
]


def best_interleaved(stmts, number, repeat=15):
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


def main(selected):
    for name, make, qel_call, numpy_call in CASES:
        if selected and not any(s in name for s in selected):
            continue
        data = make()
        array = qel.asarray(data)
        ours = np.asarray(qel_call(array).numpy())
        theirs = np.asarray(numpy_call(data))
        if not np.array_equal(ours, theirs):
            print(f"{name}: results differ")
            continue
        t_qel, t_numpy = best_interleaved([lambda: qel_call(array).numpy(), lambda: numpy_call(data)], number=3)
        print(f"{name:<30} qel {t_qel * 1e3:9.3f} ms   numpy {t_numpy * 1e3:9.3f} ms (ratio {t_qel / t_numpy:5.2f})")


if __name__ == "__main__":
    main(sys.argv[1:])
