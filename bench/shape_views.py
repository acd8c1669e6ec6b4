"""Shape views read out against NumPy's copies of the same views.

Prints time ratios (qel / NumPy, lower is better); asserts nothing.
"""

import numpy as np

import qel
from timing import best, best_interleaved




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
    t_reshape, t_compact = best_interleaved([r.numpy, c.numpy], repeat=12)
    report("reshape(compact, (16777216,)).numpy() vs compact.numpy()", t_reshape, t_compact, "compact")


if __name__ == "__main__":
    main()
