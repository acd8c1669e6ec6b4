"""The module itself: its names, their order, its guide, and what importing it does."""
import io
import json
import operator
import os
import pathlib
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

import qel

FUNCTIONS = [
    "compact", "read_array", "write_array", "asarray", "cast", "add", "divide", "floor_divide", "multiply",
    "power", "subtract", "bitwise_and", "bitwise_left_shift", "bitwise_not", "bitwise_or",
    "bitwise_right_shift", "bitwise_rotate_left", "bitwise_rotate_right", "bitwise_xor", "count_ones",
    "count_zeros", "leading_zeros", "logical_and", "logical_not", "logical_or", "logical_xor", "reverse_bits",
    "swap_bytes", "trailing_zeros", "where", "equal", "greater", "greater_equal", "isclose", "less",
    "less_equal", "maximum", "minimum", "not_equal", "broadcast", "concatenate", "flatten", "flip",
    "insert_dim", "permute_dims", "remove_dim", "repeat", "reshape", "roll", "slice", "squeeze", "stack",
    "swapdims", "tile", "unsqueeze", "absolute", "acos", "asin", "atan", "ceil", "cos", "exp", "floor", "log",
    "negative", "round", "sign", "sin", "sqrt", "square", "tan", "is_finite", "is_infinite", "is_nan", "all",
    "any", "argmax", "argmin", "clamp", "max", "mean", "min", "product", "std", "sum", "var",
    "dtype_sub_field", "imag", "real",
]
ALL_NAMES = ["Array", *FUNCTIONS, "__version__", "_build_profile"]


def test_string_attributes():
    assert type(qel.__version__) is str and qel.__version__ == "0.0.6"
    assert type(qel._build_profile) is str and qel._build_profile == "release"


def test_all_lists_registered_names_in_order():
    assert len(set(ALL_NAMES)) == len(ALL_NAMES)
    # Every function, each once, in the fixed order.
    assert qel.__all__ == ALL_NAMES
    assert qel.__all__[-2:] == ["__version__", "_build_profile"]
    public = {name for name in vars(qel) if not name.startswith("__") or name == "__version__"}
    # The panic exception is a module attribute outside `__all__`.
    assert public == set(qel.__all__) | {"PanicException"}


def test_functions_belong_to_the_module():
    for name in qel.__all__:
        value = getattr(qel, name)
        if callable(value) and name != "Array":
            assert value.__module__ == "qel", name
            assert value.__name__ == name


def test_module_guide():
    doc = qel.__doc__
    assert doc.startswith(
        "\nMulti-dimensional array library with block-compressed storage and lazy-evaluated operations.\n")
    quoted = [
        "The package provides Python bindings for the core `qel` library.",
        "`qel` is a multi-dimensional array library that stores data in **block-compressed format**",
        "and evaluates operations **lazily**. It is designed around two ideas:",
        "**Block-based compression.**",
        "**Lazy operation chains.**",
        "The library is NumPy-compatible: arrays expose a NumPy `dtype`, accept NumPy index syntax,",
        "and materialize to NumPy arrays on demand.",
        "\n# Quick start\n",
        "(a - a.mean(dim=0)) / a.std(dim=0)",
        'write_to("normalized.qel")',
        'read_array("normalized.qel", mmap=True)',
        "\n# When should I use this library?\n",
        "Qel's two main features - block-compressed ndarrays and lazy operation chains -",
        "- **Random access to a compressed array.**",
        "- **Computation on arrays that don't fit in memory.**",
        "- **Long and/or complex pipelines of operations.**",
        "\n# Array\n",
        "The central type. Wraps compressed array data together with any pending lazy operations.",
        "| `qel.compact(...)` | Compress any array-like (NumPy array, list, scalar) into a new qel array. "
        "This is the primary constructor. |",
        "| `qel.asarray(...)` | Wrap any array-like as a zero-copy qel view without compressing. "
        "Useful for mixing plain NumPy data with qel arrays in operations. |",
        "| `qel.read_array(...)` | Load a `.qel` file from disk. |",
        "Note: slices must have step 1; bounds are checked strictly.",
        "\n## Block shape\n",
        "When no block shape is specified, qel picks one automatically according to the CPU cache sizes.",
        'params={"block_shape": [64, 64]}',
        "\n# Operations\n",
        "\n## Python scalars\n",
        "\n# Persistence\n",
        'qel.write_array(a, "data.qel")',
        "\n# Tables\n",
        "\n# More cores and more machines\n",
        "\n# Limits\n",
        "- Maximum array dimensions: 8.",
        "- Maximum inner-shape dimensions for dtypes: 4.",
        "- Little-endian platforms only.",
    ]
    positions = [doc.find(text) for text in quoted]
    assert all(p >= 0 for p in positions), [t for t, p in zip(quoted, positions) if p < 0]
    assert positions == sorted(positions)
    for language in ("Rust", "C++", "PyO3", "pybind"):
        assert language not in doc


