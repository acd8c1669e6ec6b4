"""Reductions against NumPy (one thread), measured side by side in one run.

One row per case of CASES: a name, the input (made once), the qel call and the NumPy call. Each qel call
reads its result back into NumPy (`.numpy()`), so the whole reduction is timed. CASES holds the whole-array
reductions of long vectors, then every reduction along each dimension of a 4096 x 4096 square of a float, an
integer and a bool type (product takes no bool), then reductions over every dim of compact arrays in small, narrow and
tall blocks against reading the array out (and along each dim; one broadcast to three dims), long vectors summed
whole, reductions of a compact array's row broadcast to a square, and views summed whole (rows one stride apart,
rolled; a `qel.slice`). Prints times and ratios (qel / NumPy, lower is better), then, each in a fresh process, reads
of compact arrays in long one-column and narrow blocks (every kernel, small read sizes, a flattened view) and of tall
blocks: time against one decompression, peak memory and growth with the rows; then band reductions past the largest
budget stopped by Ctrl-C at points spread over their run (the wait from the signal to the KeyboardInterrupt); then the
groups of READ_PATH_GROUPS in fresh processes against NumPy on the same values: one block of 15 to 64 MiB under each
filter choice ("decode"), one-column and small blocks ("narrow"), read sizes from 64 bytes ("readsize") and views of a
column table ("views"), tables stored a whole column a block reduced along their rows ("lanes"),
kernels and views of column blocks at small read sizes ("tiles") and a row statistic broadcast back ("statistic");
then each target ratio against its bound; asserts nothing.

Arguments, each optional: words that pick the cases whose names hold one of them, "memory", "interrupt" and the names
of READ_PATH_GROUPS; with none, everything runs.
"""
import os

# One thread everywhere: NumPy's BLAS threads would otherwise spin beside the measured ones.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import qel  # noqa: E402
from timing import best_interleaved, fresh_process_rows, interrupted_rows  # noqa: E402

N = 10**7
SIDE = 4096

def f16_vector():
    return np.random.default_rng(20).standard_normal(N).astype(np.float16)


def f32_vector():
    return np.random.default_rng(0).standard_normal(N).astype(np.float32)


def i32_vector():
    return np.random.default_rng(1).integers(-(2**31), 2**31, N, dtype=np.int32)


def i64_vector():
    return np.random.default_rng(5).integers(-(2**63), 2**63 - 1, N, dtype=np.int64)


def f32_square():
    return np.random.default_rng(2).standard_normal((SIDE, SIDE)).astype(np.float32)


def f64_vector():
    return np.random.default_rng(3).standard_normal(N)


def f64_square():
    return np.random.default_rng(4).standard_normal((SIDE, SIDE))


def true_vector():
    return np.ones(N, np.bool_)


def i32_square():
    return np.random.default_rng(6).integers(-(2**31), 2**31, (SIDE, SIDE), dtype=np.int32)


def bool_square():
    return np.random.default_rng(7).random((SIDE, SIDE)) < 0.5


# (qel name, NumPy function) of every reduction; the square rows take each along both dimensions.
REDUCTIONS = [
    ("sum", np.sum),
    ("mean", np.mean),
    ("product", np.prod),
    ("max", np.max),
    ("min", np.min),
    ("all", np.all),
    ("any", np.any),
    ("var", np.var),
    ("std", np.std),
    ("argmax", np.argmax),
    ("argmin", np.argmin),
]
# (type name, input maker) of the squares, and the reductions that refuse a type.
SQUARES = [("f64", f64_square), ("i32", i32_square), ("bool", bool_square)]
REFUSED = {("product", "bool")}


def square_cases():
    cases = []
    for type_name, make in SQUARES:
        for name, numpy_function in REDUCTIONS:
            if (name, type_name) in REFUSED:
                continue
            for dim in (0, 1):
                cases.append((f"{name} {type_name} {SIDE}x{SIDE} dim {dim}", make,
                              lambda x, f=getattr(qel, name), d=dim: f(x, d).numpy(),
                              lambda x, f=numpy_function, d=dim: f(x, axis=d)))
    return cases


# (name, input maker, qel call, NumPy call); inputs with the same maker are made once.
CASES = [
    ("max f32 10^7", f32_vector, lambda x: qel.max(x).numpy(), lambda x: np.max(x)),
    ("max i32 10^7", i32_vector, lambda x: qel.max(x).numpy(), lambda x: np.max(x)),
    ("max f32 4096x4096 dim 0", f32_square, lambda x: qel.max(x, 0).numpy(), lambda x: np.max(x, axis=0)),
    ("max f32 4096x4096 dim 1", f32_square, lambda x: qel.max(x, 1).numpy(), lambda x: np.max(x, axis=1)),
    ("all bool 10^7 (all True)", true_vector, lambda x: qel.all(x).numpy(), lambda x: np.all(x)),
    ("any bool 10^7 (all True)", true_vector, lambda x: qel.any(x).numpy(), lambda x: np.any(x)),
    ("var f64 10^7", f64_vector, lambda x: qel.var(x).numpy(), lambda x: np.var(x)),
    ("var f32 10^7", f32_vector, lambda x: qel.var(x).numpy(), lambda x: np.var(x)),
    ("argmax f32 10^7", f32_vector, lambda x: qel.argmax(x).numpy(), lambda x: np.argmax(x)),
    ("argmax i64 10^7", i64_vector, lambda x: qel.argmax(x).numpy(), lambda x: np.argmax(x)),
    ("argmax f32 4096x4096 dim 0", f32_square, lambda x: qel.argmax(x, 0).numpy(), lambda x: np.argmax(x, 0)),
    ("argmax f32 4096x4096 dim 1", f32_square, lambda x: qel.argmax(x, 1).numpy(), lambda x: np.argmax(x, 1)),
]
CASES += square_cases()


# Reductions over every dim of compact arrays in small and tall blocks, each against reading the array out
# (`c.numpy()`): a read decodes each block once, so the reduction costs about one decompression plus the fold.
def random_walk_f32():
    return qel.compact(np.cumsum(np.random.default_rng(8).standard_normal((SIDE, SIDE), np.float32), axis=1),
                       params={"block_shape": [64, 64]})


