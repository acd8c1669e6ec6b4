"""Compaction against blosc2 and zarr: throughput both ways, compression ratio, and random access.

All three compress with the same codec settings: Zstandard level 3 after a byte shuffle. blosc2 takes its
own compression level (`clevel`), which it maps to a Zstandard level of its choosing; the clevel used is the
one that compresses a sample block to libzstd's level-3 size plus blosc2's fixed header, found at start-up
(blosc2 4.x: clevel 2; its clevel 3 is a stronger level). qel and zarr run on one thread; blosc2 both on one
thread and on its default threads. The levels and thread counts are printed with the figures. blosc2 by
default splits a shuffled block into one stream per byte of the element and compresses the streams one by
one (its split mode), where qel and zarr compress a block (a chunk) whole; the one-thread blosc2 is also
shown with its blocks unsplit.
Data: 256 MiB of float32 with structure (random walks along the rows, 8192 x 8192) and 256 MiB of random
float64 (4096 x 8192). Prints figures and ratios (qel / peer throughput, above 1 favours qel; and the
compaction time against `write_array` of the same array and against blosc2 on one thread at the same
block shape, below 1 favours qel); asserts nothing.

The peers come from PyPI:  python3 -m pip install blosc2 zarr
Run after `make module`:   python3 bench/compact.py

qel's compressed size is the length of the compact array's archive (its compressed blocks copied as they
are, their location table and a header), measured outside the timing.
"""
import ctypes
import ctypes.util
import gc
import io
import os
import tempfile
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


ZSTD_LEVEL = 3


def blosc2_clevel_for(zstd_level):
    """The blosc2 clevel that compresses like libzstd at `zstd_level`: of one byte-shuffled sample block, kept
    whole and unfiltered by blosc2, its chunk is libzstd's frame plus a fixed header of a few dozen bytes, while
    neighbouring Zstandard levels differ by hundreds of bytes. Gives the clevel and both sizes."""
    name = ctypes.util.find_library("zstd")
    if name is None:
        raise SystemExit("libzstd is needed to match blosc2's clevel to a Zstandard level")
    zstd = ctypes.CDLL(name)
    zstd.ZSTD_compressBound.restype = ctypes.c_size_t
    zstd.ZSTD_compressBound.argtypes = [ctypes.c_size_t]
    zstd.ZSTD_compress.restype = ctypes.c_size_t
    zstd.ZSTD_compress.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
    rng = np.random.default_rng(2)
    sample = np.cumsum(rng.standard_normal(1 << 15, dtype=np.float32), dtype=np.float32)
    raw = sample.view(np.uint8).reshape(-1, 4).T.copy().tobytes()
    out = ctypes.create_string_buffer(zstd.ZSTD_compressBound(len(raw)))
    frame = zstd.ZSTD_compress(out, len(out), raw, len(raw), zstd_level)
    sizes = {}
    for clevel in range(1, 10):
        cparams = blosc2.CParams(codec=blosc2.Codec.ZSTD, clevel=clevel, filters=[blosc2.Filter.NOFILTER],
                                 typesize=4, splitmode=blosc2.SplitMode.NEVER_SPLIT, blocksize=len(raw), nthreads=1)
        sizes[clevel] = len(blosc2.compress2(raw, cparams=cparams))
    clevel = min((c for c in sizes if sizes[c] >= frame), key=lambda c: sizes[c] - frame, default=None)
    if clevel is None or sizes[clevel] - frame > 64:
        raise SystemExit(f"no blosc2 clevel compresses like libzstd's level {zstd_level}: {frame} bytes, {sizes}")
    return clevel, frame, sizes[clevel]


def timed(fn):
    gc.collect()
    t = time.perf_counter()
    result = fn()
    return time.perf_counter() - t, result


# ---- the three libraries, each as (compress, decompress, compressed bytes) ----

def archive_bytes(c):
    sink = io.BytesIO()
    qel.write_array(c, sink)
    return sink.tell()


def qel_compact(params=None):
    def compress(x):
        return qel.compact(x, params=params)

    return compress, lambda c: c.numpy(), archive_bytes


B2 = {"clevel": None, "default_threads": None}


def blosc2_array(nthreads=1, split=blosc2.SplitMode.AUTO_SPLIT, **layout):
    def compress(x):
        cparams = blosc2.CParams(codec=blosc2.Codec.ZSTD, clevel=B2["clevel"], filters=[blosc2.Filter.SHUFFLE],
                                 nthreads=nthreads, splitmode=split)
        return blosc2.asarray(x, cparams=cparams, dparams=blosc2.DParams(nthreads=nthreads), **layout)

    return compress, lambda b: b[:], lambda b: b.schunk.cbytes


def zarr_array(chunks="auto"):
    def compress(x):
        store = zarr.storage.MemoryStore()
        z = zarr.create_array(store, shape=x.shape, chunks=chunks, dtype=x.dtype, filters=None,
                              compressors=[zarr.codecs.numcodecs.Shuffle(elementsize=x.dtype.itemsize),
                                           zarr.codecs.ZstdCodec(level=ZSTD_LEVEL)])
        z[...] = x
        return z

    return compress, lambda z: z[...], lambda z: z.nbytes_stored()