def guide_text():
    return " ".join(qel.__doc__.split())


def methods_of_functions():
    """Each module function with the named `Array` methods whose text links to it ("See [`qel.sum()`][qel.sum])."""
    methods = {}
    for name in dir(qel.Array):
        member = getattr(qel.Array, name)
        if not name.startswith("_") and callable(member):
            for function in re.findall(r"\]\[qel\.(\w+)\]", member.__doc__ or ""):
                methods.setdefault(function, set()).add(name)
    return methods


def guide_sentence(start):
    text = guide_text()
    at = text.index(start) + len(start)
    return text[at:text.index(". ", at)]


# The operators the guide names beside the functions without a method.
OPERATORS = {"equal": operator.eq, "not_equal": operator.ne, "less": operator.lt, "less_equal": operator.le,
             "greater": operator.gt, "greater_equal": operator.ge, "floor_divide": operator.floordiv,
             "bitwise_and": operator.and_, "bitwise_or": operator.or_, "bitwise_xor": operator.xor,
             "bitwise_not": operator.invert, "bitwise_left_shift": operator.lshift,
             "bitwise_right_shift": operator.rshift}


def test_the_guide_names_each_function_without_a_method_and_each_method_named_otherwise():
    # From what the module publishes, so that a function or method added or renamed fails here until the
    # guide says it.
    methods = methods_of_functions()
    renamed = {(method, function) for function, names in methods.items() for method in names
               if method != function}
    stated = guide_sentence("Four methods are named otherwise than their functions:")
    assert set(re.findall(r"`a\.(\w+)\(\)` for `qel\.(\w+)`", stated)) == renamed
    assert len(renamed) == 4
    without = [name for name in FUNCTIONS if name not in methods]
    listed = re.findall(r"`(\w+)`", guide_sentence("These functions have no method:"))
    assert sorted(listed) == sorted(without)
    # "the first six comparisons, `floor_divide` and the first six bitwise functions are also operators", and
    # the last two properties.
    comparisons = listed[listed.index("equal"):][:6]
    bitwise = listed[listed.index("bitwise_and"):][:6]
    assert {*comparisons, "floor_divide", *bitwise} == set(OPERATORS)
    x, y = qel.asarray(np.array([1, 6, 3], np.int32)), qel.asarray(np.array([2, 6, 1], np.int32))
    for name, apply in OPERATORS.items():
        got, expected = (apply(x), getattr(qel, name)(x)) if name == "bitwise_not" else (
            apply(x, y), getattr(qel, name)(x, y))
        assert isinstance(got, qel.Array) and np.array_equal(got.numpy(), expected.numpy()), name
    z = qel.asarray(np.array([1 + 2j, 3 - 4j]))
    for name in ("real", "imag"):
        assert isinstance(vars(qel.Array)[name], type(qel.Array.shape))
        assert np.array_equal(getattr(z, name).numpy(), getattr(qel, name)(z).numpy())


def arr(values, dtype):
    return qel.compact(np.array(values, dtype))


