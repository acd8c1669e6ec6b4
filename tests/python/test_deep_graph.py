"""Expression graphs deeper than the thread's stack can read: every kind of read refuses them with RecursionError
(on the main thread and on threads of any stack size), gives back what it took, and leaves the module and
shallower graphs working; every depth that fits keeps reading."""
import io
import json
import os
import re
import shutil
import subprocess
import sys
import threading

import numpy as np
import pytest

import qel
from support import run_threads

# Sanitizer builds take several times the stack per level and keep more of it in reserve.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
DEEP = 100_000
# Depths that read on the main thread and on a thread with the default stack size, but not on a small stack
# (small enough that the C library never hands it a cached default-sized stack, which it may up to 4 times
# the size asked for).
FITS = 900 if SANITIZED else 3_000
SMALL_STACK = (3 << 19) if SANITIZED else (1 << 20)
TOO_DEEP = re.escape("expression graph too deep to read (") + r"\d+" + re.escape(
    " levels); compact an intermediate result")


def too_deep(levels):
    return "^" + re.escape(f"expression graph too deep to read ({levels} levels); compact an intermediate result") + "$"


def chain(step, depth, start):
    a = start
    for i in range(depth):
        a = step(a, i)
    return a


def add_one(a, i):
    return a + 1.0


def negate(a, i):
    return -a


def cast_back_and_forth(a, i):
    return qel.cast(a, "f4" if i % 2 == 0 else "f8")


def flip(a, i):
    return a.flip(0)


def slice_all(a, i):
    return a.slice((slice(0, None),))


def select(a, i):
    return qel.where(True, a, 0.0)


STEPS = [add_one, negate, cast_back_and_forth, flip, slice_all, select]


@pytest.fixture(scope="module")
def deep():
    return chain(add_one, DEEP, qel.asarray(np.arange(4.0)))


def run_in_thread(f, stack_size=None):
    """Runs f() on a new thread (with the given stack size, else the default) and returns or raises its outcome."""
    outcome = {}

    def body():
        try:
            outcome["value"] = f()
        except BaseException as e:  # noqa: B036 - carried to the caller
            outcome["error"] = e

    old = threading.stack_size(stack_size) if stack_size else None
    try:
        t = threading.Thread(target=body)
        t.start()
    finally:
        if stack_size:
            threading.stack_size(old)
    t.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["value"]


READS = {
    "numpy": lambda a, tmp: a.numpy(),
    "numpy_out": lambda a, tmp: a.numpy(out=np.empty(a.shape)),
    "index": lambda a, tmp: a[1],
    "slice_index": lambda a, tmp: a[1:3],
    "plain": lambda a, tmp: a.plain(),
    "item_of_sum": lambda a, tmp: qel.sum(a).item(),
    "sum": lambda a, tmp: a.sum().numpy(),
    "compact": lambda a, tmp: qel.compact(a),
    "compact_method": lambda a, tmp: a.compact(),
    "write_path": lambda a, tmp: qel.write_array(a, tmp / "deep.qel", append=True),
    "write_bytesio": lambda a, tmp: qel.write_array(a, io.BytesIO()),
    "write_to": lambda a, tmp: a.write_to(io.BytesIO()),
    "concatenate": lambda a, tmp: qel.concatenate([a, a]).numpy(),
}


@pytest.mark.parametrize("read", READS.values(), ids=READS.keys())
def test_every_read_refuses_a_graph_too_deep(deep, read, tmp_path):
    with pytest.raises(RecursionError, match=TOO_DEEP):
        read(deep, tmp_path)
    # Nothing stayed borrowed: the same array refuses again the same way, and a shallow graph reads.
    with pytest.raises(RecursionError, match=TOO_DEEP):
        read(deep, tmp_path)
    np.testing.assert_array_equal((qel.asarray(np.arange(4.0)) + 1.0).numpy(), np.arange(4.0) + 1.0)


def test_the_message_counts_the_levels_of_the_graph(deep):
    # The array's own node, one per step, and the NumPy array at the bottom.
    with pytest.raises(RecursionError, match=too_deep(DEEP + 1)):
        deep.numpy()
    with pytest.raises(RecursionError, match=too_deep(DEEP + 2)):
        (deep * 2.0).numpy()


@pytest.mark.parametrize("step", STEPS)
def test_chains_of_every_kind_fit_or_refuse(step):
    x = np.arange(4.0)
    shallow = chain(step, FITS, qel.asarray(x))
    want = chain({add_one: lambda v, i: v + 1.0, negate: lambda v, i: -v,
                  cast_back_and_forth: lambda v, i: v.astype("f4" if i % 2 == 0 else "f8"),
                  flip: lambda v, i: v[::-1], slice_all: lambda v, i: v, select: lambda v, i: v}[step], FITS, x)
    np.testing.assert_array_equal(shallow.numpy(), want)
    with pytest.raises(RecursionError, match=TOO_DEEP):
        chain(step, DEEP, shallow).numpy()


