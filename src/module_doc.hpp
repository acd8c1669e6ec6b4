// The module guide: the text of `qel.__doc__`.
#pragma once

namespace qelpy {

inline constexpr const char* MODULE_DOC = R"DOC(
Multi-dimensional array library with block-compressed storage and lazy-evaluated operations.

The package provides Python bindings for the core `qel` library.
`qel` is a multi-dimensional array library that stores data in **block-compressed format**
and evaluates operations **lazily**. It is designed around two ideas:

**Block-based compression.** An array is split into a grid of fixed-size nd-blocks, and every
block is compressed independently (byte or bit shuffling followed by Zstandard). Reading a region
decompresses only the blocks that overlap the request, so a small window of a large array costs
about as much as the few blocks it touches, however large the array is.

**Lazy operation chains.** Every operation returns a new array view that records the transformation
instead of performing it. Nothing is computed until data is requested; then the whole chain runs in
a single decompression pass, block by block, without materializing the intermediate arrays.

The library is NumPy-compatible: arrays expose a NumPy `dtype`, accept NumPy index syntax,
mix freely with NumPy arrays and Python scalars in operations, and materialize to NumPy arrays on demand.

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

# When should I use this library?

Qel's two main features - block-compressed ndarrays and lazy operation chains -
pay off in a few typical situations:

- **Random access to a compressed array.** Data that compresses well can stay compressed in memory
  or on disk, and a read decodes only the blocks it needs instead of the whole array.
- **Computation on arrays that don't fit in memory.** A chain of operations is evaluated region by
  region, so the working memory stays bounded by a few blocks, not by the size of the array.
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
regions read at once (`read_size`), the compression level (`compression_level`) and the filters
applied before compression (`filters`, a list of "byte-shuffle" and "bit-shuffle").

Shape-changing operations keep reading the blocks of their source; to store the result with blocks
of its own shape, re-encode it with `qel.compact(arr, params=...)`.

# Operations

Every operation returns a new `Array` view; the work runs only when output is asked for
(`.numpy()`, `[...]`, `.write_to()`, `qel.compact()`):

```python
total = a.cast("float64").exp().sum(dim=0)   # nothing decoded yet
values = total.numpy()                        # decoded and computed now
```

Operations are available as module functions (`qel.add(a, b)`) and as methods and operators of
`Array` (`a.add(b)`, `a + b`); both forms behave identically. The families are element-wise
arithmetic, mathematical functions, comparisons, bitwise and logical operations, casts, selection
with `qel.where`, reductions over one or more dims (`sum`, `mean`, `std`, `argmax`, ... with
`keepdim`), and shape operations (`reshape`, `permute_dims`, `slice`, `stack`, `concatenate`, ...).

Operands are broadcast against each other by NumPy's rules, and Python scalars adapt to the element
type of the array they meet. Since nothing is computed in advance, a fault inside a computation (an
integer division by zero) is reported when the result is read, not when the operation is called. It
raises `qel.PanicException`, which derives from `BaseException`: `except Exception` does not catch
it, `except qel.PanicException` does.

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
and `read_array` reads the one that starts at a given `offset`. A lazy array is written block by block without being
materialized as a whole.

# Limits

- Maximum array dimensions: 8.
- Maximum inner-shape dimensions for dtypes: 4.
- Little-endian platforms only.
)DOC";

}  // namespace qelpy
