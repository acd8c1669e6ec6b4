"""The recipes of examples/parallel.py against a single read: threads over row slices, Dask over an `Array`,
and Dask workers in other processes that open the archive by its path. Slices and chunks that do not
divide the rows, or the blocks, are among the cases."""
import importlib
import logging
import os
import pathlib
import subprocess
import sys

import distributed
import numpy as np
import pytest

import qel

EXAMPLES = str(pathlib.Path(__file__).resolve().parents[2] / "examples")
sys.path.insert(0, EXAMPLES)
parallel = importlib.import_module("parallel")

ROWS, COLS = 5000, 24


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    """An archive path, the array read from it with mmap=True, its statistics and the single read."""
    path = tmp_path_factory.mktemp("parallel") / "table.qel"
    x = np.random.default_rng(3).standard_normal((ROWS, COLS), dtype=np.float32)
    qel.write_array(qel.compact(x, params={"block_shape": [256, 8]}), path)
    a = qel.read_array(path, mmap=True)
    mean, std = parallel.statistics(a)
    expr = parallel.top(a, mean, std)
    return path, a, mean, std, expr, expr.numpy()


@pytest.mark.parametrize("threads,step", [(1, ROWS), (2, 1000), (3, 777), (8, 1), (8, 256), (16, 4999)])
def test_threads(table, threads, step):
    *_, expr, single = table
    assert np.array_equal(parallel.by_threads(expr, threads, step), single)


@pytest.mark.parametrize("step", [ROWS, 1024, 333])
def test_dask_from_array(table, step):
    *_, expr, single = table
    assert np.array_equal(parallel.by_dask(expr, step), single)
    # A two-dimensional expression too: the chunks split the rows and keep the columns whole.
    path, a, mean, std, _, _ = table
    normalised = (a - mean) / std
    assert np.array_equal(parallel.by_dask(normalised, step), normalised.numpy())


def test_worker_processes(table, monkeypatch):
    # The tasks name their function by its module, which the workers import as the client does.
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([EXAMPLES, os.environ.get("PYTHONPATH", "")]))
    path, a, mean, std, _, single = table
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  host="127.0.0.1", silence_logs=logging.ERROR) as cluster:
        with distributed.Client(cluster, timeout=120) as client:
            got = parallel.by_cluster(client, path, mean, std, ROWS, step=1500, timeout=300)
    assert np.array_equal(got, single)


@pytest.mark.skipif(not hasattr(os, "sched_setaffinity"), reason="no CPU affinity on this system")
def test_the_pool_is_sized_by_the_cores_the_process_may_use():
    # In a process allowed one core of several, the pool has one thread, not one per core of the machine.
    script = (f"import os, sys; sys.path.insert(0, {EXAMPLES!r});"
              "os.sched_setaffinity(0, {min(os.sched_getaffinity(0))});"
              "import parallel; print(parallel.usable_cores())")
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "1"


def test_the_pool_without_affinity_is_sized_by_the_machines_cores(monkeypatch):
    monkeypatch.delattr(os, "sched_getaffinity", raising=False)
    monkeypatch.setattr(os, "cpu_count", lambda: 7)
    assert parallel.usable_cores() == 7


@pytest.mark.parametrize("dtype,rtol", [(np.float32, 1e-6), (np.float64, 1e-12)])
def test_statistics_keep_the_tables_dtype(dtype, rtol):
    # Taken in f64 and rounded once to the table's own dtype: an f64 table's means are not rounded to f32.
    x = np.random.default_rng(4).standard_normal((3000, 5)).astype(dtype) * 3 + 100
    mean, std = parallel.statistics(qel.compact(x))
    assert mean.dtype == std.dtype == dtype
    assert np.allclose(mean.numpy(), x.astype(np.float64).mean(axis=0), rtol=rtol, atol=0)
