"""The compute step of the 1 GiB task on several cores: a 4,194,304 x 64 f32 table in an archive read with
mmap=True, normalised by its column statistics (compacted first) and reduced by argmax along dim 1. qel reads
the expression once, in row slices from 1, 2, 4 and 8 Python threads, and through `dask.array.from_array`;
NumPy + numexpr computes the statistics with NumPy, the normalisation with numexpr on its default threads
and the argmax with NumPy, from the table in memory. Each case is timed in turn in every round.

Prints times, speed-ups over one thread, ratios to NumPy + numexpr (lower is better) and the cores each case
kept busy (process CPU time over wall time: on a shared machine this tells starved threads from
serialised ones) and, where Linux's scheduler statistics are at hand, where the thread reads spent their time
(on a core, runnable but waiting for a core, blocked on a lock or a page), then how far the
argmax of f32 column means strays from a float64 reference, with the means taken in f32 and in f64; asserts
nothing. `--rows` takes a smaller table for a quick run. Needs `python3 -m pip install numexpr dask`.
"""
import argparse
import os
import pathlib
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import dask.array as da  # noqa: E402
import numexpr  # noqa: E402
import numpy as np  # noqa: E402

import qel  # noqa: E402
from timing import best_interleaved  # noqa: E402


def best_interleaved_with_cpu(stmts, repeat):
    """best_interleaved's best wall time of each statement, with the process CPU time of that run."""
    best = [(float("inf"), 0.0)] * len(stmts)
    for _ in range(repeat):
        for k, stmt in enumerate(stmts):
            wall, cpu = time.perf_counter(), time.process_time()
            stmt()
            wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
            best[k] = min(best[k], (wall, cpu))
    return best

COLS = 64
THREADS = (1, 2, 4, 8)


def table(rows, seed=0):
    """Columns of different offsets and spreads, so that the statistics matter."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((rows, COLS), dtype=np.float32)
    x *= rng.uniform(0.5, 4, COLS).astype(np.float32)
    x += rng.uniform(-100, 100, COLS).astype(np.float32)
    return x


def qel_statistics(a, f64_mean=False):
    source = a.cast(np.float64) if f64_mean else a
    mean = source.mean(dim=0)
    mean = qel.compact(mean.cast(np.float32) if f64_mean else mean)
    return mean, qel.compact(a.std(dim=0))


def by_threads(expr, threads, step):
    rows = expr.shape[0]
    with ThreadPoolExecutor(threads) as pool:
        return np.concatenate(list(pool.map(lambda i: expr[i:min(i + step, rows)], range(0, rows, step))))


SCHEDSTAT = pathlib.Path("/proc/thread-self/schedstat")


def schedstat():
    """This thread's time on a core and time runnable but waiting for one, and the wall clock, in seconds."""
    on_core, waiting, _ = (int(v) for v in SCHEDSTAT.read_text().split())
    return on_core / 1e9, waiting / 1e9, time.perf_counter()


def where_thread_reads_spend(expr, threads, step):
    """The thread reads' time on a core, runnable but waiting for a core, and blocked, added up."""
    def read(i):
        before = schedstat()
        expr[i:min(i + step, rows)]
        return [end - start for start, end in zip(before, schedstat())]
    rows = expr.shape[0]
    with ThreadPoolExecutor(threads) as pool:
        on_core, waiting, wall = (sum(t) for t in zip(*pool.map(read, range(0, rows, step))))
    return on_core, waiting, wall - on_core - waiting


def numpy_numexpr(x, mean, std):
    """The normalisation on numexpr's threads, the argmax with NumPy."""
    return numexpr.evaluate("(x - mean) / std").argmax(axis=1)


