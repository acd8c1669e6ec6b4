"""Ctrl-C during long calls: the call stops with KeyboardInterrupt soon, and leaves files as a failed call does;
signal handlers never run short of stack at the bottom of a deep read; threads that still work when the
interpreter exits let the process exit normally.

Each case runs in a child process that is sent SIGINT once the call is under way, as a terminal sends it; the
call's whole work would take hours (or, waiting for a lock, forever), so only a call that stops early ends
within the timeout: a net for a hang, never a measure of speed. The child sets the handler it relies on: a process started in the background by a script
inherits SIGINT ignored.
"""
import os
import signal
import struct
import subprocess
import sys
import time

import numpy as np
import pytest
import qel

# A child that stops on Ctrl-C ends within seconds, even under the sanitizers on a loaded machine; batches of children
# and calls that take seconds before their first check get more.
TIMEOUT = 60
SLOW_TIMEOUT = 300

PRELUDE = """
import io, os, signal, sys, threading, time
import numpy as np
import qel

signal.signal(signal.SIGINT, signal.default_int_handler)
path = sys.argv[1]
# 10^11 elements, about 800 GB once evaluated: compressing them takes hours.
HUGE = qel.tile(qel.asarray(np.arange(1000.0)), 10**8)


def run(call):
    # Inside the try: a busy machine may hold this process between the line and the call past the moment
    # SIGINT comes, and the stop is then the same.
    try:
        print("started", flush=True)
        call()
    except KeyboardInterrupt:
        print("interrupted")
    else:
        print("finished")
"""

# What each call works on, and the call.
LONG_CALLS = {
    # 10^8 elements through 1,000 sines each; a region of the read is long work already.
    "read-out of a lazy expression": """
x = qel.asarray(np.ones((10**4, 1), np.float32)) + qel.asarray(np.ones((1, 10**4), np.float32))
for _ in range(1000):
    x = qel.sin(x)
call = (x > 0).numpy
""",
    "reduction over a broadcast": """
call = lambda: qel.sum(qel.broadcast(qel.asarray(np.ones((1, 1))), (10**7, 10**7))).item()
""",
    "compaction of a lazy tile": "call = lambda: qel.compact(HUGE)\n",
    "write to a new file": "call = lambda: qel.write_array(HUGE, path)\n",
    "append to a file": "call = lambda: qel.write_array(HUGE, path, append=True)\n",
    "write to a file-like object": "call = lambda: qel.write_array(HUGE, io.BytesIO())\n",
    # Blocks taken as the pieces store them, then hours of compression.
    "write of a join of compact pieces to a new file": """
piece = qel.compact(np.arange(2.0**17), params={"block_shape": [1 << 16]})
call = lambda: qel.write_array(qel.concatenate([piece] * 4 + [HUGE]), path, params={"block_shape": [1 << 16]})
""",
    "append of a join of compact pieces": """
piece = qel.compact(np.arange(2.0**17), params={"block_shape": [1 << 16]})
call = lambda: qel.write_array(qel.concatenate([piece] * 4 + [HUGE]), path, append=True,
                               params={"block_shape": [1 << 16]})
""",
    # One block that takes seconds to compress: the stop comes only after it, and must still undo the write.
    "write of one large block to a new file": """
ONE_BLOCK = {"block_shape": [1 << 23], "compression_level": 19}
x = np.random.default_rng(0).integers(0, 1000, 1 << 23).astype(np.float64)
call = lambda: qel.write_array(x, path, params=ONE_BLOCK)
""",
    "append of one large block": """
ONE_BLOCK = {"block_shape": [1 << 23], "compression_level": 19}
x = np.random.default_rng(0).integers(0, 1000, 1 << 23).astype(np.float64)
call = lambda: qel.write_array(x, path, append=True, params=ONE_BLOCK)
""",
}


# Starts the interpreter again (argv[1:]) with the main thread's stack limit, soft and hard, at most argv[0]
# bytes: the limit a process starts with sizes its main thread's stack.
ON_STACK = """
import os, resource, sys
size = int(sys.argv[1])
_, hard = resource.getrlimit(resource.RLIMIT_STACK)
if hard != resource.RLIM_INFINITY:
    size = min(size, hard)
resource.setrlimit(resource.RLIMIT_STACK, (size, size))
os.execv(sys.executable, [sys.executable, *sys.argv[2:]])
"""


