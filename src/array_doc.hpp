// The class guide: the text of `qel.Array.__doc__`.
#pragma once

namespace qelpy::array {

// Holds user-facing Markdown help as one raw string literal, so quotes, backticks and line breaks
// reach the reader exactly as typed and need no escapes. Only the sequence `)DOC"` ends the
// literal; indenting the lines to match the namespace would put those spaces into the help text.
// The summary starts right after the opening parenthesis, so the text has no blank first line. The
// pointer refers to static storage and stays valid for the life of the process. The indexing
// examples describe what `read_numpy` does, so they must change together: on the (3, 4) array,
// `a[:, 1:3]` keeps both dims with lengths 3 and 2.
inline constexpr const char* ARRAY_DOC = R"DOC(A multi-dimensional compressed array.

`Array` is the central type in qel. It stores n-dimensional numeric data in a
grid of nd-blocks, each compressed independently with Zstd, together with any
pending lazy operations. Decoding happens only when the result is materialised
by `[]`, `.numpy()`, `.plain()`, `.compact()` or `.write_to()`.

# Creating arrays

| Function | Description |
|---|---|
| `qel.compact(data)` | Compress any array-like into a new array of compressed blocks. |
| `qel.asarray(data)` | Wrap any array-like as a zero-copy view without compressing. |
| `qel.read_array(path)` | Load an array from a `.qel` file. |

```python
import numpy as np
import qel

a = qel.compact(np.arange(12, dtype=np.float32).reshape(3, 4))
b = qel.asarray(np.ones((3, 4), dtype=np.float32))
```

# Reading data

`.numpy()` decodes the whole array, `a[index]` (or `.numpy(index)`) a region of it.
The result is always a fresh allocation: a new NumPy array that shares no memory
with the array's storage.

```python
a[1]          # row 1, shape (4,)
a[1, 2]       # one element, shape ()
a[:, 1:3]     # shape (3, 2)
a[..., -1]    # the last column, shape (3,)
a.numpy()     # the whole array
```

Integers drop a dim, slices keep it, and `...` fills the remaining dims. Slices
must have step 1. `.item()` returns the element of a zero-dimensional array as a
Python scalar.

# Operations

Every operation returns a new lazy `Array`; nothing is computed until the result
is read.

```python
c = ((a - a.mean(dim=0)) ** 2).sum(dim=1)
c.numpy()
```

## Shape operations

`reshape` and `flatten` may read many blocks for a small output region (read
amplification) when the new shape cuts across the block grid. If the result is
read repeatedly, re-encode it with `qel.compact()`.

# Persistence

`a.write_to(path)` and `qel.write_array(a, path)` write an archive; `qel.read_array(path)`
reads it back. Several arrays may be written back-to-back into one file and read back
by supplying `offset` and `len`.

# Copying and re-encoding

`qel.compact(a)` decodes `a` and compresses it again into new blocks, with new
parameters if given (`params={"block_shape": [...]}`); `a.plain()` decodes it into
plain, uncompressed memory.

# Architecture overview

Each `Array` holds a type-erased storage object offering the shape, the dtype and
the reading of any rectangular sub-region. Operations stack new storage objects on
top of their inputs. The read releases the GIL while it decompresses and computes,
so several threads can read arrays at the same time.
)DOC";

}  // namespace qelpy::array