def reference_top(x, step):
    """argmax along dim 1 of the table normalised in float64, a slice at a time."""
    wide = [x[i:i + step].astype(np.float64) for i in range(0, len(x), step)]
    mean = sum(w.sum(axis=0) for w in wide) / len(x)
    std = np.sqrt(sum(((w - mean) ** 2).sum(axis=0) for w in wide) / len(x))
    return np.concatenate([((w - mean) / std).argmax(axis=1) for w in wide])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", type=int, default=1 << 22, help="rows of the table (default 4,194,304: 1 GiB)")
    parser.add_argument("--step", type=int, default=1 << 16, help="rows per thread read and per Dask chunk")
    parser.add_argument("--repeat", type=int, default=3, help="rounds (best of)")
    args = parser.parse_args()
    rows, step = args.rows, args.step
    print(f"{rows} x {COLS} f32 ({rows * COLS * 4 / 2**30:.2f} GiB), {step} rows per read, "
          f"{os.cpu_count()} cores, numexpr on {numexpr.get_num_threads()} threads")

    x = table(rows)
    with tempfile.TemporaryDirectory() as tmp:
        path = pathlib.Path(tmp) / "table.qel"
        start = time.perf_counter()
        qel.write_array(qel.compact(x), path)
        print(f"archive written in {time.perf_counter() - start:.1f} s, {path.stat().st_size / 2**30:.2f} GiB")
        a = qel.read_array(path, mmap=True)

        # The statistics: one pass over the archive each, on the calling thread.
        stats_times = best_interleaved([lambda: qel_statistics(a), lambda: qel_statistics(a, f64_mean=True),
                                        lambda: (x.mean(axis=0), x.std(axis=0))], repeat=args.repeat)
        mean, std = qel_statistics(a)
        expr = ((a - mean) / std).argmax(dim=1)

        cases = {"one read": expr.numpy}
        for n in THREADS:
            cases[f"{n} thread{'s' if n > 1 else ''}"] = (lambda n=n: by_threads(expr, n, step))
        cases[f"dask.array.from_array ({os.cpu_count()} threads)"] = (
            lambda: da.from_array(expr, chunks=step).compute())
        np_mean, np_std = x.mean(axis=0), x.std(axis=0)
        cases["NumPy + numexpr"] = lambda: numpy_numexpr(x, np_mean, np_std)
        timed = dict(zip(cases, best_interleaved_with_cpu(list(cases.values()), repeat=args.repeat)))
        times = {label: wall for label, (wall, _) in timed.items()}
        single = expr.numpy()
        for label, read in cases.items():
            if label != "NumPy + numexpr":
                assert np.array_equal(read(), single), label

        one, ne = times["1 thread"], times["NumPy + numexpr"]
        print(f"\nstatistics, compacted (qel, f32 mean)  {stats_times[0]:8.3f} s")
        print(f"statistics, compacted (qel, f64 mean)  {stats_times[1]:8.3f} s   "
              f"x{stats_times[1] / stats_times[0]:.2f} of the f32 mean")
        print(f"statistics (NumPy)                     {stats_times[2]:8.3f} s")
        print(f"\n{'normalise + argmax(dim=1)':<38} {'time':>9} {'speed-up':>9} {'/NumPy+numexpr':>15} "
              f"{'with statistics, /NumPy+numexpr':>32}")
        numpy_total = ne + stats_times[2]
        for label, seconds in times.items():
            total = seconds + (stats_times[0] if label != "NumPy + numexpr" else stats_times[2])
            print(f"{label:<38} {seconds:8.3f}s {one / seconds:8.2f}x {seconds / ne:15.2f} "
                  f"{total / numpy_total:33.2f} {timed[label][1] / seconds:11.2f}")

        if SCHEDSTAT.exists():
            print(f"\n{'thread reads, added up':<38} {'on a core':>10} {'waiting for a core':>19} {'blocked':>9}")
            for n in THREADS:
                on_core, waiting, blocked = where_thread_reads_spend(expr, n, step)
                label = f"{n} thread{'s' if n > 1 else ''}"
                print(f"{label:<38} {on_core:9.3f}s {waiting:18.3f}s {blocked:8.3f}s")

        # How far f32 column means move the row argmaxes, against a float64 reference.
        reference = reference_top(x, step)
        f64_mean, _ = qel_statistics(a, f64_mean=True)
        by_f64_mean = ((a - f64_mean) / std).argmax(dim=1).numpy()
        print(f"\nrows whose argmax differs from a float64 reference: f32 means {np.mean(single != reference):.3%}, "
              f"f64 means {np.mean(by_f64_mean != reference):.3%}, NumPy + numexpr "
              f"{np.mean(numpy_numexpr(x, np_mean, np_std) != reference):.3%}")
        del a, expr, mean, std, f64_mean


if __name__ == "__main__":
    main()
