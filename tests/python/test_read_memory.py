"""What a read holds at its peak, measured in a fresh process: a block past the largest budget is decoded once into
one buffer that the read takes its pieces from, with nothing the block's size beside it, and a read of columns stored
apart holds the column and little more, however many such reads follow one another. Each call also succeeds with
the process's address space held to what it needs and a margin."""
import os
import subprocess
import sys

import pytest

MIB = 1 << 20

CHILD = """
import resource
import sys

import numpy as np

import qel

LAYOUT, CALL = sys.argv[1], sys.argv[2]
if LAYOUT == "wide":
    # One block of 305 MiB, past the largest budget a read keeps.
    shape, block = (1_000_000, 40), [1_000_000, 40]
elif LAYOUT == "tall":
    shape, block = (40_000_000, 1), [40_000_000, 1]
elif LAYOUT == "rows":
    # Blocks of whole rows, 15.3 MiB each.
    shape, block = (4_000_000, 4), [500_000, 4]
elif LAYOUT == "narrow":
    # Many columns stored apart: blocks of one column, 2 MiB each.
    shape, block = (262_144, 32), [262_144, 1]
else:
    # Columns stored apart: blocks of one column, 30.5 MiB each.
    shape, block = (4_000_000, 4), [4_000_000, 1]
# Values that compress well, so that the table itself takes little of the process.
x = (np.arange(shape[0] * shape[1], dtype=np.float64) % 1000.0).reshape(shape)
a = qel.compact(qel.asarray(x), params={"block_shape": block})
del x


def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith(key + ":"))


def call():
    value = eval(CALL)
    return value if isinstance(value, (float, np.ndarray)) else value.numpy()


with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
first = call()
print(status("VmHWM") - before)
result = np.asarray(first).nbytes
del first
# The same call again, within the address space it needs and a margin.
limit = status("VmSize") + result + BLOCK + MARGIN
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
again = call()
print(np.asarray(again).nbytes == result)
"""

WIDE_BLOCK = 1_000_000 * 40 * 8
TALL_BLOCK = 40_000_000 * 8
COLUMN = 4_000_000 * 8
ROWS_BLOCK = 500_000 * 4 * 8
NARROW = 262_144 * 8