def f64_blocks_16():
    return qel.compact(np.random.default_rng(9).standard_normal((2048, 2048)), params={"block_shape": [16, 16]})


def u8_tall_blocks():
    return qel.compact(np.random.default_rng(10).integers(0, 256, (1024, 4096), dtype=np.uint8),
                       params={"block_shape": [1024, 64]})


def f32_tall_blocks():
    return qel.compact(np.random.default_rng(11).standard_normal((1024, 4096), np.float32),
                       params={"block_shape": [1024, 64]})


def f32_tall_blocks_wide():
    # A stripe of block rows (64 MiB) is more than one bounded read holds: its tiles are folded in block order.
    return qel.compact(np.random.default_rng(14).standard_normal((1024, 16384), np.float32),
                       params={"block_shape": [1024, 64]})


def f32_blocks_3d():
    # Blocks that cut every dim of a run whose rows (700) are shorter than a leaf: leaves gathered across rows.
    return qel.compact(np.random.default_rng(15).standard_normal((64, 1000, 700), np.float32),
                       params={"block_shape": [64, 100, 64]})


def f32_one_column_blocks():
    return qel.compact(np.random.default_rng(17).standard_normal((2048, 2048), np.float32),
                       params={"block_shape": [2048, 1]})


def f32_narrow_blocks(blocks):
    def make():
        return qel.compact(np.random.default_rng(17).standard_normal((2048, 2048), np.float32),
                           params={"block_shape": blocks})
    return make


F32_512_BY_1 = f32_narrow_blocks([512, 1])
F32_2048_BY_4 = f32_narrow_blocks([2048, 4])
F32_2048_BY_32 = f32_narrow_blocks([2048, 32])
# Blocks whose rows are not a whole part of a fold block: the fold blocks across two of them are gathered.
F32_2048_BY_48 = f32_narrow_blocks([2048, 48])


def f64_tall_blocks():
    return qel.compact(np.random.default_rng(18).standard_normal((1024, 8192)), params={"block_shape": [1024, 64]})


def f32_walk_rows():
    # (64, 4096) f32 in 64 x 64 blocks, and its values for NumPy's side.
    c = qel.compact(np.cumsum(np.random.default_rng(19).standard_normal((64, SIDE), np.float32), axis=1),
                    params={"block_shape": [64, 64]})
    return c, c.numpy()


def f32_long_vector():
    return np.random.default_rng(12).standard_normal(10**8, np.float32)


def f64_long_vector():
    return np.random.default_rng(13).standard_normal(5 * 10**7)


COMPACT_CASES = [
    (f"{name} f32 {SIDE}x{SIDE} walk, 64x64 blocks, all dims", random_walk_f32,
     lambda c, f=getattr(qel, name): f(c).numpy(), lambda c: c.numpy())
    for name in ("sum", "mean", "max", "var")
] + [
    (f"sum {label}, all dims", make, lambda c: qel.sum(c).numpy(), lambda c: c.numpy())
    for label, make in (("f64 2048x2048, 16x16 blocks", f64_blocks_16),
                        ("u8 1024x4096, 1024x64 blocks", u8_tall_blocks),
                        ("f32 1024x4096, 1024x64 blocks", f32_tall_blocks),
                        ("f32 1024x16384, 1024x64 blocks", f32_tall_blocks_wide),
                        ("f32 2048x2048, 2048x1 blocks", f32_one_column_blocks),
                        ("f32 2048x2048, 512x1 blocks", F32_512_BY_1),
                        ("f32 2048x2048, 2048x4 blocks", F32_2048_BY_4),
                        ("f32 2048x2048, 2048x32 blocks", F32_2048_BY_32),
                        ("f32 2048x2048, 2048x48 blocks", F32_2048_BY_48),
                        ("f64 1024x8192, 1024x64 blocks", f64_tall_blocks),
                        ("f32 64x1000x700, 64x100x64 blocks", f32_blocks_3d))
] + [
    ("sum f32 64x1000x700, 64x100x64 blocks, dims 1, 2", f32_blocks_3d, lambda c: qel.sum(c, (1, 2)).numpy(),
     lambda c: c.numpy()),
    # Each block of the source is folded twice, as the broadcast reads it.
    ("sum f32 walk broadcast 2x4096x4096, all dims", random_walk_f32,
     lambda c: qel.sum(qel.broadcast(qel.unsqueeze(c, 0), (2, SIDE, SIDE))).numpy(), lambda c: c.numpy()),
]
# The same compact arrays along one dim.
COMPACT_CASES += [
    (f"sum {label}, dim {d}", make, lambda c, d=d: qel.sum(c, d).numpy(), lambda c: c.numpy())
    for label, make in (("f32 4096x4096 walk, 64x64 blocks", random_walk_f32),
                        ("f64 2048x2048, 16x16 blocks", f64_blocks_16),
                        ("f32 1024x4096, 1024x64 blocks", f32_tall_blocks),
                        ("f32 1024x16384, 1024x64 blocks", f32_tall_blocks_wide),
                        ("f32 2048x2048, 2048x1 blocks", f32_one_column_blocks))
    for d in (0, 1)
]
# Long vectors summed whole, against np.sum: the leaves a tile holds whole fold with the contiguous kernel.
VECTOR_CASES = [
    ("sum f32 10^8", f32_long_vector, lambda x: qel.sum(x).numpy(), lambda x: np.sum(x)),
    ("sum f64 5x10^7", f64_long_vector, lambda x: qel.sum(x).numpy(), lambda x: np.sum(x)),
    ("sum f32 10^7", f32_vector, lambda x: qel.sum(x).numpy(), lambda x: np.sum(x)),
    ("sum f16 10^7", f16_vector, lambda x: qel.sum(x).numpy(), lambda x: np.sum(x)),
]


def walk_row_broadcast(c):
    # The first row of a compact array read 4096 times: a reduced dim whose elements all come from one block row.
    return qel.broadcast(qel.slice(c, (slice(0, 1), slice(None))), (SIDE, SIDE))