def child_command(script, *args, stack=None):
    """The command that runs PRELUDE + script in a child, started with a main-thread stack of `stack` bytes if
    given, else the one this process has."""
    command = ["-c", PRELUDE + script, *map(str, args)]
    if stack is not None:
        command = ["-c", ON_STACK, str(stack), *command]
    return [sys.executable, *command]


def run_child(script, *args, interrupt=True, stack=None, timeout=TIMEOUT):
    """The child's output after "started"; with `interrupt`, the child is sent SIGINT half a second after it."""
    child = subprocess.Popen(child_command(script, *args, stack=stack),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "started\n"
        if interrupt:
            time.sleep(0.5)
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=timeout)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    return out.splitlines()


@pytest.mark.parametrize("name", LONG_CALLS)
def test_a_long_call_stops_on_ctrl_c_and_leaves_files_as_they_were(name, tmp_path):
    path = tmp_path / "out.qel"
    before = None
    if name.startswith("append"):
        qel.write_array(np.arange(10.0), path)
        before = path.read_bytes()
    timeout = SLOW_TIMEOUT if "large block" in name else TIMEOUT
    assert run_child(LONG_CALLS[name] + "run(call)\n", path, timeout=timeout) == ["interrupted"]
    # A file the call created is removed; an appended file is cut back to its earlier bytes.
    assert (path.read_bytes() if path.exists() else None) == before


# Reductions of a column store whose block row (200,000 x 200 f64 in blocks of one column of the table's height:
# 305 MiB) passes the largest budget, so that each reads the table in bands of up to 256 MiB, gathering every column's
# block into the band's rows and folding it. The calls repeat until the stop, which comes within one of them (a band's
# gather and fold ask for it about once a MiB, as the C++ tests count); the next call gives the values of one made
# before.
BAND_REDUCTIONS = {
    "sum": "qel.sum(c)",
    "sum along the rows": "qel.sum(c, 1)",
    "sum along the columns": "qel.sum(c, 0)",
    "mean of an expression along the rows": "qel.mean(c * 2.0, 1)",
}

BAND_REDUCTION = """
# Values that compress well: the table takes little memory beside the band.
c = qel.compact(qel.asarray(np.arange(200_000.0).reshape(-1, 1)) + qel.asarray(np.arange(200.0)),
                params={{"block_shape": [200_000, 1]}})
reduction = lambda: {call}.numpy()
before = reduction()


def repeated():
    while True:
        reduction()


run(repeated)
print(np.array_equal(reduction(), before))
"""


@pytest.mark.parametrize("name", BAND_REDUCTIONS)
def test_a_band_reduction_stops_on_ctrl_c_and_the_next_call_is_right(name):
    assert run_child(BAND_REDUCTION.format(call=BAND_REDUCTIONS[name]), "-") == ["interrupted", "True"]


# Calls on one block of 61 MiB, which is decoded in pieces of a MiB under one shuffle filter: nearly all of each call
# is the block's decode, which asks for the stop between its pieces (as the C++ tests count). The calls repeat until
# the stop; the next call gives the values of one made before.
ONE_BLOCK_CALLS = ["a.numpy()", "qel.sum(a)", "qel.sum(a, 1)", "a[5:9]"]

ONE_BLOCK_READ = """
a = qel.compact(qel.asarray(np.random.default_rng(7).random((2_000_000, 4))),
                params={{"block_shape": [2_000_000, 4], "filters": ["{filter}"]}})
reduction = lambda: np.asarray({call})
before = reduction()


def repeated():
    while True:
        reduction()


run(repeated)
print(np.array_equal(reduction(), before))
"""


@pytest.mark.parametrize("filter_name", ["byte-shuffle", "bit-shuffle"])
@pytest.mark.parametrize("call", ONE_BLOCK_CALLS)
def test_a_read_of_one_large_block_stops_on_ctrl_c_and_the_next_call_is_right(filter_name, call):
    assert run_child(ONE_BLOCK_READ.format(filter=filter_name, call=call), "-") == ["interrupted", "True"]


# A FIFO's open waits for its other end, which no one opens here: only the stop ends these calls.
FIFO_CALLS = {
    "read": "qel.read_array(path)",
    "append": "qel.write_array(np.arange(3.0), path, append=True)",
}


