"""One read spread over cores and machines: Python threads over row slices, Dask on one machine, and Dask
workers in other processes that open the archive by its path. Each result is checked against a single read.

qel starts no threads, but a read releases the interpreter lock and indexing an `Array` gives a NumPy array,
so threads, `dask.array.from_array` and Dask's task graphs can share a read out. An `Array` cannot be pickled:
a process of its own (here a worker of a local cluster, elsewhere a machine with the archive on a shared file
system) opens the archive itself, with `mmap=True`, and reads its rows.

Writes `parallel.qel` in the current folder (replacing it). Worker processes import this script again, so
everything that runs lies under `if __name__ == "__main__":`.
"""
import os
import pathlib
import time
from concurrent.futures import ThreadPoolExecutor

import dask
import dask.array as da
import distributed
import numpy as np

import qel

ROWS, COLS = 1 << 18, 64
STEP = 1 << 14  # rows per task


def write_table(path):
    """A table of ROWS x COLS float32 values in a new archive at `path`."""
    pathlib.Path(path).unlink(missing_ok=True)  # write_array never replaces a file
    x = np.random.default_rng(0).standard_normal((ROWS, COLS), dtype=np.float32) * 3 + 100
    qel.write_array(qel.compact(x), path)


def statistics(a):
    """The column means (taken in f64, rounded once to the table's dtype) and standard deviations, each
    computed once."""
    mean = qel.compact(a.cast(np.float64).mean(dim=0).cast(a.dtype))
    return mean, qel.compact(a.std(dim=0))


def top(a, mean, std):
    """The column of each row's largest normalised value: a lazy expression, read by whoever reads it."""
    return ((a - mean) / std).argmax(dim=1)


def usable_cores():
    """The cores this process may run on: its affinity where the system has one (a container or `taskset` may
    allow fewer than the machine has), else the machine's count."""
    if hasattr(os, "sched_getaffinity"):
        return len(os.sched_getaffinity(0))
    return os.cpu_count() or 1


def by_threads(expr, threads, step=STEP):
    """`expr` read in row slices of `step` rows by a pool of `threads` threads."""
    with ThreadPoolExecutor(threads) as pool:
        rows = expr.shape[0]
        parts = pool.map(lambda i: expr[i:min(i + step, rows)], range(0, rows, step))
        return np.concatenate(list(parts))


def by_dask(expr, step=STEP):
    """`expr` read by Dask's threads, one chunk of `step` rows each."""
    return da.from_array(expr, chunks=(step,) + expr.shape[1:]).compute()


def top_of_rows(path, mean, std, start, stop):
    """One task, in any process: open the archive by its path and read rows start .. stop - 1."""
    a = qel.read_array(path, mmap=True)
    return top(a, mean, std)[start:stop]


def by_cluster(client, path, mean, std, rows, step=STEP, timeout=None):
    """The rows read by the tasks of `client`'s workers; `mean` and `std` travel as NumPy arrays."""
    mean, std = np.asarray(mean), np.asarray(std)
    tasks = [dask.delayed(top_of_rows)(str(path), mean, std, i, min(i + step, rows)) for i in range(0, rows, step)]
    futures = client.compute(tasks)
    distributed.wait(futures, timeout=timeout)
    return np.concatenate(client.gather(futures))


def timed(label, read, single=None):
    start = time.perf_counter()
    result = read()
    seconds = time.perf_counter() - start
    if single is not None:
        assert np.array_equal(result, single), label
    print(f"{label:<34} {seconds:7.3f} s")
    return result


def main():
    path = pathlib.Path("parallel.qel").resolve()
    write_table(path)
    a = qel.read_array(path, mmap=True)
    mean, std = statistics(a)
    expr = top(a, mean, std)
    print(f"argmax(dim=1) of a normalised {ROWS} x {COLS} f32 archive, read with mmap=True")
    single = timed("one read", expr.numpy)
    threads = usable_cores()
    timed(f"{threads} threads, {STEP} rows each", lambda: by_threads(expr, threads), single)
    timed("dask.array.from_array", lambda: by_dask(expr), single)
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster:
        with distributed.Client(cluster) as client:
            timed("2 worker processes (distributed)", lambda: by_cluster(client, path, mean, std, ROWS), single)


if __name__ == "__main__":
    main()