# Reductions of that broadcast against NumPy's of the same broadcast of the row's values.
BROADCAST_CASES = [
    (f"{name} f32 compact row to 4096x4096{suffix}", f32_walk_rows,
     lambda x, f=qel_call: f(walk_row_broadcast(x[0])).numpy(),
     lambda x, f=numpy_call: f(np.broadcast_to(x[1][:1], (SIDE, SIDE))))
    for name, suffix, qel_call, numpy_call in (
        ("sum", "", qel.sum, np.sum),
        ("sum", ", dim 1", lambda b: qel.sum(b, 1), lambda v: np.sum(v, 1)),
        ("sum", ", as f64", lambda b: qel.sum(b.cast("float64")), lambda v: np.sum(v, dtype=np.float64)),
        ("max", "", qel.max, np.max),
        ("max", ", dim 1", lambda b: qel.max(b, 1), lambda v: np.max(v, 1)))
]


def f32_square_1024():
    return np.random.default_rng(21).standard_normal((1024, 1024), np.float32)


def f32_rows_apart():
    # 4096 x 4096 f32 whose rows lie 4200 elements apart.
    return np.random.default_rng(16).standard_normal((SIDE, SIDE + 104), np.float32)[:, 30:30 + SIDE]


# Views summed whole, against np.sum of the same memory: rows one stride apart (a tile's stretch folds across them
# where they lie), rolled, and sliced by qel.
VIEW_CASES = [
    ("sum f32 roll of 4096x4096 rows apart", f32_rows_apart, lambda x: qel.sum(qel.roll(qel.asarray(x), 3, 0)).numpy(),
     lambda x: np.sum(x)),
] + [
    (f"sum f32 qel.slice of {side}x{side}", make,
     lambda x: qel.sum(qel.slice(qel.asarray(x), (slice(3, -5), slice(7, -9)))).numpy(),
     lambda x: np.sum(x[3:-5, 7:-9]))
    for side, make in ((SIDE, f32_square), (1024, f32_square_1024))
] + [
    # Rows of a slice shorter than 2048 that do not start on whole fold blocks (rows of 600 f32 and 300 f64 are copied
    # before they are folded, the longer ones fold where they lie).
    (f"sum {dt.replace('loat', '')} qel.slice of 1024x{width}",
     lambda dt=dt: np.random.default_rng(22).standard_normal((1024, 2100)).astype(dt),
     lambda x, w=width: qel.sum(qel.slice(qel.asarray(x), (slice(3, -5), slice(7, 7 + w)))).numpy(),
     lambda x, w=width: np.sum(x[3:-5, 7:7 + w]))
    for dt, width in (("float32", 600), ("float32", 1008), ("float32", 1500), ("float64", 300), ("float64", 700),
                      ("float64", 1500))
] + [
    # Rows of a slice from column 0 of a square, as far apart as they are long modulo 64 bytes: from 2 KiB they fold
    # where they lie (rows of 272 f32 are copied).
    (f"sum {dt.replace('loat', '')} qel.slice of 1024x{width} from column 0",
     lambda dt=dt: np.random.default_rng(23).standard_normal((1024, 1024)).astype(dt),
     lambda x, w=width: qel.sum(qel.slice(qel.asarray(x), (slice(0, 1024), slice(0, w)))).numpy(),
     lambda x, w=width: np.sum(x[:, :w]))
    for dt, width in (("float32", 272), ("float32", 528), ("float32", 1008), ("float64", 264))
]
CASES += COMPACT_CASES + VECTOR_CASES + BROADCAST_CASES + VIEW_CASES

# Reads of compact arrays in long one-column, narrow and tall blocks, each in a fresh process: the time against one
# decompression (`x.numpy()`), the peak memory of one read, and the time's growth where the rows double. A read decodes
# each block once, so the time grows linearly with the rows and memory holds the read bound plus the blocks being
# folded, never a copy of the array.
def columns_setup(params=""):
    # `y` the values, kept for NumPy's side.
    return ('y = np.random.default_rng(0).standard_normal({shape}, np.float32)\n'
            'x = qel.compact(y, params={{"block_shape": [{rows}, 1]' + params + '}})')