def test_compacting_an_intermediate_result_reads_any_depth():
    a = qel.asarray(np.arange(4.0))
    for _ in range(DEEP // FITS + 1):
        a = qel.compact(chain(add_one, FITS, a))
    np.testing.assert_array_equal(a.numpy(), np.arange(4.0) + (DEEP // FITS + 1) * FITS)


def test_threads_check_their_own_stack(deep):
    # The default stack size reads what the main thread reads.
    np.testing.assert_array_equal(run_in_thread(lambda: chain(add_one, FITS, qel.asarray(np.zeros(2))).numpy()),
                                  np.full(2, float(FITS)))
    with pytest.raises(RecursionError, match=TOO_DEEP):
        run_in_thread(deep.numpy)
    # A graph that fits the main thread's stack but not a small thread's is refused there, not overflowed.
    with pytest.raises(RecursionError, match=too_deep(FITS + 1)):
        run_in_thread(chain(add_one, FITS, qel.asarray(np.zeros(2))).numpy, stack_size=SMALL_STACK)
    np.testing.assert_array_equal(run_in_thread(lambda: (qel.asarray(np.zeros(2)) + 1.0).numpy(), SMALL_STACK),
                                  np.ones(2))


def test_concurrent_refusals_leave_every_reader_working(deep):
    shallow = chain(add_one, 100, qel.asarray(np.arange(4.0)))

    def reader(k):
        for _ in range(5):
            with pytest.raises(RecursionError, match=TOO_DEEP):
                deep.numpy()
            np.testing.assert_array_equal(shallow.numpy(), np.arange(4.0) + 100)

    run_threads(reader, 4)


def test_chains_are_freed_on_other_threads_while_others_read(deep):
    # Each thread frees a long chain made on the main thread, without recursing, while the others read and are
    # refused without the interpreter lock: each thread's stack record and list of records to free are its own.
    shallow = chain(add_one, 100, qel.asarray(np.arange(4.0)))
    chains = [chain(add_one, 20_000, qel.asarray(np.arange(4.0))) for _ in range(4)]

    def worker(k):
        for _ in range(3):
            with pytest.raises(RecursionError, match=TOO_DEEP):
                deep.numpy()
            np.testing.assert_array_equal(shallow.numpy(), np.arange(4.0) + 100)
        chains[k] = None  # the last handle on a 20,000-node chain made on the main thread
        np.testing.assert_array_equal(shallow.numpy(), np.arange(4.0) + 100)

    run_threads(worker, 4)
    assert chains == [None] * 4


def test_a_forked_child_keeps_reading_and_freeing(deep):
    # The parent has read on this thread (its stack bounds are known) when it forks: the child's copy of them
    # holds, on its own thread and on a new one, and it frees a long chain without recursing.
    np.testing.assert_array_equal(chain(add_one, FITS, qel.asarray(np.zeros(2))).numpy(), np.full(2, float(FITS)))
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            np.testing.assert_array_equal(chain(add_one, FITS, qel.asarray(np.zeros(2))).numpy(),
                                          np.full(2, float(FITS)))
            with pytest.raises(RecursionError, match=too_deep(DEEP + 1)):
                deep.numpy()
            with pytest.raises(RecursionError, match=TOO_DEEP):
                run_in_thread(deep.numpy)
            long_chain = chain(add_one, DEEP, qel.asarray(np.zeros(2)))
            del long_chain
            status = 0
        finally:
            os._exit(status)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    with pytest.raises(RecursionError, match=too_deep(DEEP + 1)):
        deep.numpy()


STACK_LIMIT_LOWERED = """
import resource, sys
import numpy as np
import qel

fits, small = int(sys.argv[1]), int(sys.argv[2])
a = qel.asarray(np.zeros(2))
for _ in range(fits):
    a = a + 1.0
# The first read learns the main thread's stack under the limit the process started with.
print(a.numpy()[0])
soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
resource.setrlimit(resource.RLIMIT_STACK, (small, hard))
try:
    a.numpy()
except RecursionError as e:
    print(e)
resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))
print(a.numpy()[0])
"""


def test_the_main_thread_follows_its_stack_limit():
    # A graph that fits the stack the process started with is refused, not overflowed, once the limit is lowered
    # below what it needs, and reads again when the limit is raised back.
    done = subprocess.run([sys.executable, "-c", STACK_LIMIT_LOWERED, str(FITS), str(SMALL_STACK)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    first, refusal, again = done.stdout.splitlines()
    assert first == again == f"{float(FITS)}"
    assert re.match(TOO_DEEP, refusal)


# The start of the scripts below, each run in a child: a chain of additions, and a read that gives its first
# element or the refusal.
CHILD_PRELUDE = """
import json, os, resource, sys, threading
import numpy as np
import qel

def chain(depth):
    a = qel.asarray(np.zeros(2))
    for _ in range(depth):
        a = a + 1.0
    return a

def read(a):
    try:
        return float(a.numpy()[0])
    except RecursionError as e:
        return str(e)
"""

BELOW_THE_LIMIT = CHILD_PRELUDE + """
def nested(levels, then):
    # Each Python level reached through a C call takes the main thread's C stack, as a read's levels do: a sort
    # holds its state there (some KiB), so 400 levels take about 2 MiB, far below the C recursion limit of
    # Python 3.12 (1,500 calls).
    return then() if levels == 0 else sorted([0], key=lambda _: nested(levels - 1, then))[0]

soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
if sys.argv[1] == "lowered_after_a_read":
    print(read(chain(0)))
    resource.setrlimit(resource.RLIMIT_STACK, (64 << 10, hard))
    print(read(chain(500)))
else:
    # The first read takes the stack far down, then the limit falls far above where Python's own frames reach.
    print(read(chain(11_000)))
    resource.setrlimit(resource.RLIMIT_STACK, (1 << 20, hard))
    sys.setrecursionlimit(10_000)
    deep = chain(20_000)
    nested(400, lambda: print(read(deep)) or 0)
resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))
print(read(chain(10)))
"""


@pytest.mark.parametrize("case", ["lowered_after_a_read", "frames_below_a_lowered_limit"])
def test_frames_below_a_lowered_stack_limit_have_no_room(case):
    # A frame of the main thread below the bound of a limit lowered beneath what the thread already uses must not
    # be taken for a frame on another stack: the read is refused, not overflowed.
    done = subprocess.run([sys.executable, "-c", BELOW_THE_LIMIT, case], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    *_, refusal, again = done.stdout.splitlines()
    assert re.match(TOO_DEEP, refusal) or TOO_SMALL.match(refusal), refusal
    assert again == "10.0"


TOO_SMALL = re.compile(r"^this thread's stack \((\d+) KiB, (\d+) KiB of it left\) is too small to read: "
                       r"a read needs (\d+) KiB$")


SMALL_THREAD = """
import threading
import numpy as np
import qel

def read():
    try:
        (qel.asarray(np.zeros(2)) + 1.0).numpy()
    except RecursionError as e:
        print(e)

threading.stack_size(128 << 10)
t = threading.Thread(target=read)
t.start()
t.join()
"""


def test_a_stack_too_small_for_any_read_says_so():
    # In a process of its own: the C library may hand a new thread a cached stack up to 4 times the size asked.
    done = subprocess.run([sys.executable, "-c", SMALL_THREAD], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    found = TOO_SMALL.match(done.stdout.rstrip("\n"))
    assert found, done.stdout
    size, left, needs = map(int, found.groups())
    assert size == 128 and left < needs == (1024 if SANITIZED else 128)


NO_PROC = CHILD_PRELUDE + """
assert not os.path.exists("/proc/self/maps")
fits, small = int(sys.argv[1]), int(sys.argv[2])

def on_thread(f):
    out = []
    t = threading.Thread(target=lambda: out.append(f()))
    t.start()
    t.join()
    return out[0]

deep, shallow = chain(20_000), chain(fits)
seen = {"deep": read(deep), "shallow": read(shallow), "thread": on_thread(lambda: read(deep))}
soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
resource.setrlimit(resource.RLIMIT_STACK, (small, hard))
seen["lowered"] = read(shallow)
if hard == resource.RLIM_INFINITY:
    resource.setrlimit(resource.RLIMIT_STACK, (hard, hard))
    seen["unlimited"] = [read(deep), read(shallow)]
resource.setrlimit(resource.RLIMIT_STACK, (soft, hard))
seen["again"] = read(shallow)
print(json.dumps(seen))
"""

# Takes /proc away in a mount namespace of the command's own (a user namespace too when not root), then runs it;
# exits 77 where that cannot be done.
WITHOUT_PROC = ('umount -l /proc 2>/dev/null || mount -t tmpfs none /proc 2>/dev/null || exit 77; '
                '[ -e /proc/self/maps ] && exit 77; exec "$@"')


def run_without_proc(*command):
    unshare = shutil.which("unshare")
    if unshare is None:
        pytest.skip("no unshare here")
    as_root = [] if os.geteuid() == 0 else ["--map-root-user"]
    allowed = subprocess.run([unshare, "--mount", "--propagation", "private", *as_root, "sh", "-c", WITHOUT_PROC,
                              "sh", "true"], capture_output=True)
    if allowed.returncode != 0:
        pytest.skip("no mount namespace without /proc here")
    return subprocess.run([unshare, "--mount", "--propagation", "private", *as_root, "sh", "-c", WITHOUT_PROC, "sh",
                           *command], capture_output=True, text=True, timeout=60)


@pytest.mark.skipif(SANITIZED, reason="the sanitizer's runtime needs /proc")
def test_the_main_thread_is_bounded_without_proc():
    # Without /proc the C library cannot read the main thread's bounds: they are estimated from the top of its
    # stack and its limit (a fixed size when there is none), so that a graph too deep is refused, not overflowed.
    done = run_without_proc(sys.executable, "-c", NO_PROC, str(FITS), str(SMALL_STACK))
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert re.match(too_deep(20_001), seen["deep"]) and re.match(too_deep(20_001), seen["thread"])
    assert seen["shallow"] == seen["again"] == float(FITS)
    assert re.match(too_deep(FITS + 1), seen["lowered"])
    if "unlimited" in seen:
        assert re.match(too_deep(20_001), seen["unlimited"][0]) and seen["unlimited"][1] == float(FITS)
