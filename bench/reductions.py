"""Reductions against NumPy (one thread), measured side by side in one run.

One row per case of CASES: a name, the input (made once), the qel call and the NumPy call. Each qel call
reads its result back into NumPy (`.numpy()`), so the whole reduction is timed. CASES holds the whole-array
reductions of long vectors, then every reduction along each dimension of a 4096 x 4096 square of a float, an
integer and a bool type (product takes no bool). Prints times and ratios (qel / NumPy, lower is better), then
each target ratio against its bound; asserts nothing.
"""
import os

# One thread everywhere: NumPy's BLAS threads would otherwise spin beside the measured ones.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import qel  # noqa: E402
from timing import best_interleaved  # noqa: E402

N = 10**7
SIDE = 4096

def f32_vector():
    return np.random.default_rng(0).standard_normal(N).astype(np.float32)


def i32_vector():
    return np.random.default_rng(1).integers(-(2**31), 2**31, N, dtype=np.int32)


def i64_vector():
    return np.random.default_rng(5).integers(-(2**63), 2**63 - 1, N, dtype=np.int64)


def f32_square():
    return np.random.default_rng(2).standard_normal((SIDE, SIDE)).astype(np.float32)


def f64_vector():
    return np.random.default_rng(3).standard_normal(N)


def f64_square():
    return np.random.default_rng(4).standard_normal((SIDE, SIDE))


def true_vector():
    return np.ones(N, np.bool_)


def i32_square():
    return np.random.default_rng(6).integers(-(2**31), 2**31, (SIDE, SIDE), dtype=np.int32)


def bool_square():
    return np.random.default_rng(7).random((SIDE, SIDE)) < 0.5


# (qel name, NumPy function) of every reduction; the square rows take each along both dimensions.
REDUCTIONS = [
    ("sum", np.sum),
    ("mean", np.mean),
    ("product", np.prod),
    ("max", np.max),
    ("min", np.min),
    ("all", np.all),
    ("any", np.any),
    ("var", np.var),
    ("std", np.std),
    ("argmax", np.argmax),
    ("argmin", np.argmin),
]
# (type name, input maker) of the squares, and the reductions that refuse a type.
SQUARES = [("f64", f64_square), ("i32", i32_square), ("bool", bool_square)]
REFUSED = {("product", "bool")}


def square_cases():
    cases = []
    for type_name, make in SQUARES:
        for name, numpy_function in REDUCTIONS:
            if (name, type_name) in REFUSED:
                continue
            for dim in (0, 1):
                cases.append((f"{name} {type_name} {SIDE}x{SIDE} dim {dim}", make,
                              lambda x, f=getattr(qel, name), d=dim: f(x, d).numpy(),
                              lambda x, f=numpy_function, d=dim: f(x, axis=d)))
    return cases


# (name, input maker, qel call, NumPy call); inputs with the same maker are made once.
CASES = [
    ("max f32 10^7", f32_vector, lambda x: qel.max(x).numpy(), lambda x: np.max(x)),
    ("max i32 10^7", i32_vector, lambda x: qel.max(x).numpy(), lambda x: np.max(x)),
    ("max f32 4096x4096 dim 0", f32_square, lambda x: qel.max(x, 0).numpy(), lambda x: np.max(x, axis=0)),
    ("max f32 4096x4096 dim 1", f32_square, lambda x: qel.max(x, 1).numpy(), lambda x: np.max(x, axis=1)),
    ("all bool 10^7 (all True)", true_vector, lambda x: qel.all(x).numpy(), lambda x: np.all(x)),
    ("any bool 10^7 (all True)", true_vector, lambda x: qel.any(x).numpy(), lambda x: np.any(x)),
    ("var f64 10^7", f64_vector, lambda x: qel.var(x).numpy(), lambda x: np.var(x)),
    ("var f32 10^7", f32_vector, lambda x: qel.var(x).numpy(), lambda x: np.var(x)),
    ("argmax f32 10^7", f32_vector, lambda x: qel.argmax(x).numpy(), lambda x: np.argmax(x)),
    ("argmax i64 10^7", i64_vector, lambda x: qel.argmax(x).numpy(), lambda x: np.argmax(x)),
    ("argmax f32 4096x4096 dim 0", f32_square, lambda x: qel.argmax(x, 0).numpy(), lambda x: np.argmax(x, 0)),
    ("argmax f32 4096x4096 dim 1", f32_square, lambda x: qel.argmax(x, 1).numpy(), lambda x: np.argmax(x, 1)),
]
CASES += square_cases()


# (case, largest ratio qel / NumPy): the reductions along the first dimension of a C-ordered array.
TARGETS = [
    ("sum f64 4096x4096 dim 0", 1.0),
    ("mean f64 4096x4096 dim 0", 1.0),
    ("product f64 4096x4096 dim 0", 1.0),
    ("max f32 4096x4096 dim 0", 1.0),
    ("all bool 4096x4096 dim 0", 1.0),
]


def main():
    inputs = {}
    ratios = {}
    print(f"{'case':<32} {'qel':>11} {'NumPy':>11}  ratio")
    for name, make, qel_call, numpy_call in CASES:
        if make not in inputs:
            inputs[make] = make()
        x = inputs[make]
        times = best_interleaved([lambda: qel_call(x), lambda: numpy_call(x)], number=3)
        ratios[name] = times[0] / times[1]
        print(f"{name:<32} {times[0] * 1e3:8.3f} ms {times[1] * 1e3:8.3f} ms  {ratios[name]:5.2f}")
    print()
    print(f"{'target':<32} {'ratio':>6} {'bound':>6}")
    for name, bound in TARGETS:
        verdict = "met" if ratios[name] <= bound else "over"
        print(f"{name:<32} {ratios[name]:6.2f} {bound:6.2f}  {verdict}")


if __name__ == "__main__":
    main()