# (input name: setup, description), the setup formatted with the shape and its rows.
FRESH_INPUTS = {
    "ones": ('x = qel.compact(qel.broadcast(qel.asarray(np.ones((1, 1))), {shape}), '
             'params={{"block_shape": [{rows}, 1]}})', "f64 ones (a broadcast), one-column blocks"),
    "columns": (columns_setup(), "f32, one-column blocks"),
    "columns read_size 64": (columns_setup(', "read_size": 64'), "f32, one-column blocks, read_size 64"),
    "columns read_size 4096": (columns_setup(', "read_size": 4096'), "f32, one-column blocks, read_size 4096"),
    "columns bit-shuffle": (columns_setup(', "filters": ["bit-shuffle"]'), "f32, one-column blocks, bit-shuffle"),
    "columns f64": ('y = np.random.default_rng(0).standard_normal({shape})\n'
                    'x = qel.compact(y, params={{"block_shape": [{rows}, 1]}})', "f64, one-column blocks"),
    # Columns whose maximum is a zero, the only one in row 0: the rows fold in vectors, then the zero an in-order fold
    # keeps is looked for from the last row back, through the whole column. Then zeros every 7th row in f16 and f64.
    "zero max columns": ('y = -1 - np.abs(np.random.default_rng(0).standard_normal({shape}, np.float32))\n'
                         'y[0] = 0\n'
                         'x = qel.compact(y, params={{"block_shape": [{rows}, 1]}})',
                         "f32 <= 0, one zero in row 0, one-column blocks"),
    "zero min columns f16": ('y = np.abs(np.random.default_rng(0).standard_normal({shape})).astype(np.float16)\n'
                             'y[::7] = 0\n'
                             'x = qel.compact(y, params={{"block_shape": [{rows}, 1]}})',
                             "f16 >= 0, zeros every 7th row, one-column blocks"),
    "zero min columns f64": ('y = np.abs(np.random.default_rng(0).standard_normal({shape}))\n'
                             'y[::7] = 0\n'
                             'x = qel.compact(y, params={{"block_shape": [{rows}, 1]}})',
                             "f64 >= 0, zeros every 7th row, one-column blocks"),
    # Blocks whose rows are shorter than a row of the array: a flattened view takes a piece of each per row.
    "i16": ('x = qel.compact(np.random.default_rng(0).integers(-1000, 1000, {shape}, dtype=np.int16), '
            'params={{"block_shape": [256, 3]}})', "i16, 256 x 3 blocks"),
    "tall": ('x = qel.compact(np.random.default_rng(0).standard_normal({shape}, np.float32), '
             'params={{"block_shape": [1024, 64]}})', "f32, 1024 x 64 blocks"),
    # Blocks of 4 MiB, four times the read size: tiles of whole blocks.
    "big blocks": ('x = qel.compact(np.random.default_rng(0).standard_normal({shape}, np.float32), '
                   'params={{"block_shape": [4096, 256]}})', "f32, 4096 x 256 blocks"),
    # The guide's column blocks (40,960 rows of f64, a block row of 62.5 MiB at 200 columns), and tall column blocks of
    # f64 (a block row of 36.8 MB at 2 columns) at a small read size.
    "guide columns": ('x = qel.compact(np.random.default_rng(0).standard_normal({shape}), params={{'
                      '"block_shape": [65536, 1], "block_shape_fixed_dims": [False, True], "block_size": 65536 * 8}})',
                      "f64, the guide's column blocks"),
    "guide columns read_size 64": ('x = qel.compact(np.random.default_rng(0).standard_normal({shape}), params={{'
                                   '"block_shape": [65536, 1], "block_shape_fixed_dims": [False, True], '
                                   '"block_size": 65536 * 8, "read_size": 64}})',
                                   "f64, the guide's column blocks, read_size 64"),
    "guide columns read_size 512": ('x = qel.compact(np.random.default_rng(0).standard_normal({shape}), params={{'
                                    '"block_shape": [65536, 1], "block_shape_fixed_dims": [False, True], '
                                    '"block_size": 65536 * 8, "read_size": 512}})',
                                    "f64, the guide's column blocks, read_size 512"),
    "guide columns read_size 4096": ('x = qel.compact(np.random.default_rng(0).standard_normal({shape}), params={{'
                                     '"block_shape": [65536, 1], "block_shape_fixed_dims": [False, True], '
                                     '"block_size": 65536 * 8, "read_size": 4096}})',
                                     "f64, the guide's column blocks, read_size 4096"),
    "guide columns read_size 32768": ('x = qel.compact(np.random.default_rng(0).standard_normal({shape}), params={{'
                                      '"block_shape": [65536, 1], "block_shape_fixed_dims": [False, True], '
                                      '"block_size": 65536 * 8, "read_size": 32768}})',
                                      "f64, the guide's column blocks, read_size 32768"),
    "guide columns read_size 256": ('x = qel.compact(np.random.default_rng(0).standard_normal({shape}), params={{'
                                    '"block_shape": [65536, 1], "block_shape_fixed_dims": [False, True], '
                                    '"block_size": 65536 * 8, "read_size": 256}})',
                                    "f64, the guide's column blocks, read_size 256"),
    "tall f64 read_size 4096": ('x = qel.compact(np.random.default_rng(0).standard_normal({shape}), '
                                'params={{"block_shape": [{rows}, 1], "read_size": 4096}})',
                                "f64, one-column blocks, read_size 4096"),
    "height columns": ('x = qel.compact(np.random.default_rng(0).standard_normal({shape}), params={{'
                       '"block_shape": [{rows}, 1], "block_shape_fixed_dims": [False, True], "block_size": {rows} * 8}})',
                       "f64, blocks of the table's height"),
    "height columns read_size 4096": ('x = qel.compact(np.random.default_rng(0).standard_normal({shape}), params={{'
                                      '"block_shape": [{rows}, 1], "block_shape_fixed_dims": [False, True], '
                                      '"block_size": {rows} * 8, "read_size": 4096}})',
                                      "f64, blocks of the table's height, read_size 4096"),
    "height columns read_size 1 GiB": ('x = qel.compact(np.random.default_rng(0).standard_normal({shape}), params={{'
                                       '"block_shape": [{rows}, 1], "block_shape_fixed_dims": [False, True], '
                                       '"block_size": {rows} * 8, "read_size": 1 << 30}})',
                                       "f64, blocks of the table's height, read_size 1 GiB"),
    "guide columns and a statistic": ('y = np.random.default_rng(0).standard_normal({shape})\n'
                                      'x = qel.compact(y, params={{"block_shape": [65536, 1], '
                                      '"block_shape_fixed_dims": [False, True], "block_size": 65536 * 8}})\n'
                                      'm = y.mean(0)\n'
                                      's = qel.compact(x.mean(dim=0))',
                                      "f64, the guide's column blocks, m a NumPy statistic, s compacted"),
    "broadcast row read_size 16": ('x = qel.broadcast(qel.compact(np.random.default_rng(0).random((1, {shape}[1]), '
                                   'np.float32), params={{"block_shape": [1, 50], "read_size": 16}}), {shape})',
                                   "f32 row in [1, 50] blocks broadcast down the rows, read_size 16"),
    # An array in memory whose reductions over dim 1 have millions of outputs: regions of whole blocks of its hints.
    "in memory": ('x = qel.asarray(np.random.default_rng(0).standard_normal({shape}, np.float32))',
                  "f32 in memory"),
}
ONES = ((10_000, 200), (20_000, 200), (40_000, 200))
COLUMNS = ((1_000_000, 4), (2_000_000, 4))
SMALL_READS = ((20_000, 4), (40_000, 4))
# Two columns of 18 and 36 MB: together past what a read keeps decoded.
PAST_KEPT = ((4_500_000, 2), (9_000_000, 2))
NARROW = ((2048, 4096), (4096, 4096))
# (statement, reference, input name, shapes).
FRESH_ROWS = [
    (f"qel.{name}(x).numpy()", "x.numpy()", "ones", ONES) for name in ("sum", "max", "product")
] + [
    (f"qel.{name}(x{dims}).numpy()", "x.numpy()", "columns", COLUMNS)
    for name, dims in (("sum", ""), ("sum", ", 0"), ("sum", ", 1"), ("max", ", 0"), ("mean", ", 0"),
                       ("argmax", ", 0"))
] + [
    (f"qel.{name}(x{dims}).numpy()", "x.numpy()", "columns read_size 64", SMALL_READS)
    for name, dims in (("sum", ""), ("max", ""), ("var", ""), ("any", ""), ("argmax", ", 0"))
] + [
    ("qel.max(x, 0).numpy()", "x.numpy()", "zero max columns", COLUMNS),
    ("qel.min(x, 0).numpy()", "x.numpy()", "zero min columns f16", COLUMNS),
    ("qel.min(x, 0).numpy()", "x.numpy()", "zero min columns f64", COLUMNS),
] + [
    ("qel.argmax(qel.flatten(x)).numpy()", "x.numpy()", "i16", NARROW),
] + [
    # A short reduced dim that the tiles cut (no reference: where a block is decoded once per piece, decompressing
    # these alone takes seconds), and every dim of 1024 rows of tall blocks whose tiles are folded in block order.
    (f"qel.{name}(x, 1).numpy()", None, "ones", ((400_000, 4), (4_000_000, 4))) for name in ("sum", "max")
] + [
    (f"qel.{name}(x).numpy()", "x.numpy()", "tall", ((1024, 16384), (1024, 65536))) for name in ("sum", "max")
] + [
    # Column blocks larger than the read size (from 131,072 rows of f64): regions and tiles of whole blocks, so that
    # a reduction across the columns keeps a few blocks decoded, not all.
    (f"qel.{name}(x{dims}).numpy()", "x.numpy()", "ones", ((100_000, 200), (200_000, 200)))
    for name, dims in (("max", ""), ("max", ", 1"), ("argmax", ", 1"), ("var", ""), ("var", ", 1"))
] + [
    (f"qel.{name}(x{dims}).numpy()", "x.numpy()", "big blocks", ((8192, 2048), (16384, 2048)))
    for name, dims in (("max", ""), ("max", ", 0"), ("max", ", 1"), ("var", ""), ("var", ", 1"))
] + [
    (f"qel.{name}(x, 1).numpy()", None, "in memory", ((4_000_000, 4), (8_000_000, 4))) for name in ("max", "sum", "var")
] + [
    (f"qel.{name}(x, 1).numpy()", "x.numpy()", "columns read_size 64", SMALL_READS) for name in ("max", "var")
] + [
    # Column blocks past what a read keeps decoded, reduced along the rows or over every dim, at the default read size
    # and a small one: bands as large as the read's bound, each taking a piece of every column's block, where tiles of
    # the read size would decode every block again for each of them.
    (f"{stmt}.numpy()", "x.numpy()", input_name, PAST_KEPT)
    for input_name in ("columns", "columns read_size 4096")
    for stmt in ("qel.sum(x, 1)", "qel.max(x, 1)", "qel.var(x, 1)", "qel.sum(x * 2.0, 1)", "qel.max(abs(x - 1.0), 1)",
                 "qel.sum(x * 2.0)")
] + [
    # The same blocks of 17 and 34 MiB under the bit shuffle and in f64: blocks that large are decoded in pieces and
    # kept in pages of their own.
    (f"{stmt}.numpy()", "x.numpy()", input_name, shapes)
    for input_name, shapes in (("columns bit-shuffle", PAST_KEPT), ("columns f64", ((2_250_000, 2), (4_500_000, 2))))
    for stmt in ("qel.sum(x * 2.0)", "qel.sum(x, 1)", "qel.sum(x - qel.mean(x, 0), 1)")
] + [
    # Expressions over column tables whose block row passes the least budget: the read keeps the block row decoded
    # while its pieces walk down the rows, each block decoded once per use. `x * x` reads the table through two
    # operands, each in a region of its own: its reads end where the block rows do.
    (f"{stmt}.numpy()", "x.numpy()", "guide columns", ((200_000, 200),))
    for stmt in ("qel.sum(x * 2.0, 1)", "qel.sum(x - x.mean(dim=0, keepdim=True), 1)", "qel.sum(x * 2.0)",
                 "qel.sum(x * x)", "qel.sum(x)", "qel.max(x)", "qel.mean(x, 1)")
] + [
    # Reads over a kept block row take at most a core's cache of tiles at a time: every dim and each one, the data and
    # expressions over it, at read sizes from 64 bytes to the default.
    # (The default read size's sums of the data, of `x * 2.0` and of `x * x` are the rows above.)
    (f"{stmt}.numpy()", "x.numpy()", input_name, ((200_000, 200),))
    for input_name in ("guide columns", "guide columns read_size 64", "guide columns read_size 4096")
    for stmt in ("qel.sum(x)", "qel.sum(x, 0)", "qel.var(x)", "qel.max(x, 0)", "qel.sum(x * 2.0)", "qel.sum(x * x)",
                 "qel.sum(x - x.mean(dim=0))")
    if input_name != "guide columns" or stmt not in ("qel.sum(x)", "qel.sum(x * 2.0)", "qel.sum(x * x)")
] + [
    # Each row's fold across the guide's column blocks: every block decoded once, each row's pairwise run continued
    # across the columns, a position of many rows at once; against max along the rows and over everything.
    (f"{stmt}.numpy()", "x.numpy()", "guide columns", ((200_000, 50), (200_000, 200)))
    for stmt in ("qel.sum(x, 1)", "qel.mean(x, 1)", "qel.product(x, 1)", "qel.max(x, 1)", "qel.var(x, 1)")
] + [
    # The same expressions at every read size: over the kept block row, tiles do not follow the read size.
    (f"{stmt}.numpy()", "x.numpy()", input_name, ((200_000, 200),))
    for input_name in ("guide columns read_size 64", "guide columns read_size 512", "guide columns read_size 4096",
                       "guide columns read_size 32768")
    for stmt in ("qel.sum(x * 2.0, 1)", "qel.sum(x + 1.0, 1)", "qel.sum(x - x.mean(dim=0, keepdim=True), 1)")
] + [
    # Views and a centred product across the columns at a small read size.
    (f"{stmt}.numpy()", "x.numpy()", "guide columns read_size 4096", ((100_000, 50),))
    for stmt in ("qel.sum(qel.flip(x, 0), 1)", "qel.mean(qel.flip(x, 0), 1)",
                 "qel.product(x - x.mean(dim=0, keepdim=True), 1)", "qel.sum(qel.reshape(x, (50_000, 100)), 1)")
] + [
    # Reshapes of tables in blocks of their height: a piece of every column's block in each row of the reshape, the
    # block row under and past the largest budget (80 and 305 MB).
    (f"{stmt}.numpy()", "x.numpy()", "height columns read_size 4096", ((100_000, 100),))
    for stmt in ("qel.sum(qel.reshape(x, (50_000, 200)), 0)", "qel.max(qel.reshape(x, (50_000, 200)), 1)")
] + [
    (f"{stmt}.numpy()", "x.numpy()", "height columns", ((200_000, 200),))
    for stmt in ("qel.sum(qel.reshape(x, (100_000, 400)), 0)", "qel.max(qel.reshape(x, (100_000, 400)), 0)")
] + [
    # Blocks of the table's height across the columns, under and past the largest budget.
    (f"{stmt}.numpy()", "x.numpy()", "height columns", ((200_000, 200), (400_000, 200)))
    for stmt in ("qel.sum(x, 1)", "qel.mean(x, 1)")
] + [
    (f"{stmt}.numpy()", "x.numpy()", "tall f64 read_size 4096", ((2_300_000, 2),))
    for stmt in ("qel.max(x * 2.0 + 1.0)", "qel.sum(x > 1.0)", "qel.var(x.cast(np.float32))", "qel.max(x)")
] + [
    # Column blocks of 30.5 MiB, a block row of 976 MiB: past the largest budget, bands of rows.
    ("qel.sum(x).numpy()", None, "tall f64 read_size 4096", ((4_000_000, 32),)),
    ("qel.sum(x * 2.0).numpy()", None, "tall f64 read_size 4096", ((4_000_000, 32),)),
] + [
    # Blocks of the table's height, a block row under and past the largest budget (229 and 305 MiB).
    (f"{stmt}.numpy()", "x.numpy()", "height columns", ((150_000, 200), (200_000, 200)))
    for stmt in ("qel.sum(x * 2.0, 1)", "(x - x.mean(dim=0)).sum(dim=1)", "qel.sum(x + x)")
] + [
    # A read size past the budget: pieces of at most 32 MiB, within the budget beside the blocks kept (244 MiB, and
    # bands of 256 MiB of a 976 MiB block row).
    (f"{stmt}.numpy()", None, "height columns read_size 1 GiB", ((200_000, 160), (4_000_000, 32)))
    for stmt in ("qel.sum(x)", "qel.sum(x * 2.0)")
] + [
    # A statistic held as a NumPy vector, one block across the columns, against the same compacted from the reduction:
    # the vector repeats down the rows and must not widen the column store's reads.
    (f"{stmt}.numpy()", None, "guide columns and a statistic", ((4_000_000, 16),))
    for stmt in ("(x - m).argmax(dim=1)", "(x - s).argmax(dim=1)", "(x - m).sum(dim=0)", "(x - s).sum(dim=0)")
] + [
    # Views of a compact row broadcast down the rows, read in pieces of 16 bytes: each of its 10 blocks decoded once.
    (stmt, None, "broadcast row read_size 16", ((400, 500),))
    for stmt in ("qel.flip(x).numpy()", "qel.permute_dims(x, (1, 0)).numpy()", "(x + 1.0).numpy()", "qel.any(x > 0.5).numpy()")
] + [
    # Across the columns of a transpose of blocks of the table's height (a block row of 122 MiB): its blocks kept as
    # the table's own are, each decoded once, against the same sums read directly.
    (f"{stmt}.numpy()", None, "height columns", ((4_000_000, 4),))
    for stmt in ("qel.sum(x, 1)", "qel.sum(qel.permute_dims(x, (1, 0)), 0)")
] + [
    # A statistic over a slice of the rows of a column store whose block row (36.6 MB) passes the least budget.
    (f"{stmt}.numpy()", None, "columns read_size 4096", ((2_400_000, 4),))
    for stmt in ("qel.sum(x - qel.mean(x, 0), 1)", "qel.sum(qel.slice(x, (slice(1000, -1000), slice(None))) - "
                 "qel.mean(qel.slice(x, (slice(1000, -1000), slice(None))), 0), 1)")
] + [
    # A flattened read-out of a slice less its statistic, whose rows in pieces ask the statistic for parts of it.
    (f"{stmt}.numpy()", None, "guide columns read_size 4096", ((100_000, 50),))
    for stmt in ("qel.flatten(x - qel.mean(x, 0))", "qel.flatten(qel.slice(x, (slice(10, -10), slice(None))) - "
                 "qel.mean(qel.slice(x, (slice(10, -10), slice(None))), 0))")
] + [
    # A 1,000-row window of a table joined end to front, against the same window through a roll.
    (f"{stmt}.numpy()", None, input_name, ((100_000, 16),))
    for input_name in ("guide columns read_size 4096", "guide columns read_size 256")
    for stmt in ("qel.slice(qel.concatenate([qel.slice(x, (slice(50000, None), slice(None))), "
                 "qel.slice(x, (slice(None, 50000), slice(None)))]), (slice(20000, 21000), slice(None)))",
                 "qel.slice(qel.roll(x, -50000, 0), (slice(20000, 21000), slice(None)))")
]