# Every case the guide's "Python scalars" section states: the words as the guide has them, then the
# expression and its result (dtype and values), or NumPy's where the guide states NumPy's.
GUIDE_SCALAR_CASES = [
    ("`i8 + 1000` adds -24", lambda: arr([0, 100], np.int8) + 1000, np.array([-24, 76], np.int8)),
    ("`u8 + 1` is i16", lambda: arr([0, 255], np.uint8) + 1, np.array([1, 256], np.int16)),
    ("`u8 - 1` gives -1 where NumPy gives 255", lambda: arr([0], np.uint8) - 1, np.array([-1], np.int16)),
    ("`u8 - 1` gives -1 where NumPy gives 255", lambda: np.array([0], np.uint8) - 1, np.array([255], np.uint8)),
    ("`u64 + 1` is f64, so `2**60 + 1` loses its last bits", lambda: arr([2**60], np.uint64) + 1,
     np.array([2.0**60], np.float64)),
    ("the u64 indices of `argmax` plus 1 are f64 too", lambda: arr([[0, 5, 1]], np.float32).argmax(dim=1) + 1,
     np.array([2.0])),
    ("A bool array with an `int` gives i8", lambda: arr([True, False], np.bool_) + 1, np.array([2, 1], np.int8)),
    ("(`u8 + 2**63` is u8)", lambda: arr([1], np.uint8) + 2**63, np.array([1], np.uint8)),
    ("so `i8 < 1000` is all True", lambda: arr([-128, 127], np.int8) < 1000, np.array([True, True])),
    ("and `i8 == 1000` all False", lambda: arr([-128, 127], np.int8) == 1000, np.array([False, False])),
    ("as in NumPy;", lambda: np.array([-128, 127], np.int8) < 1000, np.array([True, True])),
    ("`maximum(i8, -1000)` is the array", lambda: qel.maximum(arr([-128, 127], np.int8), -1000),
     np.array([-128, 127], np.int8)),
    ("`i8 + 1.5` is f16", lambda: arr([1], np.int8) + 1.5, np.array([2.5], np.float16)),
    ("`u16 + 1.5` f32", lambda: arr([1], np.uint16) + 1.5, np.array([2.5], np.float32)),
    ("`i32 + 1.5` f64", lambda: arr([1], np.int32) + 1.5, np.array([2.5], np.float64)),
    ("where NumPy gives f64", lambda: np.array([1], np.int8) + 1.5, np.array([2.5], np.float64)),
    ("as in NumPy: `f32 + 1.5` is f32", lambda: arr([1], np.float32) + 1.5, np.array([2.5], np.float32)),
    ("as in NumPy: `f32 + 1.5` is f32", lambda: np.array([1], np.float32) + 1.5, np.array([2.5], np.float32)),
    ("`u8 - np.uint8(1)` is u8 (255 for 0)", lambda: arr([0], np.uint8) - np.uint8(1), np.array([255], np.uint8)),
    ("`u64 + np.uint64(1)` is u64", lambda: arr([2**60], np.uint64) + np.uint64(1),
     np.array([2**60 + 1], np.uint64)),
    ("`i8 + np.float64(1.5)` is f64", lambda: arr([1], np.int8) + np.float64(1.5), np.array([2.5], np.float64)),
    ("`qel.where(a > 3, a, np.float32(0))` is not", lambda: (lambda a: qel.where(a > 3, a, np.float32(0)))(
        arr([1, 5], np.float32)), np.array([0, 5], np.float32)),
]


@pytest.mark.parametrize("words,expression,expected", GUIDE_SCALAR_CASES)
def test_the_guides_python_scalar_cases(words, expression, expected):
    assert words in guide_text()
    result = expression()
    assert result.dtype == expected.dtype
    assert np.array_equal(np.asarray(result[...]) if isinstance(result, qel.Array) else result, expected)


def test_the_guides_refused_maximum():
    assert "`maximum(i8, 1000)` raises `OverflowError` as NumPy does" in guide_text()
    with pytest.raises(OverflowError, match="^Python integer 1000 out of bounds for i8$"):
        qel.maximum(arr([1], np.int8), 1000)
    with pytest.raises(OverflowError, match="^Python integer 1000 out of bounds for int8$"):
        np.maximum(np.array([1], np.int8), 1000)


