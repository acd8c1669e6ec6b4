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
    # Small reads and statistics of tables: a read holds its result and a few blocks, never a copy of the array.
    print()
    fresh_process_rows(MEMORY_ROWS, {**FRESH_INPUTS, **MEMORY_INPUTS})


# (input name: setup, description), the setup formatted with the shape and its rows.
MEMORY_INPUTS = {
    "table": ('y = np.random.default_rng(0).standard_normal({shape})\nx = qel.compact(y)\ndel y',
              "f64 normal, default blocks"),
    "table columns": ('y = np.random.default_rng(0).standard_normal({shape})\n'
                      'x = qel.compact(y, params={{"block_shape": [{rows}, 1]}})\ndel y',
                      "f64 normal, one-column blocks"),
    "ones out": ('x = qel.compact(qel.broadcast(qel.asarray(np.ones((1, 1))), {shape}), '
                 'params={{"block_shape": [{rows}, 1]}})\nout = np.ones(x.shape[0] * x.shape[1])',
                 "f64 ones, one-column blocks, out given"),
    "live arrays": ('arrays = [qel.compact(np.random.default_rng(i).standard_normal({shape})) for i in range(20)]',
                    "f64 normal, default blocks, 20 live arrays"),
    "threads": ('import concurrent.futures as cf\n'
                'x = qel.compact(qel.broadcast(qel.asarray(np.ones((1, 1))), {shape}), '
                'params={{"block_shape": [{rows}, 1]}})\n'
                'pool = cf.ThreadPoolExecutor(8)\nlist(pool.map(abs, range(8)))',
                "f64 ones, one-column blocks, 8 threads"),
    "ones in bands": ('x = qel.compact(qel.broadcast(qel.asarray(np.ones((1, 1))), {shape}), '
                      'params={{"block_shape": [100_000, 1]}})', "f64 ones, one-column blocks of 100,000 rows"),
    "wide rows": ('x = qel.compact(np.random.default_rng(0).standard_normal({shape}, np.float32), '
                  'params={{"block_shape": [4, {shape}[1]]}})', "f32, 4-row blocks"),
}
TABLE = ((1_000_000, 16), (2_000_000, 16))
ONE_COLUMN = ((100_000, 200), (200_000, 200))
ANOMALIES = "(abs((x - x.mean(dim=0)) / x.std(dim=0)) > 3).sum(dim=0).numpy()"
# (statement, reference, input name, shapes).
MEMORY_ROWS = [
    ("x[:, 5]", "x.numpy()", "table", TABLE),
    ("(x > x.mean(dim=0)).sum(dim=0).numpy()", "x.numpy()", "table", TABLE),
    ("(x > x.mean(dim=0)).sum(dim=0).numpy()", "x.numpy()", "table columns", TABLE),
    (ANOMALIES, "x.numpy()", "table", TABLE),
    (ANOMALIES, "x.numpy()", "table columns", TABLE),
    # A count over an expression whose hints hide the column blocks under it (a scalar operand's are the array's).
    ("(x > 0).sum(dim=0).numpy()", "x.numpy()", "table columns", TABLE),
    ("x[1000:2000]", "x.numpy()", "ones", ONE_COLUMN),
    ("qel.flatten(x).numpy()", "x.numpy()", "ones", ONE_COLUMN),
    ("qel.flatten(x).numpy(out=out)", "x.numpy()", "ones out", ((200_000, 64),)),
    ("x[:, 5:10]", "x.numpy()", "wide rows", ((64, 1 << 20),)),
    # Nothing stays per array after a read, and each thread holds one read's worth.
    ("[a[1000:1005] for a in arrays]", None, "live arrays", ((250_000, 16),)),
    ("list(pool.map(lambda i: x[i * 1000:i * 1000 + 5], range(8)))", None, "threads", ((1_000_000, 16),)),
] + [
    (f"qel.{name}(x{dims}).numpy()", "x.numpy()", "ones", ONE_COLUMN)
    for name, dims in (("product", ""), ("sum", ""), ("sum", ", 1"), ("mean", ", 1"))
] + [
    # A sum's one order over every dim of a column table past what a read keeps walks it in bands of rows, each
    # decoding every block it overlaps: against a max of the same table, which decodes each block once. In blocks of
    # 100,000 rows the time grows with the rows; in blocks of the table's height (2 GB) each block is decoded once per
    # band.
    ("qel.sum(x).numpy()", "qel.max(x).numpy()", "ones in bands", ((650_000, 200), (1_300_000, 200))),
    # Up to 3 GiB (2,000,000 rows): the time still grows with the rows.
    ("qel.sum(x).numpy()", "qel.max(x).numpy()", "ones in bands", ((1_000_000, 200), (2_000_000, 200))),
    ("qel.sum(x).numpy()", "qel.max(x).numpy()", "ones", ((1_300_000, 200),)),
]


if __name__ == "__main__":
    main()