# Band reductions stopped by Ctrl-C, each in a fresh process: a block row past the largest budget (305 MiB) read in
# bands of up to 256 MiB, each band's column blocks gathered into its rows and folded; the wait from the signal to the
# KeyboardInterrupt is that of other reads (the check is asked every 50 ms of work, between pieces of about a MiB).
INTERRUPTED_ROWS = [
    (f"{stmt}.numpy()", "height columns", ((200_000, 200),))
    for stmt in ("qel.sum(x)", "qel.sum(x, 1)", "qel.sum(x, 0)", "qel.sum(x * 2.0)", "qel.mean(x * 2.0, 1)")
]

# Rows for the read paths' worst cases, each a group of its own run in fresh processes against NumPy on the same values
# (`y`, kept beside the compact array): the time, the peak memory of one call and the blocks it decoded.
def one_block_setup(dtype, filters):
    # A random walk along the rows, the whole array one block.
    return ('y = np.cumsum(np.random.default_rng(0).standard_normal({shape}, np.' + dtype + '), axis=1, dtype=np.'
            + dtype + ')\n'
            'x = qel.compact(y, params={{"block_shape": list({shape}), "filters": ' + repr(filters) + '}})')


def table_setup(blocks, dtype="float64", params=""):
    return ('y = np.random.default_rng(0).standard_normal({shape}, np.' + dtype + ')\n'
            'x = qel.compact(y, params={{"block_shape": ' + blocks + params + '}})')


