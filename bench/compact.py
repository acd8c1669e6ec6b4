"""Compaction against blosc2 and zarr: throughput both ways, compression ratio, and random access.

All three run single-threaded with the same codec settings: Zstandard level 3 after a byte shuffle.
Data: 256 MiB of float32 with structure (random walks along the rows, 8192 x 8192) and 256 MiB of random
float64 (4096 x 8192). Prints figures and ratios (qel / peer; above 1 favours qel); asserts nothing.

The peers come from PyPI:  python3 -m pip install blosc2 zarr
Run after `make module`:   python3 bench/compact.py

qel's compressed size is the heap memory the compact array holds (glibc's allocation counters, read
before and after compacting): its compressed blocks and their location table.
"""
import ctypes
import gc
import time

import numpy as np

import qel

try:
    import blosc2
    import numcodecs.zarr3
    import zarr
    import zarr.codecs
    import zarr.storage
except ImportError as e:
    raise SystemExit(f"{e}; install the peers with: python3 -m pip install blosc2 zarr") from None

MIB = 1 << 20
REPEAT = 3
WINDOW = 64
WINDOWS = 200


class _Mallinfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = _Mallinfo2


def heap_in_use():
    info = _libc.mallinfo2()
    return info.uordblks + info.hblkhd


def best(fn, repeat=REPEAT):
    """The fastest of `repeat` runs, and the last result."""
    times = []
    result = None
    for _ in range(repeat):
        result = None
        gc.collect()
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    return min(times), result


# ---- the three libraries, each as (compress, decompress, compressed bytes) ----

def qel_compact(params=None):
    def compress(x):
        before = heap_in_use()
        c = qel.compact(x, params=params)
        return c, heap_in_use() - before

    return compress, lambda c: c.numpy()


B2_CPARAMS = dict(codec=blosc2.Codec.ZSTD, clevel=3, filters=[blosc2.Filter.SHUFFLE], nthreads=1)


def blosc2_array(**layout):
    def compress(x):
        b = blosc2.asarray(x, cparams=blosc2.CParams(**B2_CPARAMS), dparams=blosc2.DParams(nthreads=1), **layout)
        return b, b.schunk.cbytes

    return compress, lambda b: b[:]


def zarr_array(chunks="auto"):
    def compress(x):
        store = zarr.storage.MemoryStore()
        z = zarr.create_array(store, shape=x.shape, chunks=chunks, dtype=x.dtype, filters=None,
                              compressors=[numcodecs.zarr3.Shuffle(elementsize=x.dtype.itemsize),
                                           zarr.codecs.ZstdCodec(level=3)])
        z[...] = x
        return z, sum(len(v) for v in store._store_dict.values())

    return compress, lambda z: z[...]


def measure(name, library, x):
    compress, decompress = library
    t_c, (array, nbytes) = best(lambda: compress(x))
    t_d, y = best(lambda: decompress(array))
    assert np.array_equal(y, x), name
    return {"name": name, "array": array, "comp": x.nbytes / t_c / MIB, "decomp": x.nbytes / t_d / MIB,
            "ratio": x.nbytes / nbytes}


def print_row(r, ref=None):
    line = f"  {r['name']:<34} comp {r['comp']:7.0f} MiB/s  decomp {r['decomp']:7.0f} MiB/s  ratio {r['ratio']:6.3f}"
    if ref is not None:
        line += (f"   qel/peer: comp {ref['comp'] / r['comp']:4.2f}x  decomp {ref['decomp'] / r['decomp']:4.2f}x"
                 f"  ratio {ref['ratio'] / r['ratio']:4.2f}x")
    print(line)


def throughput(title, x):
    print(f"{title}: {x.shape} {x.dtype}, {x.nbytes / MIB:.0f} MiB")
    b2 = measure("blosc2 (default layout)", blosc2_array(), x)
    blocks = list(b2["array"].blocks)
    q = measure("qel (default layout)", qel_compact(), x)
    q_same = measure(f"qel (blosc2's block shape {blocks})", qel_compact({"block_shape": blocks}), x)
    z = measure("zarr (default chunks)", zarr_array(), x)
    print_row(q)
    print_row(q_same)
    print_row(b2, q)
    print(f"  {'':<34} with the same block shape, qel/blosc2: comp {q_same['comp'] / b2['comp']:4.2f}x  "
          f"decomp {q_same['decomp'] / b2['decomp']:4.2f}x  ratio {q_same['ratio'] / b2['ratio']:4.2f}x")
    print_row(z, q)
    print(f"  (blosc2 chunks {list(b2['array'].chunks)}, blocks {blocks}; zarr chunks {list(z['array'].chunks)})")


def random_access(x):
    print(f"Random access: {WINDOWS} windows of {WINDOW} x {WINDOW} of the {x.shape} {x.dtype} walk, mean per window")
    rng = np.random.default_rng(1)
    corners = [(int(r), int(c)) for r, c in rng.integers(0, x.shape[0] - WINDOW, size=(WINDOWS, 2))]
    tile = [WINDOW, WINDOW]
    cases = [
        ("qel (default layout)", qel_compact()),
        (f"qel (blocks {tile})", qel_compact({"block_shape": tile})),
        ("blosc2 (default layout)", blosc2_array()),
        (f"blosc2 (chunks {[4 * WINDOW] * 2}, blocks {tile})", blosc2_array(chunks=(4 * WINDOW,) * 2, blocks=tuple(tile))),
        ("zarr (default chunks)", zarr_array()),
        (f"zarr (chunks {tile})", zarr_array(tuple(tile))),
    ]
    results = []
    for name, (compress, _) in cases:
        array, _ = compress(x)
        for r, c in corners[:3]:
            assert np.array_equal(array[r:r + WINDOW, c:c + WINDOW], x[r:r + WINDOW, c:c + WINDOW]), name

        def run():
            for r, c in corners:
                array[r:r + WINDOW, c:c + WINDOW]

        t, _ = best(run)
        results.append((name, t / WINDOWS))
        del array
    zarr_best = min(t for name, t in results if name.startswith("zarr"))
    for name, t in results:
        print(f"  {name:<34} {t * 1e6:9.1f} us   best zarr / this {zarr_best / t:6.2f}x")


def main():
    zarr.config.set({"threading.max_workers": 1, "async.concurrency": 1})
    blosc2.set_nthreads(1)
    rng = np.random.default_rng(0)
    walk = np.cumsum(rng.standard_normal((8192, 8192), dtype=np.float32), axis=1, dtype=np.float32)
    throughput("Random walk", walk)
    random_access(walk)
    del walk
    noise = rng.random((4096, 8192))
    throughput("Random float64", noise)


if __name__ == "__main__":
    main()
