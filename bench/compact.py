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
import warnings

import numpy as np

import qel

try:
    import blosc2
    import zarr
    import zarr.codecs
    import zarr.codecs.numcodecs
    import zarr.storage
except ImportError as e:
    raise SystemExit(f"{e}; install the peers with: python3 -m pip install blosc2 zarr") from None

# The shuffle codec is numcodecs' (not in the Zarr v3 core), which zarr warns about on every use.
warnings.simplefilter("ignore", zarr.errors.ZarrUserWarning)

MIB = 1 << 20
REPEAT = 5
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


def timed(fn):
    gc.collect()
    t = time.perf_counter()
    result = fn()
    return time.perf_counter() - t, result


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
                              compressors=[zarr.codecs.numcodecs.Shuffle(elementsize=x.dtype.itemsize),
                                           zarr.codecs.ZstdCodec(level=3)])
        z[...] = x
        return z, z.nbytes_stored()

    return compress, lambda z: z[...]


def measure(cases, x):
    """Compression and decompression of every case, the runs interleaved so that a change of the machine's
    load meets every library alike; the fastest run of each counts."""
    results = [{"name": name, "comp": 0.0, "decomp": 0.0} for name, _ in cases]
    for _ in range(REPEAT):
        for (name, (compress, decompress)), r in zip(cases, results):
            r["array"] = None
            t_c, (array, nbytes) = timed(lambda: compress(x))
            t_d, y = timed(lambda: decompress(array))
            assert np.array_equal(y, x), name
            del y
            r.update(array=array, ratio=x.nbytes / nbytes, comp=max(r["comp"], x.nbytes / t_c / MIB),
                     decomp=max(r["decomp"], x.nbytes / t_d / MIB))
    return results


def print_row(r, ref=None):
    line = f"  {r['name']:<38} comp {r['comp']:7.0f} MiB/s  decomp {r['decomp']:7.0f} MiB/s  ratio {r['ratio']:6.3f}"
    if ref is not None:
        line += (f"   qel/peer: comp {ref['comp'] / r['comp']:4.2f}x  decomp {ref['decomp'] / r['decomp']:4.2f}x"
                 f"  ratio {ref['ratio'] / r['ratio']:4.2f}x")
    print(line)


def throughput(title, x):
    print(f"{title}: {x.shape} {x.dtype}, {x.nbytes / MIB:.0f} MiB")
    blocks = list(blosc2_array()[0](x)[0].blocks)
    q, q_same, b2, z = measure([
        ("qel (default layout)", qel_compact()),
        (f"qel (blosc2's block shape {blocks})", qel_compact({"block_shape": blocks})),
        ("blosc2 (default layout)", blosc2_array()),
        ("zarr (default chunks)", zarr_array()),
    ], x)
    print_row(q)
    print_row(q_same)
    print_row(b2, q)
    print(f"  {'':<38} with the same block shape, qel/blosc2: comp {q_same['comp'] / b2['comp']:4.2f}x  "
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
        (f"blosc2 (chunks {[4 * WINDOW] * 2}, blocks {tile})",
         blosc2_array(chunks=(4 * WINDOW,) * 2, blocks=tuple(tile))),
        ("zarr (default chunks)", zarr_array()),
        (f"zarr (chunks {tile})", zarr_array(tuple(tile))),
    ]
    arrays = []
    for name, (compress, _) in cases:
        array, _ = compress(x)
        for r, c in corners[:3]:
            assert np.array_equal(array[r:r + WINDOW, c:c + WINDOW], x[r:r + WINDOW, c:c + WINDOW]), name
        arrays.append(array)

    def run(array):
        for r, c in corners:
            array[r:r + WINDOW, c:c + WINDOW]

    times = [min(ts) / WINDOWS for ts in zip(*[[timed(lambda: run(a))[0] for a in arrays] for _ in range(REPEAT)])]
    results = [(name, t) for (name, _), t in zip(cases, times)]
    zarr_best = min(t for name, t in results if name.startswith("zarr"))
    for name, t in results:
        print(f"  {name:<44} {t * 1e6:9.1f} us   best zarr / this {zarr_best / t:6.2f}x")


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