FILTERS = (("no filter", []), ("byte-shuffle", ["byte-shuffle"]), ("bit-shuffle", ["bit-shuffle"]))
READ_SIZES = (("read_size 64", ', "read_size": 64'), ("read_size 4096", ', "read_size": 4096'),
              ("default read_size", ""))
# (input name: setup, description), the setup formatted with the shape and its rows.
READ_PATH_INPUTS = {
    **{f"one block {dtype} {name}": (one_block_setup(dtype, filters),
                                     f"{dtype.replace('loat', '')} walk, one block, {name}")
       for dtype in ("float64", "float32") for name, filters in FILTERS},
    "column table": (table_setup("[{rows}, 1]"), "f64, one-column blocks"),
    "small blocks": (table_setup("[64, 64]", "float32"), "f32, 64 x 64 blocks"),
    **{f"column table {name}": (table_setup("[{rows}, 1]", params=params), f"f64, one-column blocks, {name}")
       for name, params in READ_SIZES},
    **{f"small blocks {name}": (table_setup("[64, 64]", "float32", params), f"f32, 64 x 64 blocks, {name}")
       for name, params in READ_SIZES},
    "height columns": (table_setup('[{rows}, 1], "block_shape_fixed_dims": [False, True], "block_size": {rows} * 8'),
                       "f64, a whole column a block"),
    **{f"guide columns {name}": (
        table_setup('[65536, 1], "block_shape_fixed_dims": [False, True], "block_size": 65536 * 8', params=params),
        f"f64, 65,536-row column blocks, {name}") for name, params in READ_SIZES},
    "row statistic": (table_setup("[500_000, 4]") + "\n"
                      "s = qel.broadcast(qel.insert_dim(qel.mean(x, 1), 1), x.shape)\n"
                      "t = y.mean(1, keepdims=True)", "f64 in 500,000-row blocks, its row means broadcast"),
}
# Blocks of 15, 32 and 64 MiB: under and past the size from which a block under one shuffle filter is decoded in pieces.
ONE_BLOCK = {"float64": ((1920, 1024), (4096, 1024), (8192, 1024)),
             "float32": ((3840, 1024), (8192, 1024), (16384, 1024))}