def test_the_guides_refused_where():
    assert "`qel.where(a > 3, a, 0)` on an f32 array `a` is refused" in guide_text()
    a = arr([1, 5], np.float32)
    with pytest.raises(RuntimeError, match="^x and y arrays must have the same dtype, got f32 and i64$"):
        qel.where(a > 3, a, 0)
    with pytest.raises(RuntimeError, match="^x and y arrays must have the same dtype, got f32 and f64$"):
        qel.where(a > 3, a, 0.0)


def guide_block(marker):
    """The guide's one example that holds `marker`."""
    (block,) = [b for b in re.findall(r"^```python\n(.*?)^```", qel.__doc__, re.S | re.M) if marker in b]
    return block


@pytest.fixture(scope="module")
def tables():
    """The names the guide's examples of "Tables" leave, run as written (all but the table built in pieces, which
    writes a file)."""
    names = {"np": np, "qel": qel}
    exec(guide_block('columns: "_Params" = '), names)
    exec(guide_block("def smallest_filters"), names)
    exec(guide_block("def nan_mean_std"), names)
    return names


def archive_bytes(array, params=None):
    buffer = io.BytesIO()
    qel.write_array(array, buffer, params=params)
    return buffer.getvalue()


@pytest.mark.parametrize("rows,block_rows", [(10_000, 10_000), (65_536, 65_536), (131_072, 65_536),
                                             (200_000, 40_960)])
def test_the_guides_column_blocks(tables, rows, block_rows):
    # "of the whole column up to 65536 rows (a table's last, short part), else of at most 65536 rows, a length that
    # pads the column by at most an eighth (65536 rows for a multiple of 65536, 40,960 for 200,000 rows)".
    assert "40,960 for 200,000 rows" in guide_text()
    x = np.arange(rows * 3.0).reshape(rows, 3)
    assert archive_bytes(qel.compact(x, params=tables["columns"])) == archive_bytes(
        qel.compact(x, params={"block_shape": [block_rows, 1]}))
    # "`"block_shape": [65536, 1]` is refused for a shorter table".
    if rows < 65_536:
        with pytest.raises(RuntimeError, match=r"^block_shape \[65536, 1\] is invalid"):
            qel.compact(x, params={"block_shape": [65536, 1]})


def test_the_guides_filters_and_dates(tables):
    text = guide_text()
    assert "where its values come back (few distinct values, or two decimals, as in prices), no filter" in text
    assert "whole numbers (counts such as volumes, dates as days, readings kept to units) and full-precision" in text

    def size(x, filters, **params):
        return len(archive_bytes(x, {**params, "filters": filters}))

    columns = tables["columns"]
    full_precision = np.exp(np.cumsum(np.random.default_rng(3).normal(0, 0.01, (200_000, 4)), axis=0))
    assert size(tables["close"], [], **columns) < size(tables["close"], ["byte-shuffle"], **columns)
    for series in (tables["volume"], full_precision):
        byte, bit = size(series, ["byte-shuffle"], **columns), size(series, ["bit-shuffle"], **columns)
        assert max(byte, bit) < size(series, [], **columns) and abs(byte - bit) < 0.1 * byte
    days = tables["days"].astype(np.int64)
    assert size(days, ["bit-shuffle"]) < size(days, ["byte-shuffle"])
    with pytest.raises(ValueError, match=r"^Unsupported dtype: dtype\('<M8\[D\]'\)$"):
        qel.compact(tables["days"])


def measured_series(rows=20_000):
    """Hourly series kept as measured: irradiance in whole watts, zero all night; a reading kept to one decimal
    that holds to a few values; one kept to one decimal that wanders through hundreds."""
    rng = np.random.default_rng(6)
    day = np.sin(2 * np.pi * np.arange(rows) / 24)
    irradiance = np.round(np.maximum(0, 900 * day) * rng.uniform(0.5, 1, rows))
    holds = np.round(1013 + rng.normal(0, 0.1, rows), 1)
    wanders = np.round(np.clip(60 + np.cumsum(rng.normal(0, 0.3, rows)), 0, 100), 1)
    return np.stack([irradiance, holds, wanders], axis=1)


