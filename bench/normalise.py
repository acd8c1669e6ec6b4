"""Centring and scaling by statistics of the input itself, `(a - a.mean(dim=0)) / a.std(dim=0)`, written literally
against the same expression over statistics compacted first (`qel.compact(a.mean(dim=0))`) and against NumPy, timed
in turn in every round (one thread). A read computes each statistic once, so the literal form should cost about what
the compacted form does, and grow linearly with the rows.

Prints times and ratios (lower is better) and the peak memory of one read; asserts nothing. `--big` adds the
1 GiB archive read through a memory map (`argmax(dim=1)` of the literal expression), which takes minutes.
"""
import argparse
import os
import subprocess
import sys
import tempfile

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import qel  # noqa: E402
from timing import best_interleaved  # noqa: E402

COLS = 256


def data(rows, seed=0):
    return np.random.default_rng(seed).random((rows, COLS), dtype=np.float32)


# The broadcast statistic: (name, literal form, compacted form, NumPy), each over dimension `d`.
def statistic_forms(name, d):
    if name == "normalise":
        return (lambda a: (a - a.mean(dim=d, keepdim=True)) / a.std(dim=d, keepdim=True),
                lambda a: (a - qel.compact(a.mean(dim=d, keepdim=True))) / qel.compact(a.std(dim=d, keepdim=True)),
                lambda x: (x - x.mean(d, keepdims=True)) / x.std(d, keepdims=True))
    stat = {
        "var": lambda a: a.var(dim=d, keepdim=True),
        "std": lambda a: a.std(dim=d, keepdim=True),
        "max": lambda a: a.max(dim=d, keepdim=True),
        "argmax": lambda a: a.argmax(dim=d, keepdim=True),
        "sum": lambda a: a.sum(dim=d, keepdim=True),
    }[name]
    np_stat = {
        "var": lambda x: x.var(d, keepdims=True),
        "std": lambda x: x.std(d, keepdims=True),
        "max": lambda x: x.max(d, keepdims=True),
        "argmax": lambda x: x.argmax(d, keepdims=True),
        "sum": lambda x: x.sum(d, keepdims=True),
    }[name]
    return (lambda a: a - stat(a), lambda a: a - qel.compact(stat(a)), lambda x: x - np_stat(x))


def row(label, times):
    literal, compacted, numpy_time = times
    numpy_cols = f" {numpy_time:9.3f} s   literal/NumPy {literal / numpy_time:5.2f}" if numpy_time else ""
    print(f"{label:<44} {literal:8.3f} s {compacted:8.3f} s{numpy_cols}   literal/compacted {literal / compacted:5.2f}",
          flush=True)


def compare(label, a, x, forms, repeat):
    literal, compacted, numpy_form = forms
    stmts = [lambda: literal(a).numpy(), lambda: compacted(a).numpy()]
    if x is not None:
        stmts.append(lambda: numpy_form(x))
    times = best_interleaved(stmts, repeat=repeat)
    row(label, times + ([None] if x is None else []))
    return times


def target_1(repeat):
    print("1. plain (65536, 256) f32, (a - a.mean(dim=0)) / a.std(dim=0)")
    print(f"{'':<44} {'literal':>10} {'compacted':>10} {'NumPy':>11}")
    x = data(65536)
    compare("plain", qel.asarray(x), x, statistic_forms("normalise", 0), repeat)


def target_2_3(repeat, row_counts):
    print("\n2, 3. compacted input, literal form against compacted statistics (and NumPy)")
    previous = {}
    for rows in row_counts:
        x = data(rows, seed=rows)
        a = qel.compact(x)
        for name in ("normalise", "var", "std", "max", "argmax", "sum"):
            for d in (0, 1):
                label = f"{rows:>7} rows {name} dim={d}"
                times = compare(label, a, x, statistic_forms(name, d), repeat)[:2]
                if (name, d) in previous:
                    before = previous[(name, d)]
                    print(f"{'':<44} doubling the rows: literal x{times[0] / before[0]:.2f}, "
                          f"compacted x{times[1] / before[1]:.2f}")
                previous[(name, d)] = times
        del a, x


PEAK_CHILD = r"""
import sys, numpy as np, qel
rows = int(sys.argv[1])
a = qel.compact(np.random.default_rng(0).random((rows, 256), dtype=np.float32))

def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))

expr = (a - a.mean(dim=0)) / a.std(dim=0)
expr[:2]
open("/proc/self/clear_refs", "w").write("5")
before = status("VmRSS:")
out = expr.numpy()
print(status("VmHWM:") - before, out.nbytes)
"""


def target_4(rows):
    print("\n4. peak memory of one read (compacted input, literal normalisation, fresh process)")
    done = subprocess.run([sys.executable, "-c", PEAK_CHILD, str(rows)], capture_output=True, text=True,
                          env=dict(os.environ))
    if done.returncode != 0:
        print("   could not measure:", done.stderr.strip().splitlines()[-1:])
        return
    peak, output = (int(v) for v in done.stdout.split())
    statistics = 2 * COLS * 4
    bound = output + statistics + (64 << 20)
    print(f"   {rows} rows: read peak {peak / 2**20:.1f} MiB; output {output / 2**20:.1f} MiB + statistics "
          f"{statistics / 2**10:.0f} KiB + 64 MiB = {bound / 2**20:.1f} MiB (peak/bound {peak / bound:.2f})")


def target_5():
    print("\n5. 1 GiB archive (1,048,576 x 256 f32), mmap=True, argmax(dim=1) of the normalised expression")
    base = data(65536, seed=7)
    pieces = [qel.asarray(base) * np.float32(1 + k / 16) + np.float32(k) for k in range(16)]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "big.qel")
        qel.write_array(qel.concatenate(pieces), path)
        del pieces, base
        a = qel.read_array(path, mmap=True)
        literal = lambda: ((a - a.mean(dim=0)) / a.std(dim=0)).argmax(dim=1).numpy()  # noqa: E731
        compacted = lambda: ((a - qel.compact(a.mean(dim=0))) / qel.compact(a.std(dim=0))).argmax(dim=1).numpy()  # noqa: E731
        times = best_interleaved([literal, compacted], repeat=2)
        row("1 GiB, mmap", times + [None])
        assert np.array_equal(literal(), compacted())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--big", action="store_true", help="also the 1 GiB archive (minutes)")
    parser.add_argument("--repeat", type=int, default=3, help="rounds per case (best of)")
    parser.add_argument("--max-rows", type=int, default=262144, help="largest row count of the compacted cases")
    args = parser.parse_args()
    target_1(args.repeat)
    counts = []
    rows = 16384
    while rows <= args.max_rows:
        counts.append(rows)
        rows *= 2
    target_2_3(args.repeat, counts)
    target_4(counts[-1])
    if args.big:
        target_5()


if __name__ == "__main__":
    main()
