"""Element-wise arithmetic against NumPy and numexpr (one thread), measured side by side in one run.

- `qel.add(a, b).numpy()` against `np.add(a, b)`, f32, 10^7 elements, and the same into a preallocated `out=`;
- `(qa * qb + qc).numpy()` against NumPy's `a * b + c` and numexpr's `evaluate("a*b+c")`, and what a fresh
  destination costs each side (fresh minus into `out=`, in the same interleaved run);
- `qel.where(c, a, b).numpy()` against `np.where(c, a, b)`, f32 with a random bool condition, 10^7 elements;
- the same expression into a preallocated `out=`, against NumPy's two in-place passes;
- comparisons `less` and `equal` into a preallocated bool `out=` (f32, f64, i32 at 10^7);
- the per-call cost at 10^3 elements: `qel.add(x, 1).numpy()`, `(qa + qb).numpy()` with pre-wrapped arrays and
  `qel.add(a, b).numpy()` from NumPy arrays;
- the peak memory of `(qa * qb + qc).numpy()` at 10^8 f32 elements, each measured in a fresh subprocess.

Prints times and ratios (qel / peer, lower is better); asserts nothing.
"""
import os
import subprocess
import sys

# One thread everywhere: NumPy's BLAS threads would otherwise spin beside the measured ones.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import qel  # noqa: E402
from timing import best_interleaved  # noqa: E402

try:
    import numexpr
except ImportError:  # the comparison is skipped
    numexpr = None

N = 10**7
SMALL = 10**3
PEAK_N = 10**8



def report(name, times, peers, unit=1e3, unit_name="ms"):
    text = f"{name:<34} qel {times[0] * unit:9.3f} {unit_name}"
    for peer, t in zip(peers, times[1:]):
        text += f"   {peer} {t * unit:9.3f} {unit_name} (ratio {times[0] / t:5.2f})"
    print(text)


# Run in a subprocess: the peak resident size of one evaluation, above the process's size before it.
PEAK_SCRIPT = """
import sys
import numpy as np
import qel
n = {n}
kind = sys.argv[1]


def peak():
    # This process's own high-water mark: getrusage's would include the parent's, inherited across exec.
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) << 10 for line in status if line.startswith("VmHWM:"))


rng = np.random.default_rng(0)
a, b, c = (rng.random(n, dtype=np.float32) for _ in range(3))
before = peak()
if kind == "qel":
    qa, qb, qc = qel.asarray(a), qel.asarray(b), qel.asarray(c)
    r = (qa * qb + qc).numpy()
else:
    r = a * b + c
print(peak() - before, r.nbytes)
"""


def peak_memory(kind):
    out = subprocess.run([sys.executable, "-c", PEAK_SCRIPT.format(n=PEAK_N), kind], check=True,
                         capture_output=True, text=True).stdout.split()
    return int(out[0]), int(out[1])


def main():
    if numexpr is not None:
        numexpr.set_num_threads(1)
    rng = np.random.default_rng(0)
    a, b, c = (rng.random(N, dtype=np.float32) for _ in range(3))
    qa, qb, qc = (qel.asarray(v) for v in (a, b, c))

    o = np.empty(N, dtype=np.float32)
    times = best_interleaved([lambda: qel.add(a, b).numpy(), lambda: np.add(a, b)], 5)
    report("add(a, b), f32 1e7 (target <= 1.0)", times, ["numpy"])
    # The same sum into a caller's `out=`: what remains of the fresh form's ratio once no destination is made.
    added = qa + qb
    times = best_interleaved([lambda: added.numpy(out=o), lambda: np.add(a, b, out=o)], 5)
    report("add(a, b) into out=, f32 1e7", times, ["numpy out"])

    # Fresh and into `out=` in one interleaved run, so that the cost of a fresh destination (fresh minus
    # `out=`) compares like for like.
    e = qa * qb + qc

    def numpy_into():
        np.multiply(a, b, out=o)
        np.add(o, c, out=o)

    stmts = [lambda: (qa * qb + qc).numpy(), lambda: a * b + c, lambda: e.numpy(out=o), numpy_into]
    if numexpr is not None:
        stmts.append(lambda: numexpr.evaluate("a*b+c", local_dict={"a": a, "b": b, "c": c}))
    times = best_interleaved(stmts, 5)
    fresh_q, fresh_np, out_q, out_np = times[:4]
    report("a*b+c, f32 1e7 (target <= 0.85)", [fresh_q, fresh_np], ["numpy"])
    if numexpr is not None:
        report("a*b+c, f32 1e7 (<= 1.2)", [fresh_q, times[4]], ["numexpr"])
    report("a*b+c into out=, f32 1e7", [out_q, out_np, fresh_np], ["numpy out", "numpy fresh"])
    print(f"{'  cost of the fresh destination':<34} qel {(fresh_q - out_q) * 1e3:9.3f} ms   "
          f"numpy {(fresh_np - out_np) * 1e3:9.3f} ms")

    flags = np.empty(N, dtype=np.bool_)
    for dtype in (np.float32, np.float64, np.int32):
        x, y = ((rng.random(N) * 100).astype(dtype) for _ in range(2))
        qx, qy = qel.asarray(x), qel.asarray(y)
        for name in ("less", "equal"):
            lazy = getattr(qel, name)(qx, qy)
            times = best_interleaved([lambda: lazy.numpy(out=flags), lambda: getattr(np, name)(x, y, out=flags)], 5)
            report(f"{name} into out=, {np.dtype(dtype).name} 1e7 (<= 1.0)", times, ["numpy"])

    cond = rng.random(N) < 0.5
    times = best_interleaved([lambda: qel.where(cond, a, b).numpy(), lambda: np.where(cond, a, b)], 5)
    report("where(c, a, b), f32 1e7 (<= 1.0)", times, ["numpy"])

    x = rng.random(SMALL, dtype=np.float32)
    times = best_interleaved([lambda: qel.add(x, 1).numpy(), lambda: np.add(x, 1)], 2000)
    report("add(x, 1), f32 1e3, per call", times, ["numpy"], 1e6, "us")
    y = rng.random(SMALL, dtype=np.float32)
    qx, qy = qel.asarray(x), qel.asarray(y)
    times = best_interleaved([lambda: (qx + qy).numpy(), lambda: x + y], 2000)
    report("qa + qb, f32 1e3, per call (<= 1.3)", times, ["numpy"], 1e6, "us")
    times = best_interleaved([lambda: qel.add(x, y).numpy(), lambda: np.add(x, y)], 2000)
    report("add(a, b) from NumPy, 1e3 (<= 2.0)", times, ["numpy"], 1e6, "us")

    q_peak, out_bytes = peak_memory("qel")
    np_peak, _ = peak_memory("numpy")
    mib = 2**20
    print(f"peak of a*b+c, f32 1e8: qel {q_peak / mib:.0f} MiB = output {out_bytes / mib:.0f} MiB "
          f"+ {(q_peak - out_bytes) / mib:.0f} MiB (target <= +64 MiB); numpy {np_peak / mib:.0f} MiB")


if __name__ == "__main__":
    main()
