"""Reading an archive through a path against reading it memory-mapped, and writing a join of compact pieces
against writing one compact array.

`qel.read_array(path).numpy()` of a 256 MiB compacted f32 random walk against the same call with `mmap=True`; and
`qel.write_array` to an `io.BytesIO` of a table of 4,194,304 rows x 12 f64 series in column blocks of 65,536 rows,
as `qel.concatenate` of 16 compact pieces of 2^18 rows against as one compact array (the same bytes).
Prints time ratios (lower is better); asserts nothing.
"""
import io
import os
import tempfile

import numpy as np

import qel
from timing import best, best_interleaved


def main():
    rng = np.random.default_rng(0)
    walk = np.cumsum(rng.standard_normal(64 * 2**20, dtype=np.float32)).reshape(8192, 8192)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "walk.qel")
        qel.write_array(qel.compact(walk), path)
        size = os.path.getsize(path)
        t_path = best(lambda: qel.read_array(path).numpy())
        t_mmap = best(lambda: qel.read_array(path, mmap=True).numpy())
        t_open = best(lambda: qel.read_array(path), 1)
        t_open_mmap = best(lambda: qel.read_array(path, mmap=True), 1)
        held, mapped = qel.read_array(path), qel.read_array(path, mmap=True)
        t_decode = best(lambda: held.numpy())
        t_decode_mmap = best(lambda: mapped.numpy())
        del held, mapped
    print(f"archive of {size / 2**20:.0f} MiB holding {walk.nbytes / 2**20:.0f} MiB of f32")
    print(f"read_array(path).numpy() vs mmap=True     qel {t_path * 1e3:8.1f} ms   mmap {t_mmap * 1e3:8.1f} ms"
          f"   ratio {t_path / t_mmap:5.2f}")
    print(f"read_array(path) alone vs mmap=True       qel {t_open * 1e3:8.1f} ms   mmap {t_open_mmap * 1e3:8.1f} ms")
    print(f"numpy() of an opened archive vs mmap=True qel {t_decode * 1e3:8.1f} ms   mmap {t_decode_mmap * 1e3:8.1f} ms")
    del walk

    columns = {"block_shape": [65536, 1], "block_shape_fixed_dims": [False, True], "block_size": 65536 * 8,
               "filters": []}
    rows, piece = 1 << 22, 1 << 18
    table = np.round(20 + np.cumsum(rng.normal(0, 0.1, (rows, 12)), axis=0), 1)
    whole = qel.compact(table, params=columns)
    join = qel.concatenate([qel.compact(table[i:i + piece], params=columns) for i in range(0, rows, piece)])
    del table

    def written(a):
        buffer = io.BytesIO()
        qel.write_array(a, buffer, params=columns)
        return buffer

    size = len(written(whole).getvalue())
    same = written(join).getvalue() == written(whole).getvalue()
    t_join, t_whole = best_interleaved([lambda: written(join), lambda: written(whole)])
    print(f"write_array of 16 joined compact pieces vs one compact array ({size / 2**20:.0f} MiB, same bytes: {same})")
    print(f"  join {t_join * 1e3:8.1f} ms   one array {t_whole * 1e3:8.1f} ms   ratio {t_join / t_whole:5.2f}")


if __name__ == "__main__":
    main()