def peak_and_again(layout, call, block):
    script = CHILD.replace("BLOCK", str(block)).replace("MARGIN", str(64 * MIB))
    run = subprocess.run([sys.executable, "-c", script, layout, call], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    peak, again = run.stdout.split()
    return int(peak), again == "True"


# (layout, call, block, the bytes of the result, the most the call may hold beside the block and its result)
CALLS = [
    ("wide", "qel.sum(a)", WIDE_BLOCK, 0, 32 * MIB),
    ("wide", "qel.sum(a, 0)", WIDE_BLOCK, 40 * 8, 32 * MIB),
    ("wide", "qel.argmax(a, 0)", WIDE_BLOCK, 40 * 8, 32 * MIB),
    # A window of the block holds the block and the window.
    ("wide", "a[1000:2000]", WIDE_BLOCK, 1000 * 40 * 8, 16 * MIB),
    ("wide", "qel.flip(a, 0)[5:10]", WIDE_BLOCK, 5 * 40 * 8, 16 * MIB),
    ("tall", "qel.var(a, 1)", TALL_BLOCK, TALL_BLOCK, 32 * MIB),
    ("tall", "qel.argmin(a, 1)", TALL_BLOCK, TALL_BLOCK, 32 * MIB),
    ("tall", "qel.sum(a, 1)", TALL_BLOCK, TALL_BLOCK, 32 * MIB),
    # A column of columns stored apart, alone and one after another in one statement: each holds its column and
    # its block's decoding, not a second block.
    ("columns", "a[:, 1]", 0, COLUMN, 16 * MIB),
    ("columns", "sum(float(np.sum(a[:, j])) for j in range(4))", 0, COLUMN, 16 * MIB),
    # Through a roll, as the direct read: its two pieces lie in one block, which is read whole into the result and
    # turned there rather than kept decoded beside it.
    ("columns", "qel.roll(a, 1, 0)[:, 1]", 0, COLUMN, 16 * MIB),
    ("columns", "qel.roll(a, -1_000_001, 0)[:, 2]", 0, COLUMN, 16 * MIB),
    # Through a flip, likewise: the column is written into the result and reversed there, not read into a buffer of
    # its own (or kept decoded) beside the result and copied over.
    ("columns", "qel.flip(a, 0)[:, 2]", 0, COLUMN, 16 * MIB),
    # Flipped along the columns too, the column is the mirrored one of the input, read and turned likewise.
    ("columns", "qel.flip(a)[:, 1]", 0, COLUMN, 16 * MIB),
    ("columns", "qel.flip(qel.flip(a, 1) * 2.0, 0)[:, 3]", 0, COLUMN, 16 * MIB),
    # Through element-wise kernels (one node or several, over a scalar, a cast to an element of the same size), as the
    # direct read: the column is decoded into the result and the kernels run over it there, not into a buffer of its
    # own, or kept decoded, beside the result.
    ("columns", "(a * 2 + 1)[:, 2]", 0, COLUMN, 16 * MIB),
    ("columns", "qel.sqrt(a)[:, 1]", 0, COLUMN, 16 * MIB),
    ("columns", "qel.exp(-a)[:, 3]", 0, COLUMN, 16 * MIB),
    ("columns", "qel.cast(a / 3, 'i8')[:, 0]", 0, COLUMN, 16 * MIB),
    # A sum across the columns of their transpose folds a column at a time, as the sum along dim 1 does: the result
    # and one column, not every column's block kept at once.
    ("columns", "qel.sum(qel.permute_dims(a, (1, 0)), 0)", 0, COLUMN, COLUMN + 16 * MIB),
    ("columns", "qel.sum(a, 1)", 0, COLUMN, COLUMN + 16 * MIB),
    # Several columns stored apart, each a piece of every row of the result: read a band of rows at a time across the
    # columns, not as one region that decodes each whole column beside the result before it is spread over the rows.
    ("narrow", "a.numpy()", 0, 32 * NARROW, 8 * MIB),
    ("narrow", "a[:, 3:20]", 0, 17 * NARROW, 8 * MIB),
    # Folds along the rows of those columns, whose blocks all fit what a read keeps: the columns arrive lane by lane
    # into a few states a row, one block at a time, rather than every block kept decoded for tiles across them all.
    ("narrow", "qel.sum(a, 1)", 0, NARROW, NARROW + 16 * MIB),
    ("narrow", "qel.sum(a * 2.0, 1)", 0, NARROW, NARROW + 16 * MIB),
    ("narrow", "qel.mean(qel.flip(a, 0), 1)", 0, NARROW, NARROW + 16 * MIB),
    # A reduction of a reshape, each of whose tiles takes a piece of every column's block: the block row is kept
    # decoded, and the tiles that take their pieces from it stay small beside it.
    ("narrow", "qel.sum(qel.reshape(a, (131_072, 64)), 0)", 32 * NARROW, 64 * 8, 16 * MIB),
    ("columns", "qel.sum(qel.reshape(a, (-1,)))", 4 * COLUMN, 0, 16 * MIB),
    # Read out, a reshape of the columns is one region whose blocks are decoded into the result one after another:
    # regions of its read size would each take a piece of every column's block, and keep them all decoded beside it.
    ("columns", "qel.reshape(a, (-1,))", 0, 4 * COLUMN, COLUMN + 16 * MIB),
    # A statistic along the rows broadcast back over them: each piece of the read asks it for its own rows, which a
    # read of the piece's rows gives; read over the whole box its reader declared, it would hold all of it at once.
    ("rows", "qel.sum(a - qel.broadcast(qel.insert_dim(qel.mean(a, 1), 1), a.shape), 0)", ROWS_BLOCK, 4 * 8,
     88 * MIB),
    ("rows", "qel.sum((a - (s := qel.broadcast(qel.insert_dim(qel.mean(a, 1), 1), a.shape))) * (a - s), 1)",
     ROWS_BLOCK, 4_000_000 * 8, 88 * MIB),
]


# The address sanitizer keeps freed memory aside for a while and pads every buffer.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's memory is not the read's")
@pytest.mark.parametrize("layout, call, block, result, beside", CALLS, ids=[c[1] for c in CALLS])
def test_a_read_holds_one_block_and_its_result(layout, call, block, result, beside):
    peak, again = peak_and_again(layout, call, block or COLUMN)
    assert peak <= block + result + beside, f"{peak / MIB:.0f} MiB"
    assert again


SHORT_OF_MEMORY = """
import os
import resource
import sys

import numpy as np

import qel

FILTER, CALL = sys.argv[1], sys.argv[2]
STEP = 128 << 10
# One block of 22.9 MiB: decoded in pieces under one shuffle filter.
x = np.random.default_rng(5).random((750_000, 4))
a = qel.compact(qel.asarray(x), params={"block_shape": [750_000, 4], "filters": [FILTER]})
# What the call gives, from NumPy: no read has run in this process before the attempts.
expected = {"a[5:9]": x[5:9], "a.numpy()": x, "qel.sum(a)": np.sum(x)}[CALL]


def size():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith("VmSize:"))


def attempt(extra):
    # The call in a child forked from here, so that each attempt starts from the same memory, with `extra` bytes of
    # address space past what the process holds.
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        resource.setrlimit(resource.RLIMIT_AS, (size() + extra, resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            value = eval(CALL)
            value = value if isinstance(value, (float, np.ndarray)) else value.numpy()
            outcome = "ok" if np.allclose(value, expected, rtol=1e-12, atol=0) else "wrong"
        except MemoryError:
            outcome = "MemoryError"
        except BaseException as e:
            outcome = f"{type(e).__name__}: {e}"
        os.write(w, outcome.encode()[:1000])
        os._exit(0)
    os.close(w)
    with os.fdopen(r, "rb") as f:
        outcome = f.read().decode()
    _, status = os.waitpid(pid, 0)
    return outcome if os.waitstatus_to_exitcode(status) == 0 else f"status {status}"


# The least address space the call needs, to a step.
low, high = 0, 8 << 20
while attempt(high) != "ok":
    assert high < 1 << 32, attempt(high)
    low, high = high, 2 * high
while high - low > STEP:
    middle = (low + high) // 2 // STEP * STEP
    if attempt(middle) == "ok":
        high = middle
    else:
        low = middle
print(high)
# Every limit short of it, a step apart, from a MiB up: the stack and the interpreter's own small objects need some.
for extra in range(1 << 20, high, STEP):
    print(attempt(extra))
"""


# Under one shuffle filter the block is decoded in pieces: its buffer, a piece's scratch and the stream's window are
# taken one after another, and any of them may be the one memory lacks.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's memory is not the read's")
@pytest.mark.parametrize("filter_name", ["byte-shuffle", "bit-shuffle"])
@pytest.mark.parametrize("call", ["a[5:9]", "a.numpy()", "qel.sum(a)"])
def test_a_read_short_of_memory_raises_memory_error_at_every_limit(filter_name, call):
    run = subprocess.run([sys.executable, "-c", SHORT_OF_MEMORY, filter_name, call], capture_output=True, text=True,
                         timeout=600)
    assert run.returncode == 0, run.stderr
    need, *outcomes = run.stdout.splitlines()
    # The read itself needs memory: most limits below its need refuse it.
    assert outcomes.count("MemoryError") > len(outcomes) // 2, need
    assert set(outcomes) <= {"MemoryError", "ok"}, [o for o in outcomes if o not in ("MemoryError", "ok")]


# After a read the process holds what it held before, but for a few large buffers it keeps for the next read: the
# table's blocks are no longer in the process, whatever the allocator's heap does with what it is given back (it would
# keep freed blocks under its threshold, which rises with each large buffer freed, and keep one heap per thread).
# `threads` readers each pass over tables of their own at once, under an address space of about 1 GiB (the child's own
# at the start, its BLAS library held to one thread, and 896 MiB more), with the allocator's settings as they are; each
# thread's own heap keeps a few MiB of small buffers and NumPy's results beside the pool.
AFTER_CHILD = """
import os
import resource
import sys
import threading

import numpy as np

import qel

THREADS, ROWS, COLUMNS, TABLES, CALLS = map(int, sys.argv[1:6])


def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) << 10 for line in f if line.startswith(key + ":"))


# Blocks of whole columns, of 2,000,000 bytes at 250,000 rows; values that compress well, so that the tables take
# little of the process.
params = {"block_shape": [ROWS, 1], "block_shape_fixed_dims": [False, True], "block_size": ROWS * 8}
tables = [
    [qel.compact((np.arange(ROWS * COLUMNS, dtype=np.float64) % (1000.0 + 7 * t + k)).reshape(ROWS, COLUMNS),
                 params=params) for k in range(TABLES)]
    for t in range(THREADS)
]
want = [[(np.arange(ROWS * COLUMNS, dtype=np.float64) % (1000.0 + 7 * t + k)).reshape(ROWS, COLUMNS).sum(1) * 2.0
         for k in range(TABLES)] for t in range(THREADS)]
before = status("RssAnon")
if THREADS > 1:
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize") + (896 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
errors = []


def reader(t):
    try:
        for _ in range(CALLS):
            for c, w in zip(tables[t], want[t]):
                assert np.allclose(np.asarray(qel.sum(c * 2.0, 1)), w)
    except BaseException as e:
        errors.append(repr(e))


threads = [threading.Thread(target=reader, args=(t,)) for t in range(THREADS)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
print(status("RssAnon") - before, errors)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's memory is not the read's")
@pytest.mark.parametrize(
    "threads, rows, columns, tables, calls",
    [
        # Five sums across a 191 MiB table of 100 columns, one after another.
        (1, 250_000, 100, 1, 5),
        # Five readers at once, each over 4 tables of 38 MiB, 3 times.
        (5, 250_000, 20, 4, 3),
    ],
    ids=["one table five times", "five threads"],
)
def test_a_read_leaves_at_most_a_small_pool(threads, rows, columns, tables, calls):
    beside = 0 if threads == 1 else 4 * MIB * threads
    env = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}
    run = subprocess.run([sys.executable, "-c", AFTER_CHILD, *map(str, (threads, rows, columns, tables, calls))],
                         capture_output=True, text=True, timeout=600, env=env)
    assert run.returncode == 0, run.stderr
    held, errors = run.stdout.split(maxsplit=1)
    assert errors.strip() == "[]"
    assert int(held) <= 32 * MIB + beside, f"{int(held) / MIB:.0f} MiB"