# Column blocks of 15.3 and 30.5 MiB.
COLUMN_TABLE = ((2_000_000, 8), (4_000_000, 8))
READ_PATH_GROUPS = {
    # One large block read whole and summed under each filter choice.
    "decode": [
        (stmt, reference, f"one block {dtype} {name}", ONE_BLOCK[dtype])
        for dtype in ("float64", "float32") for name, _ in FILTERS
        for stmt, reference in (("x.numpy()", "y.copy()"), ("qel.sum(x).numpy()", "np.sum(y)"))
    ],
    # Tall one-column blocks, whose whole blocks tile a column or the array, and small square blocks.
    "narrow": [
        (stmt, reference, "column table", COLUMN_TABLE)
        for stmt, reference in (("x[:, 3]", "y[:, 3].copy()"), ("x.numpy()", "y.copy()"),
                                ("qel.sum(x, 0).numpy()", "np.sum(y, 0)"), ("qel.sum(x, 1).numpy()", "np.sum(y, 1)"))
    ] + [
        (stmt, reference, "small blocks", ((2048, 2048), (4096, 2048)))
        for stmt, reference in (("x.numpy()", "y.copy()"), ("qel.sum(x).numpy()", "np.sum(y)"))
    ],
    # Reads from 64 bytes to the default size, read whole and reduced.
    "readsize": [
        (stmt, reference, f"{table} {name}", shapes)
        for table, shapes in (("column table", ((1_000_000, 8),)), ("small blocks", ((2048, 2048),)))
        for name, _ in READ_SIZES
        for stmt, reference in (("x.numpy()", "y.copy()"), ("qel.sum(x).numpy()", "np.sum(y)"),
                                ("qel.sum(x, 0).numpy()", "np.sum(y, 0)"))
    ],
    # Reductions along the rows of a table stored a whole column a block, its views and expressions: the columns
    # arrive lane by lane, so that every row is one band and each block is decoded once per use.
    "lanes": [
        (stmt, reference, "height columns", ((500_000, 200), (1_000_000, 200), (2_000_000, 200)))
        for stmt, reference in (("qel.max(x).numpy()", "np.max(y)"), ("qel.sum(x, 1).numpy()", "np.sum(y, 1)"),
                                ("qel.sum(x * 2.0, 1).numpy()", "np.sum(y * 2.0, 1)"),
                                ("qel.mean(x, 1).numpy()", "np.mean(y, 1)"),
                                ("qel.product(x, 1).numpy()", "np.prod(y, 1)"),
                                ("(x - x.mean(dim=0)).sum(dim=1).numpy()", "(y - y.mean(0)).sum(1)"),
                                ("qel.sum(qel.slice(x, (slice(1, None), slice(None))), 1).numpy()", "np.sum(y[1:], 1)"),
                                ("qel.sum(qel.permute_dims(x, (1, 0)) * 2.0, 0).numpy()", "np.sum(y.T * 2.0, 0)"),
                                ("qel.sum(qel.roll(x, 3, 0), 1).numpy()", "np.sum(np.roll(y, 3, 0), 1)"),
                                ("qel.sum(qel.flip(x, 0) * 2.0, 1).numpy()", "np.sum(y[::-1] * 2.0, 1)"),
                                ("qel.var(x, 1).numpy()", "np.var(y, 1)"),
                                ("qel.var(x * 2.0, 1).numpy()", "np.var(y * 2.0, 1)"),
                                ("qel.var(x, 0).numpy()", "np.var(y, 0)"),
                                ("qel.var(x * 2.0, 0).numpy()", "np.var(y * 2.0, 0)"))
    ] + [
        # Along the columns of columns of a few MB: the variance steps each column's elements in order, several columns
        # side by side.
        (stmt, reference, "height columns", ((150_000, 120),))
        for stmt, reference in (("qel.max(x).numpy()", "np.max(y)"), ("qel.var(x, 0).numpy()", "np.var(y, 0)"),
                                ("qel.var(x * 2.0, 0).numpy()", "np.var(y * 2.0, 0)"),
                                ("qel.std(qel.flip(x, 0), 0).numpy()", "np.std(y[::-1], 0)"))
    ],
    # Kernels and views in the guide's column blocks at small read sizes: a reduction's tiles follow the stored blocks,
    # not the read size; a flip or a roll decodes each block row once per use, beside the table too.
    "tiles": [
        (stmt, reference, f"guide columns {name}", ((150_000, 120),))
        for name, _ in READ_SIZES
        for stmt, reference in (("qel.max(x - x.mean(dim=0, keepdim=True), 1).numpy()", "np.max(y - y.mean(0), 1)"),
                                ("qel.argmax(x - x.mean(dim=0, keepdim=True), 1).numpy()",
                                 "np.argmax(y - y.mean(0), 1)"),
                                ("qel.any(x - x.mean(dim=0, keepdim=True) > 3.0, 1).numpy()",
                                 "np.any(y - y.mean(0) > 3.0, 1)"),
                                ("qel.var(qel.reshape(x, (75_000, 240))).numpy()", "np.var(y)"),
                                ("qel.var(qel.reshape(x, (75_000, 240)), 0).numpy()", "np.var(y.reshape(75_000, 240), 0)"),
                                ("qel.sum(qel.flip(x, 0), 1).numpy()", "np.sum(y[::-1], 1)"),
                                ("qel.max(qel.flip(x, 0)).numpy()", "np.max(y)"),
                                ("qel.sum(qel.roll(x, 1000, 0), 1).numpy()", "np.sum(np.roll(y, 1000, 0), 1)"),
                                ("(qel.flip(x, 0) * 2.0).numpy()", "y[::-1] * 2.0"),
                                ("qel.max(qel.roll(x, 1000, 0)).numpy()", "np.max(y)"),
                                ("qel.sum(qel.flip(x, 0) * x).numpy()", "np.sum(y[::-1] * y)"),
                                ("qel.sum(qel.roll(x, 1000, 0) * x, 1).numpy()", "np.sum(np.roll(y, 1000, 0) * y, 1)"))
    ],
    # A statistic along the rows broadcast back over them: it is read over the rows each piece asks for, not over its
    # reader's whole box; one along the columns is read once for all pieces.
    "statistic": [
        (stmt, reference, "row statistic", ((4_000_000, 4),))
        for stmt, reference in (("qel.sum(x - s, 0).numpy()", "np.sum(y - t, 0)"),
                                ("qel.sum((x - s) * (x - s), 1).numpy()", "np.sum((y - t) * (y - t), 1)"),
                                ("(x - s).numpy()", "y - t"),
                                ("(x - qel.mean(x, 0)).numpy()", "y - y.mean(0)"))
    ],
    # Views of the column table read out and reduced: each declares the box it reads on its input.
    "views": [
        (stmt, reference, "column table", COLUMN_TABLE)
        for stmt, reference in (("qel.roll(x, 1000, 0)[:, 3]", "np.roll(y[:, 3], 1000)"),
                                ("qel.sum(qel.permute_dims(x, (1, 0)), 0).numpy()", "np.sum(y.T, 0)"),
                                ("qel.sum(qel.flip(x, 0), 0).numpy()", "np.sum(y[::-1], 0)"),
                                ("qel.slice(x, (slice(1000, -1000), slice(2, 5))).numpy()",
                                 "y[1000:-1000, 2:5].copy()"),
                                ("qel.sum(qel.concatenate([x, x]), 0).numpy()", "np.sum(np.concatenate([y, y]), 0)"))
    ],
}

