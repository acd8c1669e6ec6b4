"""Compaction: round trips over every element type, layout, filter chain and level; region reads against NumPy
slicing; the `dtype` and `params` arguments with their errors; concurrent use."""
import inspect
import io
import itertools
import os
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import qel
from support import assert_same_bytes, random_bytes, run_threads

SCALARS = ["?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8", "c16"]
STRUCTS = [
    np.dtype([("a", "<i4"), ("b", "<f8"), ("c", "u1")]),  # packed: itemsize 13
    np.dtype([("a", "<i4"), ("b", "<f8"), ("c", "u1")], align=True),  # aligned: itemsize 24
    np.dtype([("v", "<f4", (2, 3)), ("n", "<i2")]),  # a sub-array field
    np.dtype([("s", np.dtype([("a", "<i4"), ("b", "u1")], align=True), (3,))], align=True),
    np.dtype([("e", "u1", (1, 1, 1, 1))]),
]
FILTER_CHAINS = [
    [], ["byte-shuffle"], ["bit-shuffle"], ["byte-shuffle", "bit-shuffle"], ["bit-shuffle", "byte-shuffle"],
    ["bit-shuffle", "byte-shuffle", "bit-shuffle", "byte-shuffle"],
]
LEVELS = [-5, 1, 3, 19]


def sample(dtype, shape, seed=0):
    """Random bytes with some structure (runs of equal elements), so filters and levels have something to do."""
    return random_bytes(dtype, shape, seed, run=3)


@pytest.mark.parametrize("code", SCALARS)
@pytest.mark.parametrize("filters", FILTER_CHAINS, ids=lambda f: "+".join(f) or "none")
@pytest.mark.parametrize("level", LEVELS)
def test_round_trip_every_type_filter_chain_and_level(code, filters, level):
    x = sample(code, (37, 29))
    c = qel.compact(x, params={"block_shape": [8, 13], "filters": filters, "compression_level": level})
    assert repr(c).endswith("storage=Compact)")
    assert_same_bytes(c.numpy(), x)


@pytest.mark.parametrize("dtype", STRUCTS, ids=str)
@pytest.mark.parametrize("filters", [[], ["byte-shuffle"], ["bit-shuffle", "byte-shuffle"]],
                         ids=lambda f: "+".join(f) or "none")
def test_round_trip_structs(dtype, filters):
    x = sample(dtype, (9, 11), seed=1)
    c = qel.compact(x, params={"block_shape": [4, 4], "filters": filters})
    assert c.dtype == dtype and c.dtype.itemsize == dtype.itemsize
    assert_same_bytes(c.numpy(), x)
    assert_same_bytes(c[2:7, 3:10], x[2:7, 3:10])


SHAPES = [
    (), (0,), (3, 0, 4), (0, 0), (1,), (13,), (5, 7), (3, 4, 5), (2, 3, 2, 3), (2, 1, 3, 2, 2), (1, 2, 2, 1, 3, 2),
    (2, 1, 2, 1, 2, 1, 3), (2, 2, 1, 2, 1, 2, 1, 3),
]


