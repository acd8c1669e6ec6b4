"""Reading an archive through a path against reading it memory-mapped.

`qel.read_array(path).numpy()` of a 256 MiB compacted f32 random walk against the same call with `mmap=True`.
Prints time ratios (lower is better); asserts nothing.
"""
import os
import tempfile

import numpy as np

import qel
from timing import best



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


if __name__ == "__main__":
    main()