# (case, largest ratio qel / NumPy): the reductions along the first dimension of a C-ordered array.
TARGETS = [
    ("sum f64 4096x4096 dim 0", 1.0),
    ("mean f64 4096x4096 dim 0", 1.0),
    ("product f64 4096x4096 dim 0", 1.0),
    ("max f32 4096x4096 dim 0", 1.0),
    ("all bool 4096x4096 dim 0", 1.0),
]


def main():
    import sys
    # Arguments: run only the cases whose names hold one of them (and the memory rows only if one is "memory", the
    # Ctrl-C rows only if one is "interrupt", and each group of READ_PATH_GROUPS only if one is its name).
    only = sys.argv[1:]
    case_names = [o for o in only if o not in READ_PATH_GROUPS]
    inputs = {}
    ratios = {}
    print(f"{'case':<44} {'qel':>11} {'NumPy':>11}  ratio")
    for name, make, qel_call, numpy_call in CASES:
        if only and not any(o in name for o in case_names):
            continue
        if make not in inputs:
            inputs[make] = make()
        x = inputs[make]
        times = best_interleaved([lambda: qel_call(x), lambda: numpy_call(x)], number=3)
        ratios[name] = times[0] / times[1]
        print(f"{name:<44} {times[0] * 1e3:8.3f} ms {times[1] * 1e3:8.3f} ms  {ratios[name]:5.2f}", flush=True)
    print()
    if not only or "memory" in only:
        fresh_process_rows(FRESH_ROWS, FRESH_INPUTS)
        print()
    if not only or "interrupt" in only:
        interrupted_rows(INTERRUPTED_ROWS, FRESH_INPUTS)
        print()
    for group, rows in READ_PATH_GROUPS.items():
        if not only or group in only:
            fresh_process_rows(rows, READ_PATH_INPUTS)
            print()
    print(f"{'target':<32} {'ratio':>6} {'bound':>6}")
    for name, bound in TARGETS:
        if name not in ratios:
            continue
        verdict = "met" if ratios[name] <= bound else "over"
        print(f"{name:<32} {ratios[name]:6.2f} {bound:6.2f}  {verdict}")


if __name__ == "__main__":
    main()