@pytest.mark.parametrize("shape", SHAPES, ids=str)
@pytest.mark.parametrize("code", ["u1", "f4", "c16"])
def test_round_trip_shapes(shape, code):
    x = sample(code, shape, seed=len(shape))
    # The tuned layout, and blocks that do not divide the extents (edge blocks padded with zeros).
    uneven = [max(1, (e + 1) // 2) for e in shape]
    for params in (None, {"block_shape": uneven}):
        c = qel.compact(x, params=params)
        assert c.shape == shape and c.dtype == x.dtype
        assert_same_bytes(c.numpy(), x)


def test_inputs_other_than_numpy_arrays():
    c = qel.compact([1, 2, 3])
    assert c.shape == (3,) and c.numpy().tolist() == [1, 2, 3]
    for value, dtype in ((5, np.int64), (2**63, np.uint64), (1.5, np.float64), (1j, np.complex128), (True, np.bool_),
                         (np.float16(2), np.float16)):
        c = qel.compact(value)
        assert c.shape == () and c.dtype == dtype and c.item() == value
    # Strided and Fortran-ordered sources are read through their strides.
    x = sample("i2", (20, 30))
    assert_same_bytes(qel.compact(x[::2, 3:]).numpy(), x[::2, 3:])
    assert_same_bytes(qel.compact(np.asfortranarray(x)).numpy(), x)


def archive_of(a):
    sink = io.BytesIO()
    qel.write_array(a, sink)
    return sink.getvalue()


def lent_ways(x):
    """The values of `x` as sources that lend them differently: contiguous memory, rows of a wider array,
    Fortran order, memory off the element alignment, a reversed view (negative strides), a lazy expression
    and a compact array."""
    wide = np.zeros((x.shape[0], x.shape[1] + 3), x.dtype)
    wide[:, 2:-1] = x
    flipped = qel.asarray(np.ascontiguousarray(x[::-1, ::-1])).flip(0).flip(1)
    unaligned = np.frombuffer(bytearray(x.nbytes + 1), x.dtype, count=x.size, offset=1).reshape(x.shape)
    unaligned[...] = x
    ways = {"contiguous": x, "rows of a wider array": wide[:, 2:-1], "fortran": np.asfortranarray(x),
            "unaligned": unaligned, "reversed view": flipped,
            "compact": qel.compact(x, params={"block_shape": [5, 7]})}
    if x.dtype.kind in "iu":
        ways["expression"] = qel.asarray(x) + x.dtype.type(0)
    return ways


# The large shape takes several read regions.
@pytest.mark.parametrize("code, shape", [(code, (37, 29)) for code in ("u1", "u4", "f4", "c16", STRUCTS[0])] +
                         [("u4", (700, 2100))], ids=str)
def test_blocks_are_the_same_however_the_source_lends_its_values(code, shape):
    # Blocks that are runs of the source's bytes are compressed where they lie, the others copied first:
    # the compressed blocks, and so the archives, must not tell the two apart.
    x = sample(code, shape, seed=3)
    block_shapes = [[4, shape[1]], [1, shape[1]], [4, 8], list(shape)]
    want = {str(b): archive_of(qel.compact(x, params={"block_shape": b})) for b in block_shapes}
    for name, source in lent_ways(x).items():
        for b in block_shapes:
            c = qel.compact(source, params={"block_shape": b})
            assert_same_bytes(c.numpy(), x)
            assert archive_of(c) == want[str(b)], (name, b)


def test_recompaction_and_the_method():
    x = sample("f8", (40, 50))
    a = qel.compact(x, params={"block_shape": [7, 9]})
    b = qel.compact(a)
    assert b is not a and type(b) is qel.Array
    assert_same_bytes(b.numpy(), x)
    for c in (a.compact(), a.compact(params=None), a.compact(params={"block_shape": [2, 50]}),
              qel.compact(a, params={"block_shape": [40, 1], "filters": ["bit-shuffle"]})):
        assert c is not a
        assert_same_bytes(c.numpy(), x)
    assert_same_bytes(qel.asarray(x).compact().numpy(), x)
    assert str(inspect.signature(qel.compact)) == "(array, *, dtype=None, params=None)"
    assert str(inspect.signature(qel.Array.compact)) == "(self, /, *, params=None)"
    assert qel.Array.compact.__doc__ == ("Copies the data of an array into a new compact array by compressing it into "
                                         "new blocks. See [`qel.compact()`][qel.compact].")
    with pytest.raises(TypeError):
        a.compact(dtype="f8")


def test_the_default_filter_and_when_none_compresses_better():
    def archive(x, **params):
        buffer = io.BytesIO()
        qel.write_array(qel.compact(x, params=params), buffer)
        return buffer.getvalue()

    # A random walk of f64 at full precision, and the same recorded to 2 decimals.
    walk = np.cumsum(np.random.default_rng(5).standard_normal((2000, 12)), axis=0) + 100
    recorded = np.round(walk, 2)
    # The default is the byte shuffle at level 3, and `filters: []` stores the bytes unfiltered.
    assert archive(walk) == archive(walk, filters=["byte-shuffle"], compression_level=3)
    assert np.array_equal(qel.read_array(io.BytesIO(archive(recorded, filters=[]))).numpy(), recorded)
    # The shuffle wins on full precision, no filter on recorded decimals (about 1.75x here).
    assert len(archive(walk)) < len(archive(walk, filters=[]))
    assert len(archive(recorded, filters=[])) * 1.5 < len(archive(recorded))


def test_dtype_argument():
    x = sample("f4", (6, 5))
    for dtype in (None, "float32", np.float32, np.dtype("<f4")):
        c = qel.compact(x, dtype=dtype)
        assert c.dtype == np.float32
        assert_same_bytes(c.numpy(), x)
    # The byte order of `dtype` is not consulted: the values stay native.
    assert qel.compact(x, dtype=">f4").numpy().dtype == np.dtype("<f4")
    with pytest.raises(TypeError) as e:
        qel.compact(np.ones(3, np.complex128), dtype="int32")
    assert str(e.value) == "Unsupported cast from Complex<f64> to i32"
    with pytest.raises(TypeError) as e:
        qel.compact(x, dtype=STRUCTS[0])
    assert str(e.value).startswith("Unsupported cast from f32 to ")
    with pytest.raises(TypeError):
        qel.compact(x, dtype="no such type")
    with pytest.raises(ValueError):
        qel.compact(x, dtype="U3")


def runtime_error(text):
    return pytest.raises(RuntimeError, match="^" + re.escape(text) + "$")


@pytest.mark.parametrize("params,exc,text", [
    ({"compression_level": 128}, RuntimeError, "compression level 128 is out of the supported range"),
    ({"compression_level": -129}, RuntimeError, "compression level -129 is out of the supported range"),
    ({"filters": ["byte-shuffle"] * 5}, RuntimeError, "At most 4 filters are supported"),
    ({"filters": ["lz4"]}, ValueError, "Unsupported filter: lz4"),
    ({"codec": "lz4"}, ValueError, "Unsupported codec: lz4"),
    ({"block_shape": [4]}, RuntimeError, "ndim does not match block_shape length: expected 2, got 1"),
    ({"block_shape": [4, 4, 4]}, RuntimeError, "ndim does not match block_shape length: expected 2, got 3"),
    ({"block_shape": [0, 4]}, RuntimeError, "block_shape [0, 4] is invalid for array shape [10, 11]"),
    ({"block_shape": [11, 4]}, RuntimeError, "block_shape [11, 4] is invalid for array shape [10, 11]"),
    ({"block_shape": [1] * 9}, ValueError, "Number of dimensions 9 exceeds the maximum supported 8"),
    ({"block_shape": [2, 2], "block_shape_fixed_dims": [True]}, RuntimeError,
     "ndim does not match block_shape_fixed_dims length: expected 2, got 1"),
    ({"block_shape": "2"}, TypeError, "block_shape must be of type Vec<u32>: TypeError: Can't extract `str` to `Vec`"),
    ({"level": 3}, TypeError, "Unexpected array params kwargs: level"),
])
def test_params_errors(params, exc, text):
    a = qel.compact(np.zeros((10, 11), np.float32))
    for source in (np.zeros((10, 11), np.float32), a):
        with pytest.raises(exc) as e:
            qel.compact(source, params=params)
        assert type(e.value) is exc and str(e.value) == text
    # A failed compaction leaves the source usable (its read context went back to its cache).
    assert a.numpy().shape == (10, 11)


def test_fixed_dims_without_a_block_shape():
    # Refused for a NumPy source; a compact source lends its own block shape to the flags.
    with runtime_error("block_shape_fixed_dims is specified but block_shape is not specified"):
        qel.compact(np.zeros((10, 11)), params={"block_shape_fixed_dims": [True, False]})
    a = qel.compact(np.arange(110.0).reshape(10, 11), params={"block_shape": [3, 4]})
    np.testing.assert_array_equal(qel.compact(a, params={"block_shape_fixed_dims": [True, False]}).numpy(),
                                  a.numpy())


# A refused block shape: its text as it was, and a note that names each wrong dim; for a block longer than its
# dim, the flags that keep the other dims' blocks and let that one follow the array (the flags are tried too).
FOLLOW = "keeps the other dims' blocks and lets {} follow the array, up to block_size bytes a block"
BLOCK_SHAPE_NOTES = [
    ((10000, 16), {"block_shape": [65536, 1]}, "block_shape [65536, 1] is invalid for array shape [10000, 16]",
     "dim 0 of the array has extent 10000, less than the block's 65536; block_shape_fixed_dims [False, True] "
     + FOLLOW.format("dim 0's"), [False, True]),
    ((10000, 16), {"block_shape": [10001, 16]}, "block_shape [10001, 16] is invalid for array shape [10000, 16]",
     "dim 0 of the array has extent 10000, less than the block's 10001; block_shape_fixed_dims [False, True] "
     + FOLLOW.format("dim 0's"), [False, True]),
    ((10000, 16), {"block_shape": [1, 17]}, "block_shape [1, 17] is invalid for array shape [10000, 16]",
     "dim 1 of the array has extent 16, less than the block's 17; block_shape_fixed_dims [True, False] "
     + FOLLOW.format("dim 1's"), [True, False]),
    ((10000, 16), {"block_shape": [0, 1]}, "block_shape [0, 1] is invalid for array shape [10000, 16]",
     "dim 0 has a block extent of 0, and a block extent is at least 1", None),
    ((10000, 16), {"block_shape": [0, 17]}, "block_shape [0, 17] is invalid for array shape [10000, 16]",
     "dim 0 has a block extent of 0, and a block extent is at least 1; dim 1 of the array has extent 16, less than "
     "the block's 17; block_shape_fixed_dims [True, False] " + FOLLOW.format("dim 1's"), None),
    ((4, 5, 6), {"block_shape": [5, 6, 6]}, "block_shape [5, 6, 6] is invalid for array shape [4, 5, 6]",
     "dim 0 of the array has extent 4, less than the block's 5; dim 1 of the array has extent 5, less than the "
     "block's 6; block_shape_fixed_dims [False, False, True] " + FOLLOW.format("those of dims 0, 1"),
     [False, False, True]),
    # Flags already given keep their free dims free; the text shows the block shape with the free extent chosen.
    ((4, 4), {"block_shape": [8, 2], "block_shape_fixed_dims": [True, False]},
     "block_shape [8, 4] is invalid for array shape [4, 4]",
     "dim 0 of the array has extent 4, less than the block's 8; block_shape_fixed_dims [False, False] "
     + FOLLOW.format("dim 0's"), [False, False]),
    ((0, 3), {"block_shape": [2, 3]}, "block_shape [2, 3] is invalid for array shape [0, 3]",
     "dim 0 of the array has extent 0, less than the block's 2; block_shape_fixed_dims [False, True] "
     + FOLLOW.format("dim 0's"), [False, True]),
    # The valid neighbours.
    ((10000, 16), {"block_shape": [10000, 1]}, None, None, None),
    ((10000, 16), {"block_shape": [1, 16]}, None, None, None),
    ((10000, 16), {"block_shape": [65536, 1], "block_shape_fixed_dims": [False, True]}, None, None, None),
    ((0, 3), {"block_shape": [1, 3]}, None, None, None),
]
# Every call that takes the parameters for an array it compresses.
BLOCK_SHAPE_CALLS = {
    "compact": lambda x, params, tmp_path: qel.compact(x, params=params),
    "compact of a compact array": lambda x, params, tmp_path: qel.compact(qel.compact(x), params=params),
    "Array.compact": lambda x, params, tmp_path: qel.asarray(x).compact(params=params),
    "write_array to a stream": lambda x, params, tmp_path: qel.write_array(x, io.BytesIO(), params=params),
    "write_array of a lazy array": lambda x, params, tmp_path: qel.write_array(qel.asarray(x) + 1, io.BytesIO(),
                                                                              params=params),
    "write_array to a path": lambda x, params, tmp_path: qel.write_array(x, tmp_path / "a.qel", params=params),
}


@pytest.mark.parametrize("call", BLOCK_SHAPE_CALLS)
@pytest.mark.parametrize("shape,params,text,note,flags", BLOCK_SHAPE_NOTES,
                         ids=[f"{shape}-{params}" for shape, params, *_ in BLOCK_SHAPE_NOTES])
def test_a_refused_block_shape_says_which_dim_and_why(call, shape, params, text, note, flags, tmp_path):
    x = np.zeros(shape)
    if text is None:
        BLOCK_SHAPE_CALLS[call](x, params, tmp_path)
        return
    with pytest.raises(RuntimeError) as info:
        BLOCK_SHAPE_CALLS[call](x, params, tmp_path)
    assert type(info.value) is RuntimeError and str(info.value) == text
    assert info.value.__notes__ == [note]
    assert not (tmp_path / "a.qel").exists()
    if flags is not None:
        # The flags the note gives take the same block shape.
        BLOCK_SHAPE_CALLS[call](x, {**params, "block_shape_fixed_dims": flags}, tmp_path)


def test_argument_errors():
    x = np.zeros(4)
    with pytest.raises(TypeError) as e:
        qel.compact(x, params=5)
    assert e.value.__notes__ == ["while processing 'params'"]
    # The parameters are checked before the array is converted.
    with pytest.raises(ValueError, match="^Unsupported codec: lz4$"):
        qel.compact(np.zeros((1,) * 9), params={"codec": "lz4"})
    with pytest.raises(ValueError):
        qel.compact(np.zeros((1,) * 9))
    with pytest.raises(TypeError):
        qel.compact()
    with pytest.raises(TypeError):
        qel.compact(x, np.float64)


def test_size_limits_are_errors():
    # Zero-stride views stand for huge arrays without memory; the compaction refuses before reading.
    with runtime_error("block shape [65536, 65537] exceeds 4294967295 elements per block"):
        qel.compact(np.broadcast_to(np.uint8(0), (65536, 65537)), params={"block_shape": [65536, 65537]})
    with runtime_error("block of 2147483648 elements with itemsize 2 exceeds the 32-bit block byte size limit"):
        qel.compact(np.broadcast_to(np.uint16(0), (65536, 32768)), params={"block_shape": [65536, 32768]})


STORE_BEYOND_MEMORY = """
import resource
import numpy as np
import qel

# 4 GiB of values that hardly compress, made without memory: a row of random doubles, repeated.
row = qel.asarray(np.random.default_rng(0).random((1, 1 << 12)))
values = qel.broadcast(row, (1 << 17, 1 << 12))
with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (used + (256 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
try:
    qel.compact(values)
except MemoryError as e:
    print(e)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory does not fit an address-space limit")
def test_a_store_beyond_memory_says_how_many_bytes_it_asked_for():
    run = subprocess.run([sys.executable, "-c", STORE_BEYOND_MEMORY], capture_output=True, text=True, timeout=60,
                         env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    assert run.returncode == 0, run.stderr
    found = re.fullmatch(r"store of (\d+) bytes cannot be allocated\n", run.stdout)
    assert found, run.stdout
    # More than the store held when it last grew, less than the whole array's bytes.
    assert 1 << 20 < int(found[1]) < 1 << 33


def windows(extent, step):
    bounds = sorted({0, 1, extent // 3, extent // 2, extent - 1, extent, *range(0, extent + 1, step)})
    return [(a, b) for a, b in itertools.combinations_with_replacement(bounds, 2) if a < extent or a == b == 0]


# Read sizes in bytes: one element (every read goes region by region, block-sized regions), the tuned
# default, and more than the whole array (one read).
READ_SIZES = [1, None, 1 << 30]


# Blocks of rows narrower than a cache line ([8, 16], [97, 3], [8, 1]) are decoded a row of blocks at a time, in
# groups, and copied row by row.
@pytest.mark.parametrize("block_shape", [[8, 16], [97, 3], [8, 1], [1, 131]], ids=str)
@pytest.mark.parametrize("read_size", READ_SIZES)
def test_region_reads_match_numpy_slicing(read_size, block_shape):
    x = sample("i4", (97, 131), seed=3)
    params = {"block_shape": block_shape}
    if read_size is not None:
        params["read_size"] = read_size
    c = qel.compact(x, params=params)
    for (a, b), (cc, d) in itertools.product(windows(97, 40), windows(131, 50)):
        if a == 97 or cc == 131:
            continue
        np.testing.assert_array_equal(c[a:b, cc:d], x[a:b, cc:d])
    for index in (5, -1, (3, 7), (slice(None), 130), (Ellipsis, 64), (slice(9, 9),),
                  (slice(90, None), slice(-3, None))):
        np.testing.assert_array_equal(c[index], x[index])


def test_region_reads_into_out_views():
    x = sample("f8", (64, 80), seed=4)
    c = qel.compact(x, params={"block_shape": [5, 7], "read_size": 1})
    fortran = np.zeros((30, 50), order="F")
    assert c.numpy((slice(10, 40), slice(20, 70)), out=fortran) is fortran
    np.testing.assert_array_equal(fortran, x[10:40, 20:70])
    big = np.zeros((64, 160))
    c.numpy(out=big[:, ::2])
    np.testing.assert_array_equal(big[:, ::2], x)
    assert not big[:, 1::2].any()


def test_region_reads_in_more_dimensions():
    x = sample("u2", (9, 10, 11, 3), seed=5)
    c = qel.compact(x, params={"block_shape": [2, 3, 4, 2], "read_size": 64})
    rng = np.random.default_rng(6)
    for _ in range(60):
        index = []
        for e in x.shape:
            a, b = sorted(rng.integers(0, e + 1, size=2))
            index.append(slice(min(a, e - 1), b) if rng.random() < 0.8 else int(rng.integers(0, e)))
        np.testing.assert_array_equal(c[tuple(index)], x[tuple(index)])
    np.testing.assert_array_equal(c[..., 1], x[..., 1])
    np.testing.assert_array_equal(c.plain((slice(2, 8), 4)).numpy(), x[2:8, 4])


def test_large_reads_of_a_compact_array():
    # Several megabytes: above the tuned read size, so read-out goes region by region.
    x = np.cumsum(np.random.default_rng(7).standard_normal((1024, 1536)), axis=1).astype(np.float32)
    c = qel.compact(x)
    assert_same_bytes(c.numpy(), x)
    np.testing.assert_array_equal(c[100:900, 5:1500], x[100:900, 5:1500])
    np.testing.assert_array_equal(c[:, 777], x[:, 777])


def test_concurrent_compaction_and_reads_of_one_array():
    x = sample("f4", (256, 300), seed=8)
    a = qel.compact(x, params={"block_shape": [16, 32]})

    def work(seed):
        rng = np.random.default_rng(seed)
        for _ in range(5):
            r, s = sorted(rng.integers(0, 256, size=2))
            np.testing.assert_array_equal(a[r:s + 1], x[r:s + 1])
            assert_same_bytes(qel.compact(a, params={"block_shape": [32, 16]}).numpy(), x)

    run_threads(work, 4)


def test_compaction_releases_the_interpreter_lock():
    # Another thread keeps running while the data is compressed: its ticks leave no gap as long as half the
    # compaction, which holding the lock throughout would leave in every round. A round settles it, so that the
    # machine's load (a spinner kept off a busy processor) cannot fail it.
    x = np.random.default_rng(9).random((2048, 2048))

    def largest_gap():
        ticks = []
        stop = threading.Event()

        def spin():
            while not stop.is_set():
                ticks.append(time.perf_counter())

        spinner = threading.Thread(target=spin)
        spinner.start()
        try:
            time.sleep(0.01)
            start = time.perf_counter()
            c = qel.compact(x, params={"compression_level": 5})
            end = time.perf_counter()
        finally:
            stop.set()
            spinner.join()
        assert_same_bytes(c.numpy(), x)
        during = [start] + [t for t in ticks if start < t < end] + [end]
        return max(b - a for a, b in zip(during, during[1:])) / (end - start)

    assert any(largest_gap() < 0.5 for _ in range(3))
