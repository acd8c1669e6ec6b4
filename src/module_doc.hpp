// The module guide: the text of `qel.__doc__`.
#pragma once

namespace qelpy {

// Holds the guide as one raw string literal, which module.cpp places in the doc slot of its module
// definition. Quotes, backslashes and line breaks reach Python exactly as typed, including the
// line break right after the opening delimiter, so the text starts with an empty line. The literal
// ends at the first closing parenthesis followed by DOC and a double quote, so the text must not
// contain that sequence. The Python examples build on one another from top to bottom: the NaN
// example, for instance, reuses close, rng and columns from the first table example, so renaming
// or moving one can break those below.
inline constexpr const char* MODULE_DOC = R"DOC(
Multi-dimensional array library with block-compressed storage and lazy-evaluated operations.

The package provides Python bindings for the core `qel` library.
`qel` is a multi-dimensional array library that stores data in **block-compressed format**
and evaluates operations **lazily**. It is designed around two ideas:

**Block-based compression.** An array is split into a grid of fixed-size nd-blocks, and every
block is compressed independently (its filters, a byte shuffle by default, then Zstandard). Reading
a region decompresses only the blocks that overlap the request, so a small window of a large array
costs about as much as the few blocks it touches, however large the array is.

**Lazy operation chains.** Every operation returns a new array view that records the transformation
instead of performing it. Nothing is computed until data is requested; then the whole chain runs in
a single decompression pass, block by block, without materializing the intermediate arrays.

The library is NumPy-compatible: arrays expose a NumPy `dtype`, accept NumPy index syntax,
mix freely with NumPy arrays and Python scalars in operations, and materialize to NumPy arrays on demand.

An `Array` is not a NumPy array, though. Indexing takes integers, slices of step 1 and `...` only: no
`None`, no index arrays, no boolean masks, no strides. NumPy's ufuncs refuse an `Array` (`np.exp(a)`);
NumPy's reductions call the `Array` method of their name with NumPy's `axis`, which it does not take
(`np.sum(a, axis=0)` fails with "Array.sum() got an unexpected keyword argument 'axis'"); other NumPy
functions decode the whole array first, or fail on its indexing (`np.flip(a)`). Use the `Array`'s own
methods and qel's functions (`a.sum(dim=0)`, `qel.flip(a)`), or convert once with `np.asarray(a)`,
which decodes everything. An `Array` has `len()` but cannot be iterated: `for row in a` raises
`TypeError`; read rows by index.

# Quick start

```python
import pathlib
import numpy as np
import qel

x = np.random.default_rng(0).random((1000, 1000), dtype=np.float32)
a = qel.compact(x)                     # compress into blocks

row = a[10]                            # decodes only the blocks of row 10
window = a[100:200, 300:400]           # a NumPy array of shape (100, 100)

normalized = (a - a.mean(dim=0)) / a.std(dim=0)   # lazy: nothing computed yet
result = normalized.numpy()                      # computed now, in one pass

pathlib.Path("normalized.qel").unlink(missing_ok=True)   # a file is never replaced
normalized.write_to("normalized.qel")            # streamed block by block
b = qel.read_array("normalized.qel", mmap=True)
```

Within one read, each reduction in an expression is computed once for every box the read asks of
it, however many regions use it: the column statistics `a.mean(dim=0)` and `a.std(dim=0)` above
each take one pass over `a`, and are kept until the read ends (up to 64 MiB; past that they are
computed again).

Nothing is kept from one read to the next. Every read of `normalized` passes over all of `a` again
for its statistics, however few rows it asks for: reading it in 16 row slices, one after another
or from 16 threads, computes the statistics 16 times. For repeated, sliced or parallel reads,
compact the statistics once and build the expression on them; each read then decodes only the
blocks of the rows it asks for.

Take the mean of a long f16 or f32 table in f64, and round it once, as below. Along dim 0 each
column's mean adds its rows one after another in the array's dtype (f16 in f32, rounded once to
f16), as NumPy's does (see [`qel.sum()`][qel.sum]). Over the quick start's 1000 rows that stays
within 1e-6 of the exact mean, but the rounding grows with the rows:
`qel.compact(np.ones((1 << 25, 2), np.float32)).mean(dim=0)` is `[0.5, 0.5]`, and in f64
`[1.0, 1.0]`. `std` already works in f64.

```python
m = qel.compact(a.cast(np.float64).mean(dim=0).cast(a.dtype))      # one pass over `a` each,
s = qel.compact(a.std(dim=0))                                       # kept as small compact arrays
normalized = (a - m) / s
head, tail = normalized[:10], normalized[10:]   # two reads; neither computes a statistic
```

# When should I use this library?

Qel's two main features - block-compressed ndarrays and lazy operation chains -
pay off in a few typical situations:

- **Random access to a compressed array.** Data that compresses well can stay compressed in memory
  or on disk, and a read decodes only the blocks it needs instead of the whole array.
- **Computation on arrays that don't fit in memory.** A chain of operations is evaluated region by
  region, so the working memory stays bounded by a few blocks, not by the size of the array: beside
  its result, a read holds its regions, at most 64 MiB of results that its nodes ask for again (a
  statistic an expression broadcasts), and the decoded blocks that its later regions come back to:
  at most one block row of the stored table (every block over the same rows), and at least 32 MiB
  and at most 256 MiB of them, or one larger block; past that it decodes them again. A reduction
  reads its input in pieces of at most 16 read sizes or 32 MiB, whichever is larger, never more
  than that budget, and never more than 256 MiB and 32 MiB together with the blocks it keeps; beside
  them, it holds a copy of one piece, of at most 32 MiB whatever the read size, and a cursor for each
  output whose elements the pieces cut. Where its pieces would come back to a block row past 256 MiB (a sum over every dim,
  or any reduction along the rows, of a wide table stored column by column), the reduction reads
  band after band of rows across the columns, each over 256 MiB of the stored table, and decodes
  such blocks once per band: a stored table's band is one piece, beside 32 MiB of decoded blocks;
  an expression over it keeps only the part of each block under the band, while its pieces, of at
  most 32 MiB, walk down the band.
- **Long and/or complex pipelines of operations.** Element-wise arithmetic, reductions and shape
  changes are fused into one pass over the data, with no temporary array per step.

For small arrays that are computed once and fit comfortably in memory, plain NumPy is simpler and
usually faster.

# Array

The central type. Wraps compressed array data together with any pending lazy operations.

Arrays are created with:

| Function | Description |
|---|---|
| `qel.compact(...)` | Compress any array-like (NumPy array, list, scalar) into a new qel array. This is the primary constructor. |
| `qel.asarray(...)` | Wrap any array-like as a zero-copy qel view without compressing. Useful for mixing plain NumPy data with qel arrays in operations. |
| `qel.read_array(...)` | Load a `.qel` file from disk. |

An array is immutable: every operation makes a new one. It has up to 8 dimensions and one of 14
element types (`bool`, signed and unsigned integers of 8 to 64 bits, `float16`, `float32`,
`float64`, `complex64`, `complex128`), or a structured dtype built from them. Its `shape`, `ndim`,
`size` and `dtype` properties read like NumPy's and never decode any data.

Data is read by indexing, which returns a NumPy array: an integer index drops its dim, a slice
keeps it, and `...` fills the remaining dims. Note: slices must have step 1; bounds are checked strictly.

```python
a[3]            # the row 3, one dim fewer
a[3, 4]         # a single element, as a 0-dimensional NumPy array
a[2:5]          # rows 2, 3 and 4, all columns
a[..., 7]       # column 7 of every row
a[...]          # the whole array
```

`a.numpy()` decodes the whole array (or `a.numpy(index)` a part of it) into a new NumPy array, and
`a.numpy(index, out=buffer)` decodes into an existing NumPy array of the right shape and dtype.
`a.item()` gives the single element of a 0-dimensional array as a Python scalar, and `a.plain()`
decodes into an uncompressed qel array. Decoding and compression release the interpreter lock, so
several threads can read arrays at the same time.

## Block shape

The block shape decides the cost of a read and the compression ratio: small blocks make small
random reads cheap, large blocks compress better and suit whole-array passes.
When no block shape is specified, qel picks one automatically according to the CPU cache sizes.
It can also be given explicitly:

```python
a = qel.compact(x, params={"block_shape": [64, 64]})
```

The same `params` dictionary also sets the block size in bytes (`block_size`), the size of the
regions read at once (`read_size`), the compression level (`compression_level`, 3 by default) and the
filters applied before compression (`filters`, a list of "byte-shuffle" and "bit-shuffle").

The filters are `["byte-shuffle"]` by default: each block's bytes are regrouped by their place in the
element (every element's first byte, then every second byte, ...) before Zstandard compresses them,
which suits integers and full-precision floats, whose high bytes change little from one element to the
next; `["bit-shuffle"]` regroups the bits the same way. `filters: []` applies none, and can compress
floats recorded to a few decimal places (measurements, rates, prices) better: the low bytes of such a
value repeat those of earlier values with the same last digits, runs that Zstandard finds whole and
the shuffle cuts apart. On measured f64 series (macroeconomic figures, fertility rates) no filter gave
archives 1.5 to 2 times smaller than the byte shuffle (9,752 against 14,776 bytes, 31,891 against
65,166), where hourly weather readings kept to one decimal mostly came out smaller with a shuffle.
Which wins depends on the data ("Tables" says what decides): write a sample each way into an
`io.BytesIO` and compare the lengths.

Shape-changing operations keep reading the blocks of their source; to store the result with blocks
of its own shape, re-encode it with `qel.compact(arr, params=...)`.

# Operations

Every operation returns a new `Array` view; the work runs only when output is asked for
(`.numpy()`, `[...]`, `.write_to()`, `qel.compact()`):

```python
total = a.cast("float64").exp().sum(dim=0)   # nothing decoded yet
values = total.numpy()                        # decoded and computed now
```

Operations are available as module functions (`qel.add(a, b)`) and, most of them, as methods and
operators of `Array` (`a.add(b)`, `a + b`); where both forms exist they behave identically, failures
included. Four methods are named otherwise than their functions: `a.abs()` for `qel.absolute`,
`a.pow()` for `qel.power`, `a.prod()` for `qel.product` and `a.write_to()` for `qel.write_array`.
These functions have no method: `asarray` and `read_array`; the comparisons `equal`, `not_equal`,
`less`, `less_equal`, `greater`, `greater_equal` and `isclose`; `maximum`, `minimum` and `where`;
`floor_divide`; the bitwise functions `bitwise_and`, `bitwise_or`, `bitwise_xor`, `bitwise_not`,
`bitwise_left_shift`, `bitwise_right_shift`, `bitwise_rotate_left`, `bitwise_rotate_right`,
`count_ones`, `count_zeros`, `leading_zeros`, `trailing_zeros`, `reverse_bits` and `swap_bytes`;
the logical functions `logical_and`, `logical_or`, `logical_xor` and `logical_not`; `concatenate`,
`stack`, `dtype_sub_field`, `real` and `imag`. Of these, the first six comparisons, `floor_divide`
and the first six bitwise functions are also operators (`a < b`, `a // b`, `a & b`, `~a`, `a << b`),
and `real` and `imag` properties (`a.real`). `help(qel.Array)` lists every method.

The families are element-wise arithmetic, mathematical functions, comparisons, bitwise and logical
operations, casts, selection with `qel.where`, reductions over one or more dims (`sum`, `mean`,
`std`, `argmax`, ... with `keepdim`), and shape operations (`reshape`, `permute_dims`, `slice`,
`stack`, `concatenate`, ...).

Operands are broadcast against each other by NumPy's rules; NumPy arrays and NumPy scalars keep their
dtype, and Python scalars follow the rule below. Since nothing is computed in advance, a fault inside a computation (an
integer division by zero) is reported when the result is read, not when the operation is called. It
raises `qel.PanicException`, which derives from `BaseException`: `except Exception` does not catch
it, `except qel.PanicException` does.

A NaN keeps its bits wherever it is only copied: reading out, indexing, `plain()`, `compact()`, casting
to its own dtype, `where`, shape operations and archives keep its sign and payload, a signalling NaN
included. In float arithmetic (`add`, `subtract`, `multiply`, `divide`) one NaN operand gives that NaN
made quiet, and a subtraction or division of two NaNs gives the first one's. Where two NaNs meet in an
addition, a multiplication, a complex division or a reduction's fold (`sum`, `mean`, `product`, `var`,
`std`), the result is a NaN whose sign and payload may be either one's: vector loops and one-element
loops may take different ones, so they may differ between reads of the same element (the whole array,
one element, a strided `out`).

## Python scalars

A Python `int`, `float` or `complex` has no dtype of its own. Beside an array, an operation takes
the first type of its list (for arithmetic: u8, i8, u16, i16, u32, i32, u64, i64, f16, f32, f64,
complex64, complex128) that holds the array's dtype and admits the scalar, where:

- A Python `int` is never admitted by an unsigned type. With a signed, float or complex array it
  takes the array's dtype, and wraps into a signed one (`i8 + 1000` adds -24; NumPy refuses the
  value). With an unsigned array it takes the next wider signed type, and f64 beside u64: `u8 + 1`
  is i16, so `u8 - 1` gives -1 where NumPy gives 255, and `u64 + 1` is f64, so `2**60 + 1` loses
  its last bits; the u64 indices of `argmax` plus 1 are f64 too. A bool array with an `int` gives
  i8. Only an `int` from 2**63 to 2**64 - 1 enters an unsigned type (`u8 + 2**63` is u8).
  Comparisons, `maximum` and `minimum` wrap no `int`: one past the range of the type they compute
  in is taken by value, so `i8 < 1000` is all True and `i8 == 1000` all False, as in NumPy;
  `maximum(i8, -1000)` is the array, and `maximum(i8, 1000)` raises `OverflowError` as NumPy does.
  An `int` that 64 bits do not hold (below -2**63, or 2**64 and above) is refused by every operation,
  these included: `i8 < 2**64` and `i8 == -2**63 - 1` raise `OverflowError` when they are called, where
  NumPy compares them by value.