def test_the_guides_filter_choice(tables):
    # Each series' choice is the smallest of the three by 14% or more here: prices kept to cents choose no filter,
    # as does a one-decimal reading that holds, where one that wanders chooses a shuffle, as do whole numbers.
    choose, columns = tables["smallest_filters"], tables["columns"]
    assert tables["chosen"] == [[]] * tables["close"].shape[1]
    table = measured_series()
    chosen = [choose(table[:, [i]], columns) for i in range(table.shape[1])]
    assert chosen == [["byte-shuffle"], [], ["bit-shuffle"]]
    assert choose(tables["days"].astype(np.int64)[:65536, None], columns) == ["bit-shuffle"]
    # Stored as chosen, series by series, the table is smaller than with any one setting for all of it.
    stored = sum(len(archive_bytes(table[:, [i]], {**columns, "filters": f})) for i, f in enumerate(chosen))
    for filters in ([], ["byte-shuffle"], ["bit-shuffle"]):
        assert stored < len(archive_bytes(table, {**columns, "filters": filters})), filters


def table_in_pieces(rows, piece, noise=False):
    """The guide's recipe for a table built in pieces, as a script of its helpers and its build at these sizes, and
    its reading; with `noise`, the table is the steps of its random walk, which compress little."""
    helpers, build, read = (guide_block(marker) for marker in ("def write_table", "layout = write_table(",
                                                                'read_table("measured.qel"'))
    sizes, walk = "rows, piece = 1_000_000, 1 << 18", "return np.round(20 + np.cumsum(steps, axis=0), 1)"
    assert sizes in build and walk in build
    build = build.replace(sizes, f"rows, piece = {rows}, {piece}")
    return helpers + "\n" + (build.replace(walk, "return steps") if noise else build), read


def loaded_table(names, rows, piece):
    return np.concatenate([names["load"](i, min(i + piece, rows)) for i in range(0, rows, piece)])


