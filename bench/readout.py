"""Read-out cost against NumPy: decoding a plain array into a new NumPy array, reading one element, and reading
compact arrays of narrow blocks whole and in small windows; then, each in a fresh process, compact arrays of long
one-column and narrow blocks read whole, a column and through a flattened view, with the peak memory of one read and
the time's growth with the rows.

Prints time ratios (qel / NumPy, lower is better); asserts nothing.
"""

import numpy as np

import qel
from reductions import COLUMNS, FRESH_INPUTS, NARROW
from timing import best, fresh_process_rows

N = 10**7



def report(name, t_qel, t_numpy, unit=1e3, unit_name="ms"):
    print(f"{name:<44} qel {t_qel * unit:9.3f} {unit_name}   numpy {t_numpy * unit:9.3f} {unit_name}"
          f"   ratio {t_qel / t_numpy:6.2f}")


def main():
    rng = np.random.default_rng(0)
    c = rng.random(N, dtype=np.float32).reshape(2000, 5000)
    f = np.asfortranarray(c)
    for order, x in (("C", c), ("F", f)):
        a = qel.asarray(x)
        t_qel = best(lambda: qel.asarray(x).numpy(), 5)
        t_np = best(lambda: x.copy(order="K"), 5)
        report(f"asarray(x).numpy() vs x.copy(), {order} order", t_qel, t_np)
        t_qel = best(lambda: a.numpy(), 5)
        report(f"a.numpy() vs x.copy(), {order} order", t_qel, t_np)

    x = c.reshape(-1)
    a = qel.asarray(x)
    i = 123457
    t_np = best(lambda: x[i], 100000)
    report("asarray(x)[i] vs x[i]", best(lambda: qel.asarray(x)[i], 100000), t_np, 1e6, "us")
    report("a[i] vs x[i]", best(lambda: a[i], 100000), t_np, 1e6, "us")

    # Compact arrays in blocks narrower than a cache line, read whole and in small windows that take a few of them.
    y = np.cumsum(rng.standard_normal((2048, 2048), np.float32), axis=1)
    for blocks in ([2048, 1], [512, 1], [2048, 4], [256, 16], [2048, 32]):
        c = qel.compact(y, params={"block_shape": blocks})
        report(f"c.numpy(), blocks {blocks} vs y.copy()", best(lambda: c.numpy(), 5), best(lambda: y.copy(), 5))
        report(f"c[700:964, 1001:1004], blocks {blocks}", best(lambda: c[700:964, 1001:1004], 200),
               best(lambda: y[700:964, 1001:1004].copy(), 200), 1e6, "us")

    # A read decodes each block once, however many pieces it cuts from it: against NumPy's copy of the values (`y`)
    # for the whole array, and against its decompression for the other reads.
    print()
    fresh_process_rows([("x.numpy()", "y.copy()", "columns", COLUMNS),
                        ("x[:, 0]", "x.numpy()", "columns", COLUMNS),
                        ("qel.flatten(x).numpy()", "x.numpy()", "i16", NARROW)],
                       FRESH_INPUTS)


if __name__ == "__main__":
    main()
