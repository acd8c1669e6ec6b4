"""Reductions against NumPy (one thread), measured side by side in one run.

One row per case of CASES: a name, the input (made once), the qel call and the NumPy call. Each qel call
reads its result back into NumPy (`.numpy()`), so the whole reduction is timed. CASES holds the whole-array
reductions of long vectors, then every reduction along each dimension of a 4096 x 4096 square of a float, an
integer and a bool type (product takes no bool), then reductions over every dim of compact arrays in small, narrow and
tall blocks against reading the array out (and along each dim), long vectors summed whole, and views summed whole
(rows one stride apart, rolled; a `qel.slice`). Prints times and ratios (qel / NumPy, lower is better), the time and
peak memory of a sum and a max over a short dim cut by one-column blocks and over every dim of tall blocks, then each
target ratio against its bound; asserts nothing.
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


# Reductions over every dim of compact arrays in small and tall blocks, each against reading the array out
# (`c.numpy()`): a read decodes each block once, so the reduction costs about one decompression plus the fold.
def random_walk_f32():
    return qel.compact(np.cumsum(np.random.default_rng(8).standard_normal((SIDE, SIDE), np.float32), axis=1),
                       params={"block_shape": [64, 64]})


def f64_blocks_16():
    return qel.compact(np.random.default_rng(9).standard_normal((2048, 2048)), params={"block_shape": [16, 16]})


def u8_tall_blocks():
    return qel.compact(np.random.default_rng(10).integers(0, 256, (1024, 4096), dtype=np.uint8),
                       params={"block_shape": [1024, 64]})


def f32_tall_blocks():
    return qel.compact(np.random.default_rng(11).standard_normal((1024, 4096), np.float32),
                       params={"block_shape": [1024, 64]})


def f32_tall_blocks_wide():
    # A stripe of block rows (64 MiB) is more than one bounded read holds: its tiles are folded in block order.
    return qel.compact(np.random.default_rng(14).standard_normal((1024, 16384), np.float32),
                       params={"block_shape": [1024, 64]})


def f32_blocks_3d():
    # Blocks that cut every dim of a run whose rows (700) are shorter than a leaf: leaves gathered across rows.
    return qel.compact(np.random.default_rng(15).standard_normal((64, 1000, 700), np.float32),
                       params={"block_shape": [64, 100, 64]})


def f32_one_column_blocks():
    return qel.compact(np.random.default_rng(17).standard_normal((2048, 2048), np.float32),
                       params={"block_shape": [2048, 1]})


def f32_narrow_blocks(blocks):
    def make():
        return qel.compact(np.random.default_rng(17).standard_normal((2048, 2048), np.float32),
                           params={"block_shape": blocks})
    return make


F32_512_BY_1 = f32_narrow_blocks([512, 1])
F32_2048_BY_4 = f32_narrow_blocks([2048, 4])
F32_2048_BY_32 = f32_narrow_blocks([2048, 32])
# Blocks whose rows are not a whole part of a fold block: the fold blocks across two of them are gathered.
F32_2048_BY_48 = f32_narrow_blocks([2048, 48])


def f64_tall_blocks():
    return qel.compact(np.random.default_rng(18).standard_normal((1024, 8192)), params={"block_shape": [1024, 64]})


def f32_long_vector():
    return np.random.default_rng(12).standard_normal(10**8, np.float32)


def f64_long_vector():
    return np.random.default_rng(13).standard_normal(5 * 10**7)


COMPACT_CASES = [
    (f"{name} f32 {SIDE}x{SIDE} walk, 64x64 blocks, all dims", random_walk_f32,
     lambda c, f=getattr(qel, name): f(c).numpy(), lambda c: c.numpy())
    for name in ("sum", "mean", "max", "var")
] + [
    (f"sum {label}, all dims", make, lambda c: qel.sum(c).numpy(), lambda c: c.numpy())
    for label, make in (("f64 2048x2048, 16x16 blocks", f64_blocks_16),
                        ("u8 1024x4096, 1024x64 blocks", u8_tall_blocks),
                        ("f32 1024x4096, 1024x64 blocks", f32_tall_blocks),
                        ("f32 1024x16384, 1024x64 blocks", f32_tall_blocks_wide),
                        ("f32 2048x2048, 2048x1 blocks", f32_one_column_blocks),
                        ("f32 2048x2048, 512x1 blocks", F32_512_BY_1),
                        ("f32 2048x2048, 2048x4 blocks", F32_2048_BY_4),
                        ("f32 2048x2048, 2048x32 blocks", F32_2048_BY_32),
                        ("f32 2048x2048, 2048x48 blocks", F32_2048_BY_48),
                        ("f64 1024x8192, 1024x64 blocks", f64_tall_blocks),
                        ("f32 64x1000x700, 64x100x64 blocks", f32_blocks_3d))
] + [
    ("sum f32 64x1000x700, 64x100x64 blocks, dims 1, 2", f32_blocks_3d, lambda c: qel.sum(c, (1, 2)).numpy(),
     lambda c: c.numpy()),
]
# The same compact arrays along one dim.
COMPACT_CASES += [
    (f"sum {label}, dim {d}", make, lambda c, d=d: qel.sum(c, d).numpy(), lambda c: c.numpy())
    for label, make in (("f32 4096x4096 walk, 64x64 blocks", random_walk_f32),
                        ("f64 2048x2048, 16x16 blocks", f64_blocks_16),
                        ("f32 1024x4096, 1024x64 blocks", f32_tall_blocks),
                        ("f32 1024x16384, 1024x64 blocks", f32_tall_blocks_wide),
                        ("f32 2048x2048, 2048x1 blocks", f32_one_column_blocks))
    for d in (0, 1)
]
# Long vectors summed whole, against np.sum: the leaves a tile holds whole fold with the contiguous kernel.
VECTOR_CASES = [
    ("sum f32 10^8", f32_long_vector, lambda x: qel.sum(x).numpy(), lambda x: np.sum(x)),
    ("sum f64 5x10^7", f64_long_vector, lambda x: qel.sum(x).numpy(), lambda x: np.sum(x)),
    ("sum f32 10^7", f32_vector, lambda x: qel.sum(x).numpy(), lambda x: np.sum(x)),
]


def f32_rows_apart():
    # 4096 x 4096 f32 whose rows lie 4200 elements apart.
    return np.random.default_rng(16).standard_normal((SIDE, SIDE + 104), np.float32)[:, 30:30 + SIDE]


# Views summed whole, against np.sum of the same memory: rows one stride apart (a tile's stretch folds across them
# where they lie), rolled, and sliced by qel.
VIEW_CASES = [
    ("sum f32 roll of 4096x4096 rows apart", f32_rows_apart, lambda x: qel.sum(qel.roll(qel.asarray(x), 3, 0)).numpy(),
     lambda x: np.sum(x)),
    ("sum f32 qel.slice of 4096x4096", f32_square,
     lambda x: qel.sum(qel.slice(qel.asarray(x), (slice(3, -5), slice(7, -9)))).numpy(),
     lambda x: np.sum(x[3:-5, 7:-9])),
]
CASES += COMPACT_CASES + VECTOR_CASES + VIEW_CASES

# Time and the peak memory of one read in a fresh process, a sum against the max of the same: over a short reduced
# dim that the tiles cut ("cut": a (rows, 4) array broadcast from one value and compacted in one-column blocks,
# summed over dim 1), and over every dim of 1024 rows of tall blocks whose tiles are folded in block order ("blocks":
# (1024, cols) f32 in 1024 x 64 blocks).
MEMORY_ROWS = [("cut", 400_000), ("cut", 4_000_000), ("blocks", 16384), ("blocks", 65536)]
MEMORY_SCRIPT = """
import sys, time
import numpy as np
import qel
kind, size, name = sys.argv[1], int(sys.argv[2]), sys.argv[3]
if kind == "cut":
    x = qel.compact(qel.broadcast(qel.asarray(np.ones((1, 1))), (size, 4)), params={"block_shape": [size, 1]})
    dims = 1