@pytest.mark.parametrize("rows,piece", [(1000, 300), (70_000, 65_536), (131_072, 65_536), (5, 64)])
def test_the_guides_table_built_in_pieces(tmp_path, monkeypatch, tables, rows, piece):
    # The guide's example at small sizes: pieces cut across the written blocks, along them, and one piece alone. Its
    # layout covers the file with each piece's archive of each group in turn, a group's join reads back its columns,
    # and the join written once holds the blocks of those columns written from NumPy.
    monkeypatch.chdir(tmp_path)
    build, read = table_in_pieces(rows, piece)
    names = {"np": np, "qel": qel, "pathlib": pathlib, "columns": tables["columns"],
             "smallest_filters": tables["smallest_filters"]}
    exec(build, names)
    exec(read, names)
    layout, whole = names["layout"], loaded_table(names, rows, piece)
    assert layout == json.loads((tmp_path / "measured.json").read_text())
    assert sorted(c for group in layout for c in group["columns"]) == list(range(whole.shape[1]))
    assert [group["filters"] for group in layout] == [list(f) for f in names["groups"]]
    if rows > 5:
        assert len(layout) == 2, "columns of both kinds"
    pieces = -(-rows // piece)
    spans = sorted((archive["offset"], archive["len"]) for group in layout for archive in group["archives"])
    assert all([archive["rows"] for archive in group["archives"]] == [min(piece, rows - start)
                                                                      for start in range(0, rows, piece)]
               for group in layout)
    assert all(len(group["archives"]) == pieces for group in layout)
    assert [offset for offset, _ in spans] == [0] + [offset + length for offset, length in spans[:-1]]
    assert sum(length for _, length in spans) == (tmp_path / "measured.qel").stat().st_size
    for number, (group, table) in enumerate(zip(layout, names["read_table"]("measured.qel", layout))):
        expected = whole[:, group["columns"]]
        assert table.shape == expected.shape and np.array_equal(table.numpy(), expected)
        params = {**tables["columns"], "filters": group["filters"]}
        assert (tmp_path / f"measured-{number}.qel").read_bytes() == archive_bytes(expected, params)
    np.testing.assert_allclose(names["means"], whole.mean(axis=0), rtol=1e-12)


# Run in a process of its own whose address space is limited, once its imports are done, to what it holds plus
# BUDGET: the guide's recipe, as `build` gives it, or the way it replaced (every piece kept compact until one write of
# their join). The limit is set on the process's own size, so that it holds wherever the test runs.
LIMITED = """
import json, pathlib, resource, sys
import numpy as np
import qel

exec({setup!r})

def address_space():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmSize:"))

resource.setrlimit(resource.RLIMIT_AS, (address_space() + {budget}, resource.RLIM_INFINITY))
try:
    exec({recipe!r})
except MemoryError as error:
    print("MemoryError:", error)
    sys.exit(3)
"""
BUDGET = 48 << 20
KEPT_COMPACT = """
pieces = [qel.compact(load(i, min(i + piece, rows)), params=columns) for i in range(0, rows, piece)]
pathlib.Path("measured.qel").unlink(missing_ok=True)
qel.write_array(qel.concatenate(pieces), "measured.qel", params=columns)
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="the address space is read from /proc")
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory does not fit an address-space limit")
def test_the_guides_table_in_pieces_fits_an_address_space_smaller_than_its_archive(tmp_path):
    # A table whose archive passes the address space left is built by the guide's recipe and reduced a piece at a
    # time, where keeping its pieces compact until one write runs out of memory; its join, mapped whole, does not fit
    # either, as the guide says.
    rows, piece = 1 << 21, 1 << 16
    build, _ = table_in_pieces(rows, piece, noise=True)
    setup = "\n".join(guide_block(marker) for marker in ('columns: "_Params" = ', "def smallest_filters"))
    definitions = build[:build.index("rows, piece = ")]   # the helpers and `load`
    env = {**os.environ, "PYTHONPATH": os.pathsep.join([str(pathlib.Path(qel.__file__).resolve().parent),
                                                        os.environ.get("PYTHONPATH", "")]),
           "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}

    def run(folder, recipe):
        folder.mkdir()
        script = LIMITED.format(setup=setup + "\n" + definitions, recipe=recipe, budget=BUDGET)
        return subprocess.run([sys.executable, "-c", script], cwd=folder, capture_output=True, text=True, env=env,
                              timeout=600)

    kept = run(tmp_path / "kept", f"rows, piece = {rows}, {piece}\n" + KEPT_COMPACT)
    assert kept.returncode == 3 and kept.stdout.startswith("MemoryError:"), kept.stdout + kept.stderr
    reduce = """
print(json.dumps(list(sums_by_piece("measured.qel", layout, 8))))
try:
    read_table("measured.qel", layout)
except MemoryError:
    print("the join: MemoryError")
"""
    appended = run(tmp_path / "appended", build + reduce)
    assert appended.returncode == 0, appended.stdout + appended.stderr
    assert (tmp_path / "appended" / "measured.qel").stat().st_size > 2 * BUDGET
    names = {"np": np}
    exec(definitions, names)
    whole = loaded_table(names, rows, piece)
    sums, join = appended.stdout.splitlines()[-2:]
    np.testing.assert_allclose(json.loads(sums), whole.sum(axis=0), rtol=1e-9)
    assert join == "the join: MemoryError"


def test_writing_a_compact_array_copies_its_blocks(tables):
    # "a compact array's blocks are copied as they are, whatever `params` says": compacting again applies them.
    assert "To change a compact array's blocks or filters, compact it again with the new `params`" in guide_text()
    params = {**tables["columns"], "filters": []}
    prices = tables["prices"].numpy()
    compact = qel.compact(prices)
    assert archive_bytes(compact, params) == archive_bytes(compact)
    assert archive_bytes(qel.compact(compact, params=params)) == archive_bytes(prices, params)
    assert len(archive_bytes(prices, params)) < len(archive_bytes(compact, params))


def nan_statistics_cases():
    rng = np.random.default_rng(4)
    table = rng.normal(100, 5, (5_000, 6))
    table[rng.random(table.shape) < 0.2] = np.nan   # gaps everywhere
    table[:, 1] = np.nan                            # no value at all
    table[:, 2] = rng.normal(0, 1e6, 5_000)          # no gap
    table[1:, 3], table[0, 3] = np.nan, 7.0         # one value
    table[::2, 4] = np.nan                          # every other row
    return table


def test_the_guides_nan_statistics_compact_their_count_and_mean(tables):
    # The mean comes back compact, and the statistics are those of the same recipe with nothing compacted, bit for
    # bit.
    assert "The count and the mean are compacted" in guide_text()
    recipe = guide_block("def nan_mean_std").split("\n\n")[0]
    lazy = {"np": np, "qel": qel}
    exec(recipe.replace("qel.compact(", "("), lazy)
    assert "qel.compact(" in recipe
    table = qel.compact(nan_statistics_cases(), params=tables["columns"])
    mean, std = tables["nan_mean_std"](table)
    assert repr(mean).endswith("storage=Compact)")
    for got, expected in zip((mean, std), lazy["nan_mean_std"](table)):
        np.testing.assert_array_equal(got.numpy(), expected.numpy())


def test_the_guides_nan_statistics_are_numpys(tables):
    # The guide's statistics of its own table, and its function on gaps of every kind, against NumPy's nanmean and
    # nanstd; a column without a value gives NaN, as NumPy's do (with their warning).
    assert "A column that is all NaN gives NaN for both (0 / 0), as NumPy's do." in guide_text()
    np.testing.assert_allclose(tables["mean"].numpy(), np.nanmean(tables["close"], axis=0), rtol=1e-12)
    np.testing.assert_allclose(tables["std"].numpy(), np.nanstd(tables["close"], axis=0), rtol=1e-9)
    table = nan_statistics_cases()
    mean, std = tables["nan_mean_std"](qel.compact(table, params=tables["columns"]))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected_mean, expected_std = np.nanmean(table, axis=0), np.nanstd(table, axis=0)
    assert mean.dtype == std.dtype == np.float64
    np.testing.assert_allclose(mean.numpy(), expected_mean, rtol=1e-12, equal_nan=True)
    np.testing.assert_allclose(std.numpy(), expected_std, rtol=1e-9, atol=1e-12, equal_nan=True)
    assert np.isnan(mean.numpy()[1]) and np.isnan(std.numpy()[1]) and std.numpy()[3] == 0


def test_the_guides_nan_statistics_of_an_f32_table(tables):
    # "The sums run in f64": an f32 table's statistics are NumPy's of its values in f64 (NumPy's own nanstd of
    # f32 rounds the deviations to f32 even with dtype=np.float64).
    assert "The sums run in f64, as the quick start advises for f32 tables" in guide_text()
    table = nan_statistics_cases().astype(np.float32)
    mean, std = tables["nan_mean_std"](qel.asarray(table))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        expected_mean = np.nanmean(table.astype(np.float64), axis=0)
        expected_std = np.nanstd(table.astype(np.float64), axis=0)
    assert mean.dtype == std.dtype == np.float64
    np.testing.assert_allclose(mean.numpy(), expected_mean, rtol=1e-12, equal_nan=True)
    np.testing.assert_allclose(std.numpy(), expected_std, rtol=1e-9, atol=1e-12, equal_nan=True)


def test_import_builds_nothing():
    # Importing the module neither imports NumPy nor computes anything: every such object is made on
    # first use.
    code = "import sys, qel; print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


def test_class_and_asarray_are_registered_first():
    assert qel.__all__[0] == "Array"
    assert isinstance(qel.Array, type) and qel.Array.__module__ == "qel"


def test_function_signatures_and_docs():
    import inspect

    assert str(inspect.signature(qel.asarray)) == "(value, *, dtype=None, params=None)"
    assert qel.asarray.__doc__.startswith("Convert any array-like object to a [`qel.Array`][qel.Array].")
    assert qel.asarray.__text_signature__ == "(value, *, dtype=None, params=None)"