@pytest.mark.parametrize("call", FIFO_CALLS)
def test_an_open_that_waits_stops_on_ctrl_c(call, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    assert run_child(f"run(lambda: {FIFO_CALLS[call]})\n", fifo) == ["interrupted"]


def test_only_a_regular_file_is_mapped(tmp_path):
    # Refused before the open, which would wait for the FIFO's other end.
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    script = """
def refused():
    try:
        qel.read_array(path, mmap=True)
    except RuntimeError as e:
        print(e)
run(refused)
"""
    done = subprocess.run([sys.executable, "-c", PRELUDE + script, str(fifo)], capture_output=True, text=True,
                          timeout=TIMEOUT)
    assert done.stdout.splitlines() == [
        "started", f"IO error: {fifo} is a FIFO, not a regular file, and cannot be mapped", "finished"], done.stderr
    with pytest.raises(RuntimeError, match="^IO error: /dev/null is a character device, not a regular file"):
        qel.read_array("/dev/null", mmap=True)


# A main-thread stack as small as containers, CI runners and programs that embed Python often give.
SMALL_MAIN_STACK = 2 << 20

RAISING_ALARM = """
class Alarm(Exception):
    pass


def alarm(*_):
    raise Alarm()


signal.signal(signal.SIGALRM, alarm)
signal.setitimer(signal.ITIMER_REAL, 0.5)
try:
    run(call)
except Alarm:
    print("alarm")
"""


@pytest.mark.parametrize("name", ["compaction of a lazy tile", "reduction over a broadcast",
                                  "write to a file-like object"])
def test_a_raising_handler_stops_a_shallow_call_on_a_small_stack(name):
    # Far less than 2 MiB is left below the call, but the call has not gone deep: the handler runs where the call
    # checks, and its exception ends the call long before its hours of work.
    assert run_child(LONG_CALLS[name] + RAISING_ALARM, "-", interrupt=False, stack=SMALL_MAIN_STACK) == ["alarm"]


# A signal handler that needs a few hundred KiB of C stack, as Python code recursing through C does.
NESTED_HANDLER = """
import resource
sys.setrecursionlimit(10_000)
soft, hard = resource.getrlimit(resource.RLIMIT_STACK)
# The search below descends as far as the stack allows: an unlimited one is held to the common 8 MiB.
if hard == resource.RLIM_INFINITY or hard >= 8 << 20:
    resource.setrlimit(resource.RLIMIT_STACK, (8 << 20, hard))


def nested(levels):
    # Each level holds a sort's state on the C stack (some KiB): 80 levels take about 400 KiB, far below the
    # C recursion limit of Python 3.12 (1,500 calls).
    return 0 if levels == 0 else sorted([0], key=lambda _: nested(levels - 1))[0]


nested(80)
handled = 0


def handler(*_):
    global handled
    handled += 1
    nested(80)


signal.signal(signal.SIGALRM, handler)


def chain(a, depth):
    for _ in range(depth):
        a = a + 1.0
    return a


def deepest(leaf):
    # The deepest chain of additions over `leaf` that the stack guard lets a read descend.
    low, high = 0, 1
    while True:
        try:
            chain(leaf(), high).numpy()
        except RecursionError:
            break
        low, high = high, 2 * high
    while high - low > 1:
        middle = (low + high) // 2
        try:
            chain(leaf(), middle).numpy()
            low = middle
        except RecursionError:
            high = middle
    return low
"""

# The guide's case: the read's regions reach every depth, the deepest with little more than the guard's reserve
# below them, while an alarm runs the handler every 20 ms.
ALARMS_IN_A_DEEP_READ = NESTED_HANDLER + """
depth = deepest(lambda: qel.asarray(np.ones(1)))
a = chain(qel.asarray(np.ones(100_000)), depth - 50)
signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
out = a.numpy()
signal.setitimer(signal.ITIMER_REAL, 0)
print(handled > 0, out[0] == depth - 49)
"""

# All of the read's work at the bottom of the chain: a reduction that would take hours.
CTRL_C_AT_THE_BOTTOM = NESTED_HANDLER + """
def reduction(n):
    return qel.sum(qel.broadcast(qel.asarray(np.ones((1, 1))), (n, n)))


depth = deepest(lambda: reduction(2))
a = chain(reduction(10**7), depth - 50)
signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
run(a.item)
signal.setitimer(signal.ITIMER_REAL, 0)
# The alarms that came during the read were handled once it had returned.
print(handled > 0)
"""


# The stack the main thread starts with: the one this process has (held to 8 MiB by the handler's prelude), and a
# small one, where less than 2 MiB is left everywhere and only the read's own descent makes the handlers wait.
MAIN_STACKS = {"default stack": None, "2 MiB stack": SMALL_MAIN_STACK}


@pytest.mark.parametrize("stack", MAIN_STACKS.values(), ids=MAIN_STACKS.keys())
def test_signal_handlers_in_a_deep_read_have_the_stack_they_need(stack):
    # The handler would overflow the stack if it ran at the bottom of the read: it runs higher up instead. In
    # several children at once, since a child reaches the bottom with an alarm due only now and then.
    children = [subprocess.Popen(child_command(ALARMS_IN_A_DEEP_READ, "-", stack=stack),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(6)]
    for child in children:
        out, err = child.communicate(timeout=SLOW_TIMEOUT)
        assert child.returncode == 0, err
        assert out.splitlines() == ["True True"]


@pytest.mark.parametrize("stack", MAIN_STACKS.values(), ids=MAIN_STACKS.keys())
def test_a_deep_read_stops_on_ctrl_c_where_no_handler_can_run(stack):
    # Every check of the read comes at the bottom, where the handlers wait: Ctrl-C still stops the read.
    assert run_child(CTRL_C_AT_THE_BOTTOM, "-", stack=stack) == ["interrupted", "True"]


# Handlers that start reads of their own while a deep read runs, an alarm coming during the reads they start: each
# read a handler starts is judged by where the outermost one began, so that reads nested in handlers cannot take
# the stack a little at a time until one of them finds none left.
READS_IN_HANDLERS = NESTED_HANDLER + """
depth = deepest(lambda: qel.asarray(np.ones(1)))
started = 0


def reading_handler(*_):
    global handled, started
    handled += 1
    if started < 40:
        started += 1
        chain(qel.asarray(np.ones(100_000)), depth // 8).numpy()


signal.signal(signal.SIGALRM, reading_handler)
a = chain(qel.asarray(np.ones(100_000)), depth - 50)
out = []
signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
run(lambda: out.append(a.numpy()))
signal.setitimer(signal.ITIMER_REAL, 0)
print(handled > 0, out[0][0] == depth - 49)
"""


def test_reads_started_by_handlers_during_a_deep_read_cannot_use_up_the_stack():
    # Where less than 2 MiB is left everywhere, a handler runs only near where the outermost read began.
    assert run_child(READS_IN_HANDLERS, "-", interrupt=False, stack=SMALL_MAIN_STACK) == ["finished", "True True"]


# A child forked from a thread other than the main one: the forking thread is the child's main thread, where its
# handlers run and where Ctrl-C stops a call. A call on the parent's main thread comes first, so that nothing the
# module learnt of the parent's main thread outlives the fork.
FORKED_FROM_A_THREAD = """
import warnings
warnings.simplefilter("ignore", DeprecationWarning)
qel.sum(qel.asarray(np.ones(10))).item()


def fork_and_run():
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            run(lambda: os.write(w, b"x") and call())
            status = 0
        finally:
            sys.stdout.flush()
            os._exit(status)
    # Sent from here: a call that holds the interpreter lock leaves no thread of the child to send it.
    os.read(r, 1)
    time.sleep(0.5)
    os.kill(pid, signal.SIGINT)
    _, status = os.waitpid(pid, 0)
    print(os.waitstatus_to_exitcode(status))


thread = threading.Thread(target=fork_and_run)
thread.start()
thread.join()
"""


@pytest.mark.parametrize("name", ["reduction over a broadcast", "write to a file-like object"])
def test_ctrl_c_stops_a_call_in_a_child_forked_from_a_thread(name, tmp_path):
    assert run_child(LONG_CALLS[name] + FORKED_FROM_A_THREAD, tmp_path / "out.qel", interrupt=False) == [
        "interrupted", "0"]


APPEND_WAITING = """
run(lambda: qel.write_array(np.arange(5.0), path, append=True))
"""

HOLDER = """
import fcntl, sys, time
with open(sys.argv[1], "rb") as held:
    fcntl.flock(held, fcntl.LOCK_EX)
    print("held", flush=True)
    sys.stdin.read()
"""


def test_an_append_waiting_for_the_file_lock_stops_on_ctrl_c_and_writes_nothing(tmp_path):
    path = tmp_path / "held.qel"
    qel.write_array(np.arange(10.0), path)
    before = path.read_bytes()
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(path)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        assert run_child(APPEND_WAITING, path) == ["interrupted"]
    finally:
        holder.communicate(timeout=TIMEOUT)
    # The write never started: nothing appears once the lock is free either.
    assert path.read_bytes() == before


def grow_data_section(path, extra):
    """Lengthens the block data of the archive at `path` by `extra` bytes of a hole at the file's end."""
    data = path.read_bytes()
    # The section descriptor: table offset and length, data offset and length (little-endian u64); the data
    # section is the archive's last.
    for at in range(len(data) - 31):
        table_offset, table_length, data_offset, data_length = struct.unpack_from("<4Q", data, at)
        if (data_offset + data_length == len(data) and table_length % 24 == 0 and table_length > 0
                and table_offset + table_length <= data_offset):
            break
    else:
        raise AssertionError("no section descriptor found")
    patched = bytearray(data)
    struct.pack_into("<Q", patched, at + 24, data_length + extra)
    path.write_bytes(bytes(patched))
    with open(path, "r+b") as f:
        f.truncate(len(data) + extra)


READ_GROWING = """
HOLE = int(sys.argv[2])


def resident():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def peak():
    # This process's own high-water mark: getrusage's would include the parent's, inherited across exec.
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) << 10 for line in status if line.startswith("VmHWM:"))


start = resident()


def interrupt_once_reading():
    while resident() < start + (64 << 20):
        time.sleep(0.005)
    os.kill(os.getpid(), signal.SIGINT)


threading.Thread(target=interrupt_once_reading, daemon=True).start()
run(lambda: qel.read_array(path))
# The read stopped long before it had brought the whole section into memory.
print(peak() < HOLE // 2)
"""


def test_reading_a_big_archive_stops_on_ctrl_c(tmp_path):
    # A data section of 4 GiB (a hole of the file, read as zeros): the read is sent SIGINT once 64 MiB
    # of it is in memory, and must stop well before the rest follows.
    path = tmp_path / "big.qel"
    qel.write_array(np.arange(1000.0), path)
    hole = 4 << 30
    grow_data_section(path, hole)
    assert qel.read_array(path, mmap=True).shape == (1000,)
    assert run_child(READ_GROWING, path, hole, interrupt=False) == ["interrupted", "True"]


# Threads still working when the interpreter exits: every process must exit with status 0, as it does with NumPy.
DAEMON_AT_EXIT = {
    "read-outs in a loop": """
x = np.arange(10**6, dtype=np.float64)
def work():
    while True:
        (qel.asarray(x) + 1).numpy()
threading.Thread(target=work, daemon=True).start()
time.sleep(0.1)
""",
    "one long reduction": """
def work():
    qel.sum(qel.broadcast(qel.asarray(np.arange(1000.0).reshape(1, 1000)), (10**7, 1000))).item()
threading.Thread(target=work, daemon=True).start()
time.sleep(0.01)
""",
    # Python code the call runs (the file's write releases the lock) is where such a thread may be ended.
    "writes to files in a loop": """
x = np.arange(10**5, dtype=np.float64)
def work(k):
    while True:
        with open(f"{path}.{k}", "wb") as f:
            qel.write_array(x, f)
for k in range(2):
    threading.Thread(target=work, args=(k,), daemon=True).start()
time.sleep(0.1)
""",
    # The write compresses without the interpreter lock and takes it for the object's calls, where the exit ends
    # the threads.
    "lazy arrays written to BytesIO objects": """
for _ in range(2):
    threading.Thread(target=qel.write_array, args=(HUGE, io.BytesIO()), daemon=True).start()
time.sleep(0.1)
""",
}
# Once a sub-interpreter has existed, the interpreter's own check of which thread holds its lock says yes to all.
DAEMON_AT_EXIT["writes to files in a loop, a sub-interpreter made first"] = """
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
interpreters.destroy(interpreters.create())
""" + DAEMON_AT_EXIT["writes to files in a loop"]


# A daemon thread blocked in a file object's `write` through the whole of the interpreter's finalization: once the
# interpreter is gone, the process's exit closes the pipe's read end, which fails the write, and waits a second
# before it ends. The thread wakes with no interpreter left, and Python ends it as it asks for the lock: its
# unwinding through the write must release nothing (a built-in method freed then aborts the process).
ENDED_AFTER_FINALIZATION = """
import ctypes

libc = ctypes.CDLL(None)
r, w = os.pipe()
os.set_blocking(w, False)
try:
    while True:
        os.write(w, bytes(4096))
except BlockingIOError:
    pass
os.set_blocking(w, True)
libc.__cxa_atexit.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
# Run at the exit in the reverse order.
libc.__cxa_atexit(ctypes.cast(libc.sleep, ctypes.c_void_p), 1, None)
libc.__cxa_atexit(ctypes.cast(libc.close, ctypes.c_void_p), r, None)

pipe = open(w, "wb", buffering=0)
positions = io.BytesIO()


class Sink:
    # Each look-up makes a new bound method of a built-in object: the write holds the only reference to it.
    def __getattr__(self, name):
        return getattr(pipe if name == "write" else positions, name)


native_id = []


def work():
    native_id.append(threading.get_native_id())
    qel.write_array(np.arange(10.0), Sink())


threading.Thread(target=work, daemon=True).start()
while not native_id:
    time.sleep(0.001)
# Until the thread waits in a system call on the full pipe (its first argument is the pipe's write end).
while True:
    with open(f"/proc/self/task/{native_id[0]}/syscall") as f:
        fields = f.read().split()
    if fields[0] not in ("running", "-1") and int(fields[1], 16) == w:
        break
    time.sleep(0.001)
print("blocked")
"""


def test_a_thread_ended_after_the_interpreter_is_gone_releases_nothing():
    child = subprocess.run([sys.executable, "-c", PRELUDE + ENDED_AFTER_FINALIZATION, "-"], capture_output=True,
                           text=True, timeout=TIMEOUT)
    assert (child.returncode, child.stdout, child.stderr) == (0, "blocked\n", "")


@pytest.mark.parametrize("name", DAEMON_AT_EXIT)
def test_threads_still_working_at_exit_let_the_process_exit(name, tmp_path):
    # Twenty processes at once: the fault hit where the exit caught a thread taking the interpreter lock back.
    # The end of such a thread unwinds through the module's frames, so a sanitizer build checks what they do with
    # it: it reports a fault on stderr (and exits with status 1 only where told to halt on it).
    children = [subprocess.Popen([sys.executable, "-c", PRELUDE + DAEMON_AT_EXIT[name], str(tmp_path / str(k))],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True) for k in range(20)]
    failures = []
    for child in children:
        _, err = child.communicate(timeout=SLOW_TIMEOUT)
        if child.returncode != 0 or "runtime error" in err:
            failures.append((child.returncode, err[-300:]))
    assert failures == []


# Daemon threads writing to paths when the main thread returns: a new file and an append, caught at a random
# point of their work.
PATH_WRITES_AT_EXIT = """
import random
new, old = sys.argv[1], sys.argv[2]
before = os.path.getsize(old)
# 10^9 elements: writes of seconds.
big = qel.tile(qel.asarray(np.arange(1000.0)), 10**6)
for target, append in ((new, False), (old, True)):
    threading.Thread(target=qel.write_array, args=(big, target), kwargs={"append": append}, daemon=True).start()
while not (os.path.exists(new) and os.path.getsize(new) > 0 and os.path.getsize(old) > before):
    time.sleep(0.001)
time.sleep(random.random() / 5)
"""


def test_path_writes_of_daemon_threads_are_undone_at_exit(tmp_path):
    # Each process exits normally and quietly, and leaves no trace of the writes: the new file is gone and the
    # appended one has its earlier bytes. Sixteen processes at once, each caught at another point.
    old = tmp_path / "old.qel"
    qel.write_array(np.arange(10.0), old)
    before = old.read_bytes()
    runs = range(16)
    for k in runs:
        (tmp_path / f"old{k}.qel").write_bytes(before)
    children = [subprocess.Popen([sys.executable, "-c", PRELUDE + PATH_WRITES_AT_EXIT, str(tmp_path / f"new{k}.qel"),
                                  str(tmp_path / f"old{k}.qel")], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 text=True) for k in runs]
    for child in children:
        _, err = child.communicate(timeout=SLOW_TIMEOUT)
        assert (child.returncode, err) == (0, "")
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(["old.qel"] + [f"old{k}.qel" for k in runs])
    for k in runs:
        assert (tmp_path / f"old{k}.qel").read_bytes() == before
