"""What several test modules share: element types by kind, random arrays (of element bytes or of values), their
comparison byte for byte, a runner of one body on many threads at once, and the module functions a family's
rows register."""
import pathlib
import re
import threading

import numpy as np

INT_DTYPES = [np.uint8, np.int8, np.uint16, np.int16, np.uint32, np.int32, np.uint64, np.int64]
FLOAT_DTYPES = [np.float16, np.float32, np.float64]
COMPLEX_DTYPES = [np.complex64, np.complex128]
ALL_DTYPES = [np.bool_] + INT_DTYPES + FLOAT_DTYPES + COMPLEX_DTYPES


def rng_of(seed):
    return seed if isinstance(seed, np.random.Generator) else np.random.default_rng(seed)


def random_bytes(dtype, shape, seed=0, run=1):
    """A C-ordered array of random element bytes, padding included (bools 0 or 1), from a seed or a generator;
    with `run`, elements come in runs of that many equal ones."""
    dtype = np.dtype(dtype)
    n = int(np.prod(shape, dtype=np.int64))
    raw = rng_of(seed).integers(0, 256, size=(n, dtype.itemsize), dtype=np.uint8)
    if n and run > 1:
        raw = raw[np.repeat(np.arange(0, n, run), run)[:n]]
    if dtype.kind == "b":
        raw = raw & 1
    return raw.reshape(-1).view(dtype).reshape(shape)


def element_bytes(a):
    """The bytes of every element, padding included (NumPy's copies of aligned structs drop the padding)."""
    return a.reshape(a.shape + (1,)).view(np.uint8)


def assert_same_bytes(got, want):
    assert got.shape == want.shape and got.dtype == want.dtype
    np.testing.assert_array_equal(element_bytes(got), element_bytes(want))


def random_values(dtype, shape, seed=0, loc=0.0, imag_loc=0.0):
    """Random values of a numeric type: bools 0 or 1, integers over the type's whole range, floats normal around
    `loc` with a spread of 4, complex parts around `loc` and `imag_loc`."""
    rng = rng_of(seed)
    dtype = np.dtype(dtype)
    if dtype == np.bool_:
        return rng.integers(0, 2, shape).astype(np.bool_)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)
    values = rng.standard_normal(shape) * 4 + loc
    if dtype.kind == "c":
        values = values + 1j * (rng.standard_normal(shape) + imag_loc)
    return values.astype(dtype)


def run_threads(target, count):
    """Runs target(k) for k below `count`, each on a thread of its own, all started together; re-raises the
    first failure on the calling thread."""
    errors = []
    barrier = threading.Barrier(count)

    def body(k):
        try:
            barrier.wait()
            target(k)
        except BaseException as e:  # noqa: BLE001 - reported on the calling thread
            errors.append(e)

    threads = [threading.Thread(target=body, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]


ROOT = pathlib.Path(__file__).resolve().parents[2]

# A C++ string literal, a comment, a bracket or comma, or a run of anything else.
_CPP_TOKEN = re.compile(r'"(?:\\.|[^"\\\n])*"|//[^\n]*|/\*.*?\*/|[(){},]|[^"(){},/]+|/', re.S)


def registered_functions(source, table="ROWS"):
    """The module functions a family registers, in its table's order: the first field of each row of its
    `util::Row` table in `source` (a path under `src/`), `QELPY_UNARY_ROW(name, ...)` (any row macro) or
    `{"name", ...}`; a row without a function (a method alone) names none. A row of another form fails, so
    that none is passed over."""
    text = (ROOT / "src" / source).read_text()
    opening = f"constexpr util::Row {table}[] = {{"
    rows, row, depth = [], [], 0
    for token in _CPP_TOKEN.findall(text, text.index(opening) + len(opening)):
        if token.startswith(("//", "/*")) or token.isspace():
            continue
        if depth == 0 and token in ",}":
            if row:
                rows.append(row)
            if token == "}":
                break
            row = []
            continue
        depth += (token in "({") - (token in ")}")
        row.append(token.strip())
    names = []
    for row in rows:
        if re.fullmatch(r"QELPY_\w*ROW\w*", row[0]) and row[1] == "(":
            names.append(row[2])
        elif row[0] == "{" and row[1].startswith('"'):
            names.append(row[1].strip('"'))
        elif row[0] == "{" and row[1].startswith(".") and not any(t.startswith(".function") for t in row):
            continue
        else:
            raise AssertionError(f"a row of {source} this test does not read: {' '.join(row)[:120]}")
    return names


class AbsoluteSeeks:
    """A reader whose `seek` takes a position from the start only, and whose `tell` works."""

    def __init__(self, data):
        self.data = data
        self.pos = 0

    def read(self, n):
        out = self.data[self.pos:self.pos + n]
        self.pos += len(out)
        return out

    def seek(self, pos):
        self.pos = pos
        return pos

    def tell(self):
        return self.pos
