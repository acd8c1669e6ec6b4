"""The per-thread caches of the call path (the last spec made, the last pair of layout hints combined, a spare
read context kept from a freed array): each thread works with arrays of its own shapes and parameters, so a
cache shared between threads would hand one thread another's spec, hints or context; threads, a forked child,
and reads that run without the interpreter lock."""
import os
import queue

import numpy as np

import qel
from support import run_threads

THREADS = 6


def workload(k, rounds=8):
    """Wraps, combines, compacts and reads arrays of a shape, element type and block shape of thread k's own,
    checking every value against NumPy. The reads and the compaction are large enough to run without the
    interpreter lock; every array is freed again, so its context becomes the thread's spare."""
    rng = np.random.default_rng(k)
    shape = (3 + k, 257 + 31 * k)
    dtype = (np.float32, np.float64, np.int32)[k % 3]
    block = {"block_shape": [1 + k % 3, 64]}
    for _ in range(rounds):
        a, b, c = ((rng.random(shape) * 100).astype(dtype) for _ in range(3))
        qa, qb = qel.asarray(a, params=block), qel.asarray(b)
        qc = qel.compact(c, params=block)
        assert np.array_equal((qa * qb + qc).numpy(), a * b + c)
        assert np.array_equal((qb - qa).numpy(), b - a)
        assert np.array_equal(qc.numpy(), c)
        assert np.array_equal(qel.add(a, b).numpy(), a + b)
        small = qel.asarray(a[:1, :3]) + qel.asarray(b[:1, :3])
        assert np.array_equal(small.numpy(), a[:1, :3] + b[:1, :3])
        del qa, qb, qc, small


def test_threads_with_their_own_shapes_and_parameters():
    workload(THREADS)  # this thread's caches hold something else when the others start
    run_threads(workload, THREADS)
    workload(THREADS)


def test_reads_without_the_interpreter_lock_share_an_array():
    # Every thread reads the same lazy arrays at once: one takes the array's context, the others their own
    # spare or a new one; arrays made and freed on other threads move contexts between threads.
    rng = np.random.default_rng(1)
    a, b = (rng.random((64, 1000), dtype=np.float32) for _ in range(2))
    shared = qel.asarray(a) * qel.asarray(b) + 1
    compacted = qel.compact(a)
    want, want_a = a * b + 1, a.copy()
    handoff = queue.Queue()

    def reader(k):
        for r in range(20):
            assert np.array_equal(shared.numpy(), want)
            assert np.array_equal(compacted[k : k + 8], want_a[k : k + 8])
            fresh = qel.asarray(a[r:]) - qel.asarray(b[r:])
            assert np.array_equal(fresh.numpy(), a[r:] - b[r:])
            handoff.put(fresh)  # freed on whichever thread takes it next
            taken = handoff.get()
            assert np.array_equal(taken[0], (a - b)[64 - taken.shape[0]])
            del taken, fresh

    run_threads(reader, THREADS)


def test_forked_child_starts_from_the_parent_caches():
    # The parent's caches are warm (and hold the shapes the child uses first) when it forks; the child works
    # alone, then with threads, and reports by its exit status.
    workload(0)
    workload(1, rounds=2)
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            workload(1)
            workload(0)
            run_threads(workload, count=3)
            status = 0
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    workload(2, rounds=2)