- A Python `float` is never admitted by an integer or bool type. With an integer or bool array it
  takes the narrowest float type that holds the array's dtype, where NumPy gives f64: `i8 + 1.5`
  is f16, `u16 + 1.5` f32, `i32 + 1.5` f64. With a float or complex array it takes the array's
  dtype, as in NumPy: `f32 + 1.5` is f32.

To get NumPy 2's result where it differs, give the scalar a NumPy type: `u8 - np.uint8(1)` is u8
(255 for 0), `u64 + np.uint64(1)` is u64, `i8 + np.float64(1.5)` is f64.

`qel.where` adapts no Python scalar: an `int` is i64 and a `float` f64, and `x` and `y` must have
one dtype. So `qel.where(a > 3, a, 0)` on an f32 array `a` is refused, and
`qel.where(a > 3, a, np.float32(0))` is not.

# Persistence

Arrays are stored in files with the extension `.qel`: the metadata in a Protocol Buffers header,
followed by the compressed blocks. Writing to a path never replaces an existing file (it raises
`FileExistsError`): remove the old file first, or add the array after it with `append=True`.

```python
pathlib.Path("data.qel").unlink(missing_ok=True)
qel.write_array(a, "data.qel")
b = qel.read_array("data.qel")                # reads the file's blocks into memory
c = qel.read_array("data.qel", mmap=True)     # maps the file, decoding blocks on demand
```

