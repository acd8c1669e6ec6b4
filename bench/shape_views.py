"""Shape views read out against NumPy's copies of the same views.

Prints time ratios (qel / NumPy, lower is better); asserts nothing.
"""
import timeit

import numpy as np

import qel


def best(stmt, number, repeat=7):
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def best_interleaved(stmts, repeat):
    """The best time of each statement, timed in turn in every round, so that a change of load affects them
    alike."""
    best = [float("inf")] * len(stmts)
    for _ in range(repeat):
        for k, stmt in enumerate(stmts):
            best[k] = min(best[k], timeit.timeit(stmt, number=1))
    return best


def report(name, t_qel, t_ref, ref_name="numpy"):
    print(f"{name:<52} qel {t_qel * 1e3:9.3f} ms   {ref_name} {t_ref * 1e3:9.3f} ms   ratio {t_qel / t_ref:6.2f}")


def main():
    rng = np.random.default_rng(0)
    x = rng.random((1000, 1000), dtype=np.float32)
    q = qel.asarray(x)
    report("reshape(q, (500, 2000)).numpy() vs x.reshape(...).copy()",
           best(lambda: qel.reshape(q, (500, 2000)).numpy(), 20), best(lambda: x.reshape(500, 2000).copy(), 20))
    report("flatten(q.T).numpy() vs x.T.flatten()",
           best(lambda: qel.flatten(q.T).numpy(), 10), best(lambda: x.T.flatten(), 10))
    report("flip(q).numpy() vs np.flip(x).copy()",
           best(lambda: qel.flip(q).numpy(), 10), best(lambda: np.flip(x).copy(), 10))

    # A reshape of compact storage against the compact array's own read-out.
    big = np.cumsum(rng.standard_normal(4096 * 4096, dtype=np.float32)).reshape(4096, 4096)
    c = qel.compact(qel.asarray(big))
    r = qel.reshape(c, (4096 * 4096,))
    t_reshape, t_compact = best_interleaved([r.numpy, c.numpy], 12)
    report("reshape(compact, (16777216,)).numpy() vs compact.numpy()", t_reshape, t_compact, "compact")


if __name__ == "__main__":
    main()