def measure(cases, x):
    """Compression and decompression of every case, the runs interleaved so that a change of the machine's
    load meets every library alike; the fastest run of each counts."""
    results = [{"name": name, "comp": 0.0, "decomp": 0.0, "t_comp": float("inf")} for name, _ in cases]
    for _ in range(REPEAT):
        for (name, (compress, decompress, size)), r in zip(cases, results):
            r["array"] = None
            t_c, array = timed(lambda: compress(x))
            t_d, y = timed(lambda: decompress(array))
            assert np.array_equal(y, x), name
            del y
            r.update(array=array, ratio=x.nbytes / size(array), comp=max(r["comp"], x.nbytes / t_c / MIB),
                     decomp=max(r["decomp"], x.nbytes / t_d / MIB), t_comp=min(r["t_comp"], t_c))
    return results


def write_array_time(x):
    """The best time of `write_array(x, path)`, which compresses the same blocks as `compact(x)` into a file."""
    best_time = float("inf")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "x.qel")
        for _ in range(REPEAT):
            gc.collect()
            t = time.perf_counter()
            qel.write_array(x, path)
            best_time = min(best_time, time.perf_counter() - t)
            os.unlink(path)
    return best_time


def print_row(r, ref=None):
    line = f"  {r['name']:<38} comp {r['comp']:7.0f} MiB/s  decomp {r['decomp']:7.0f} MiB/s  ratio {r['ratio']:6.3f}"
    if ref is not None:
        line += (f"   qel/peer: comp {ref['comp'] / r['comp']:4.2f}x  decomp {ref['decomp'] / r['decomp']:4.2f}x"
                 f"  ratio {ref['ratio'] / r['ratio']:4.2f}x")
    print(line)


def throughput(title, x):
    print(f"{title}: {x.shape} {x.dtype}, {x.nbytes / MIB:.0f} MiB")
    blocks = list(blosc2_array()[0](x).blocks)
    threads = B2["default_threads"]
    q, q_same, b2, b2_whole, b2_threads, z = measure([
        ("qel (default layout)", qel_compact()),
        (f"qel (blosc2's block shape {blocks})", qel_compact({"block_shape": blocks})),
        ("blosc2 (default layout, 1 thread)", blosc2_array()),
        ("blosc2 (the same, blocks unsplit)", blosc2_array(split=blosc2.SplitMode.NEVER_SPLIT)),
        (f"blosc2 (default layout, {threads} threads)", blosc2_array(threads)),
        ("zarr (default chunks)", zarr_array()),
    ], x)
    t_write = write_array_time(x)
    print_row(q)
    print_row(q_same)
    print_row(b2, q)
    print(f"  {'':<38} with the same block shape, qel/blosc2: comp {q_same['comp'] / b2['comp']:4.2f}x  "
          f"decomp {q_same['decomp'] / b2['decomp']:4.2f}x  ratio {q_same['ratio'] / b2['ratio']:4.2f}x")
    print_row(b2_whole, q)
    print_row(b2_threads, q)
    print_row(z, q)
    print(f"  (blosc2 chunks {list(b2['array'].chunks)}, blocks {blocks}; zarr chunks {list(z['array'].chunks)})")
    print(f"  compact time / write_array(x, path) time:           {q['t_comp'] * 1e3:7.1f} / {t_write * 1e3:7.1f} ms"
          f" = {q['t_comp'] / t_write:4.2f}x")
    print(f"  compact time / blosc2 1 thread, same block shape:   {q_same['t_comp'] * 1e3:7.1f} / "
          f"{b2['t_comp'] * 1e3:7.1f} ms = {q_same['t_comp'] / b2['t_comp']:4.2f}x   (blocks unsplit: "
          f"{q_same['t_comp'] / b2_whole['t_comp']:4.2f}x)")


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
    for name, (compress, _, _) in cases:
        array = compress(x)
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
    B2["default_threads"] = blosc2.nthreads
    B2["clevel"], frame, chunk = blosc2_clevel_for(ZSTD_LEVEL)
    blosc2.set_nthreads(1)
    print(f"Zstandard level {ZSTD_LEVEL} after a byte shuffle everywhere: qel level {ZSTD_LEVEL} on 1 thread; "
          f"blosc2 clevel {B2['clevel']} on 1 and on its default {B2['default_threads']} threads (a sample block: "
          f"libzstd level {ZSTD_LEVEL} {frame} bytes, blosc2 clevel {B2['clevel']} {chunk} bytes with its header); "
          f"zarr ZstdCodec(level={ZSTD_LEVEL}) on 1 worker")
    rng = np.random.default_rng(0)
    walk = np.cumsum(rng.standard_normal((8192, 8192), dtype=np.float32), axis=1, dtype=np.float32)
    throughput("Random walk", walk)
    random_access(walk)
    del walk
    noise = rng.random((4096, 8192))
    throughput("Random float64", noise)


if __name__ == "__main__":
    main()