`write_array` accepts a path or a writable binary file-like object; `read_array` accepts a path or
a seekable binary file-like object. Several arrays can follow one another in one file (`append=True`),
and `read_array` reads the one that starts at a given `offset` (the file's size before it was appended);
a file-like object read once per archive gives them in order, as each read leaves it at its archive's
end. A lazy array is written block by block without being materialized as a whole.

# Tables

A table of series stored column by column is a 2-d array per dtype, one column per series. Its
default blocks are bands of whole rows, so reading one column decodes all the others too. Column
blocks, one column wide and many rows long, keep each series apart: a column, or a statistic per
column, decodes only its own blocks, and a series' alike neighbouring values compress better; a read
of a few whole rows then decodes one block per column. On one 1 GiB f64 table of real series
(8,388,608 rows x 16), blocks of 65536 rows x 1 column against the default blocks gave an archive of
40 MiB against 722 MiB, a write 3.5 times faster, a column read 80 times faster (0.03 s against
2.5 s) and the column statistics 3.7 times faster: one table's figures, whose gains in size and
writing time depend on how alike a series' neighbouring values are.

A block may not be longer than its dim, so `"block_shape": [65536, 1]` is refused for a shorter table.
`block_shape_fixed_dims` keeps the extents marked True and chooses the others from the array and
`block_size` (bytes): `columns` below gives f64 blocks one column wide, holding the whole column up to
65536 rows (a table's last, short part), else at most 65536 rows, with the column padded by at most
an eighth (65536 rows for a multiple of 65536, 40,960 for 200,000 rows).

What decides the filters of a series is how many distinct values it has, and how smoothly it moves.
A float kept to a few decimals has low bytes that repeat those of earlier values with the same last
digits: where its values come back (few distinct values, or two decimals, as in prices), no filter is
smallest, since Zstandard finds the repeats whole and a shuffle cuts them apart; where it moves
through many values, a shuffle is. A shuffle gathers the bits or bytes that change little from row to
row: whole numbers (counts such as volumes, dates as days, readings kept to units) and full-precision
values take one, "bit-shuffle" where the series moves by small steps (dates rise by one a row), the
default "byte-shuffle" where it jumps (irradiance, zero all night), and the two are often within a
few percent. Series of one kind may go either way (temperatures kept to one decimal), so choose on a
sample, as below. On one table of real closing prices kept to two decimals, no filter gave an archive
40% smaller than the byte shuffle: one table's figure. A `datetime64` column is refused ("Unsupported
dtype"): store it as int64.

`write_array` applies `params` only to an array it compresses: a compact array's blocks are copied
as they are, whatever `params` says (a compact 200,000-row table written with every setting given
came out at 18 MB, and at 1.19 MB written from NumPy). To change a compact array's blocks or
filters, compact it again with the new `params`, or write the NumPy array.

A `params` dict kept in a variable, as `columns` below, is typed `_Params` for a type checker
(`mypy`): a name of the module's type stub only, imported under `typing.TYPE_CHECKING` and given as
a string. The checker then takes the dict, and those built from it (`{**columns, "filters": []}`),
as `params`, and finds a misspelt key or a value of the wrong type.

```python
import typing

if typing.TYPE_CHECKING:
    from qel import _Params                # the stub's type of `params`, for type checkers only

rng = np.random.default_rng(2)
days = np.datetime64("2000-01-03") + np.arange(200_000)
close = np.round(100 * np.exp(np.cumsum(rng.normal(0, 0.01, (len(days), 8)), axis=0)), 2)
volume = rng.poisson(5000, (len(days), 8)).astype(np.int64)
columns: "_Params" = {"block_shape": [65536, 1], "block_shape_fixed_dims": [False, True], "block_size": 65536 * 8}
prices = qel.compact(close, params={**columns, "filters": []})
volumes = qel.compact(volume, params={**columns, "filters": ["bit-shuffle"]})
dates = qel.compact(days.astype(np.int64), params={"filters": ["bit-shuffle"]})   # days since 1970
assert (dates.numpy().astype("datetime64[D]") == days).all()
```

To choose a series' filters, write a sample of it with each of the three settings into an
`io.BytesIO` and keep the smallest. A block's rows of one series (65536 for `columns`), as a table of
one column, are compressed as the table's block of them would be. Series that choose alike can share
a 2-d array, compacted with `{**columns, "filters": filters}` (`write_table` below keeps such groups).

```python
import io

def smallest_filters(sample, params):
    """Of no filter, "byte-shuffle" and "bit-shuffle", the filters that write `sample` the smallest."""
    def size(filters):
        buffer = io.BytesIO()
        qel.write_array(sample, buffer, params={**params, "filters": filters})
        return len(buffer.getvalue())
    return min([[], ["byte-shuffle"], ["bit-shuffle"]], key=size)

chosen = [smallest_filters(close[:65536, [i]], columns) for i in range(close.shape[1])]
```

A table larger than memory is built in pieces of rows, each written as its own archive after the last
one in a single file (`append=True`): the file's size before a write is that archive's `offset`, and
what the write added its `len`. Series whose filters differ (chosen as above) go to separate arrays:
each piece is written as one archive per group of columns that share their filters, and the layout
that `write_table` gives keeps, for each group, its columns, its filters and each of its archives'
offset, length and rows: all that reading the table back needs, whole or a window of rows at a time
(`rows_by_piece`).

```python
import json
import os

def append_archive(array, path, params):
    """Writes `array` as one archive at the end of the file at `path`; gives its offset and length there."""
    offset = os.path.getsize(path) if os.path.exists(path) else 0
    qel.write_array(array, path, append=True, params=params)
    return offset, os.path.getsize(path) - offset

def write_table(path, pieces, groups, params):
    """Appends each piece of rows (a NumPy table) to `path`, one archive for each group of columns (`groups`
    maps filters to the columns that share them), and gives the layout: each group's columns, filters and
    archives, each with its offset, length and rows."""
    layout = [{"columns": list(series), "filters": list(filters), "archives": []}
              for filters, series in groups.items()]
    for piece in pieces:
        for group in layout:
            params_of_group = {**params, "filters": group["filters"]}
            offset, length = append_archive(piece[:, group["columns"]], path, params_of_group)
            group["archives"].append({"offset": offset, "len": length, "rows": len(piece)})
    return layout

def read_archive(path, archive):
    """One archive of the layout, mapped (only its header is read now)."""
    return qel.read_array(path, mmap=True, offset=archive["offset"], len=archive["len"])

def read_table(path, layout):
    """Each group's table: its archives, mapped, joined by `qel.concatenate` (lazy: nothing is read yet)."""
    return [qel.concatenate([read_archive(path, archive) for archive in group["archives"]]) for group in layout]

def sums_by_piece(path, layout, width):
    """The sum of each of the table's `width` columns, in f64, mapping one archive at a time."""
    sums = np.zeros(width)
    for group in layout:
        for archive in group["archives"]:
            sums[group["columns"]] += read_archive(path, archive).cast(np.float64).sum(dim=0).numpy()
    return sums

def rows_by_piece(path, group, start, stop):
    """Rows start to stop (start < stop) of a group's columns, as NumPy, mapping only the archives that hold
    them, one at a time."""
    parts, first = [], 0
    for archive in group["archives"]:
        end = first + archive["rows"]
        if start < end and first < stop:
            piece = read_archive(path, archive)
            parts.append(piece[max(start, first) - first:min(stop, end) - first])
        first = end
    return np.concatenate(parts)
```

The table below is loaded a piece at a time, its filters are chosen on its first rows, and its layout
is kept beside the file as JSON, for whoever reads the table later:

```python
def load(start, stop):
    """Rows start to stop of the table, from wherever they are kept (files, a database); made up here."""
    steps = np.random.default_rng(start).normal(0, 0.1, (stop - start, 8))
    return np.round(20 + np.cumsum(steps, axis=0), 1)

rows, piece = 1_000_000, 1 << 18          # the table's rows, and the rows of one piece
sample = load(0, min(rows, 65536))
groups: dict[tuple[str, ...], list[int]] = {}   # filters -> the columns that choose them
for i in range(sample.shape[1]):
    groups.setdefault(tuple(smallest_filters(sample[:, [i]], columns)), []).append(i)
pathlib.Path("measured.qel").unlink(missing_ok=True)
pieces = (load(i, min(i + piece, rows)) for i in range(0, rows, piece))   # loaded one at a time
layout = write_table("measured.qel", pieces, groups, columns)
pathlib.Path("measured.json").write_text(json.dumps(layout))
```

Building holds one piece as NumPy (and a copy of its group's columns) and the blocks that a write
compresses at once, whatever the table's size: a table of 67,108,864 rows x 8 (4 GiB as f64, an
archive of 497 MiB) was built in 72 MiB more than the process held before. Keeping every piece compact
until one write of their join, `qel.write_array(qel.concatenate(pieces), path, params=columns)`,
holds every compressed piece instead: the compressed table, 634 MiB more for that table (its archive,
with the byte shuffle for every series, of 585 MiB), and it fails once the compressed table passes the
memory left.

Read back, each group's archives are mapped and joined; a read of the join decodes only the blocks it
touches, and a reduction of it holds a few MiB. A mapped read needs address space for its archive, not
memory: the join of a group's archives maps the group's whole compressed table (the column means of
the table above mapped 499 MiB), and the system reads the file's pages as they are touched and drops
them when it needs the memory. A read by path without `mmap` needs memory for its archive: it reads
the compressed blocks in, the whole compressed table for the join. Where address space is limited too
(`ulimit -v`) below the compressed table, reduce a piece at a time, as `sums_by_piece` does, and
combine the pieces' results; `rows_by_piece` reads a window of rows so. To keep each group as one
array, write its join once with its group's filters: the write copies the compressed blocks of the
pieces whose rows are whole blocks of it (all but a short last piece) as they are, compresses the
others block by block, and maps its archives as the read does.

Indexing decodes: `table[:, k:k + 1]` is a NumPy array of the column's every row (1.6 GB for
200 M rows of f64). `table.slice((slice(None), slice(k, k + 1)))` (or `qel.slice`) is the same
window as a lazy `Array`, which operations and reductions read block by block, as they read the
table.

A sum along dim 0 adds each column's rows one after another, as NumPy's does (see
[`qel.sum()`][qel.sum]), and so does a mean: its rounding grows with the rows. Over 200 M rows of
real f64 series, a column's sum in order came 1e-10 off its exact sum, where the sums of its pieces
of 2**20 rows, added together as `sums_by_piece` does, came within 1e-12: one table's figures.
Where the last digits matter, sum piece by piece.

```python
layout = json.loads(pathlib.Path("measured.json").read_text())
means = np.empty(8)
for number, (group, table) in enumerate(zip(layout, read_table("measured.qel", layout))):
    means[group["columns"]] = table.cast(np.float64).mean(dim=0).numpy()
    k = len(group["columns"]) - 1                          # the group's last column
    column = table.slice((slice(None), slice(k, k + 1)))   # lazy; `table[:, k:k + 1]` decodes it
    assert np.isclose(column.cast(np.float64).mean().item(), means[group["columns"][k]], rtol=1e-12)
    start, stop = min(piece, rows) - 5, min(piece + 5, rows)   # rows where the first piece ends
    assert np.array_equal(rows_by_piece("measured.qel", group, start, stop), table[start:stop])
    pathlib.Path(f"measured-{number}.qel").unlink(missing_ok=True)
    qel.write_array(table, f"measured-{number}.qel", params={**columns, "filters": group["filters"]})
assert np.allclose(means, sums_by_piece("measured.qel", layout, 8) / rows, rtol=1e-12)
```

A gap in a series is a NaN, which `sum`, `mean` and `std` carry into their results. Statistics that
leave the gaps out, as NumPy's `nanmean` and `nanstd` do, take `is_nan`, `where` and sums. The count
and the mean are compacted, as the quick start advises, so that the standard deviation, which reads
them, does not compute them again:

```python
def nan_mean_std(a):
    """The mean and standard deviation of each column of a float table, NaNs left out, in f64."""
    a = a.cast(np.float64)
    gaps = qel.is_nan(a)
    count = qel.compact(qel.logical_not(gaps).sum(dim=0))
    mean = qel.compact(qel.where(gaps, 0.0, a).sum(dim=0) / count)
    deviation = qel.where(gaps, 0.0, a - mean)
    return mean, qel.sqrt(qel.square(deviation).sum(dim=0) / count)

close[rng.random(close.shape) < 0.01] = np.nan
mean, std = nan_mean_std(qel.compact(close, params={**columns, "filters": []}))
```

A column that is all NaN gives NaN for both (0 / 0), as NumPy's do. The sums run in f64, as the
quick start advises for f32 tables, and `where` gets its `0.0` as f64 (it adapts no Python scalar).

# More cores and more machines

qel starts no threads of its own, but every read releases the interpreter lock and indexing an
`Array` gives a NumPy array, so threads, Dask and Dask's distributed workers can share a read out.
Compact the statistics first (see the quick start), so that each part reads only its own rows.
`examples/parallel.py` runs the three recipes below and checks each against a single read.

Threads: a `ThreadPoolExecutor` reads row slices, one read each.

```python
from concurrent.futures import ThreadPoolExecutor

pathlib.Path("table.qel").unlink(missing_ok=True)
table = np.random.default_rng(1).standard_normal((100_000, 64), dtype=np.float32)
qel.write_array(qel.compact(table), "table.qel")
t = qel.read_array("table.qel", mmap=True)
mean = qel.compact(t.cast(np.float64).mean(dim=0).cast(t.dtype))   # in f64 (see the quick start)
std = qel.compact(t.std(dim=0))
top = ((t - mean) / std).argmax(dim=1)             # lazy
n, step = len(table), 10_000                      # rows, and rows per read
with ThreadPoolExecutor(8) as pool:                # a slice may not reach past the last row
    by_threads = np.concatenate(list(pool.map(lambda i: top[i:min(i + step, n)], range(0, n, step))))
```

Dask on one machine: `dask.array.from_array` takes an `Array` as it is (it has `shape`, `dtype`
and NumPy indexing), and Dask's threads read its chunks.

```python
import dask.array as da

by_dask = da.from_array(top, chunks=step).compute()
```

A step in a slice of the Dask array reaches the `Array`, so slice it with step 1 too:
`da.from_array(top, chunks=step)[::2]` fails inside its tasks with "slice step must be 1".

Dask on many machines: an `Array` cannot be pickled, so it does not travel to another process.
Each task opens the archive by its path instead (with `mmap=True` that reads only its header) and
reads its own rows; the statistics travel as small NumPy arrays. The path must name the same
archive on every machine (a shared file system). `distributed.Client("tcp://host:8786")` joins a
running cluster; below, a local cluster of two worker processes stands for one. The workers import
the main script again: in a script, start the cluster under `if __name__ == "__main__":`.

```python
import dask
import distributed

def top_of_rows(path, mean, std, start, stop):
    t = qel.read_array(path, mmap=True)
    return ((t - mean) / std).argmax(dim=1)[start:stop]

path = str(pathlib.Path("table.qel").resolve())
mean_np, std_np = mean.numpy(), std.numpy()
with distributed.Client(n_workers=2, threads_per_worker=1, dashboard_address=None) as client:
    tasks = [dask.delayed(top_of_rows)(path, mean_np, std_np, i, min(i + step, n)) for i in range(0, n, step)]
    by_cluster = np.concatenate(dask.compute(*tasks))
assert (by_threads == top.numpy()).all() and (by_dask == by_threads).all() and (by_cluster == by_threads).all()
```

# Limits

- Maximum array dimensions: 8.
- Maximum inner-shape dimensions for dtypes: 4.
- Little-endian platforms only.
)DOC";

}  // namespace qelpy