else:
    x = qel.compact(np.random.default_rng(0).standard_normal((1024, size), np.float32),
                    params={"block_shape": [1024, 64]})
    dims = None

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith(key))

open("/proc/self/clear_refs", "w").write("5")
before = status("VmRSS:")
start = time.perf_counter()
try:
    getattr(qel, name)(x, dims).numpy()
except MemoryError:
    print("MemoryError")
    sys.exit()
took = time.perf_counter() - start
print(f"{took:.3f} s +{(status('VmHWM:') - before) / 1024:.0f} MiB")
"""


def memory_rows():
    import subprocess
    import sys
    for kind, size in MEMORY_ROWS:
        cells = []
        for name in ("sum", "max"):
            # The best of three fresh processes.
            runs = [subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, kind, str(size), name], capture_output=True,
                                   text=True).stdout.strip() or "failed" for _ in range(3)]
            cells.append(min(runs, key=lambda r: float(r.split()[0]) if r[0].isdigit() else float("inf")))
        print(f"{name_of_memory_row(kind, size):<44} sum {cells[0]:>22}   max {cells[1]:>22}")


def name_of_memory_row(kind, size):
    if kind == "cut":
        return f"sum/max (x, 1), {size} x 4, {size} x 1 blocks"
    return f"sum/max (x), 1024 x {size}, 1024 x 64 blocks"


# (case, largest ratio qel / NumPy): the reductions along the first dimension of a C-ordered array.
TARGETS = [
    ("sum f64 4096x4096 dim 0", 1.0),
    ("mean f64 4096x4096 dim 0", 1.0),
    ("product f64 4096x4096 dim 0", 1.0),
    ("max f32 4096x4096 dim 0", 1.0),
    ("all bool 4096x4096 dim 0", 1.0),
]


def main():
    import sys
    # Arguments: run only the cases whose names hold one of them (and the memory rows only if one is "memory").
    only = sys.argv[1:]
    inputs = {}
    ratios = {}
    print(f"{'case':<44} {'qel':>11} {'NumPy':>11}  ratio")
    for name, make, qel_call, numpy_call in CASES:
        if only and not any(o in name for o in only):
            continue
        if make not in inputs:
            inputs[make] = make()
        x = inputs[make]
        times = best_interleaved([lambda: qel_call(x), lambda: numpy_call(x)], number=3)
        ratios[name] = times[0] / times[1]
        print(f"{name:<44} {times[0] * 1e3:8.3f} ms {times[1] * 1e3:8.3f} ms  {ratios[name]:5.2f}", flush=True)
    print()
    if not only or "memory" in only:
        memory_rows()
        print()
    print(f"{'target':<32} {'ratio':>6} {'bound':>6}")
    for name, bound in TARGETS:
        if name not in ratios:
            continue
        verdict = "met" if ratios[name] <= bound else "over"
        print(f"{name:<32} {ratios[name]:6.2f} {bound:6.2f}  {verdict}")


if __name__ == "__main__":
    main()
