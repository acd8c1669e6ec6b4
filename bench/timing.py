"""The timers every benchmark script shares (the scripts run as `python3 bench/<name>.py`, so this module is
found beside them)."""
import os
import subprocess
import sys
import time
import timeit


def best(stmt, number=1, repeat=7):
    """The best time per call of one statement over `repeat` rounds of `number` calls."""
    return min(timeit.repeat(stmt, number=number, repeat=repeat)) / number


def best_interleaved(stmts, number=1, repeat=9):
    """The best time per call of each statement, the statements timed in turn in every round, so that a
    change of the machine's load affects them alike."""
    best_times = [float("inf")] * len(stmts)
    for _ in range(repeat):
        for k, stmt in enumerate(stmts):
            start = time.perf_counter()
            for _ in range(number):
                stmt()
            best_times[k] = min(best_times[k], (time.perf_counter() - start) / number)
    return best_times


# One statement in a process of its own, so that its peak memory is its own: the input is made, the peak resident
# size is reset, one call is made, and the growth of the peak and the blocks it decoded are taken; then the statement
# and its reference are timed in turn. Prints "time reference-time peak-bytes decodes" (the reference time -1 where
# there is none).
FRESH_PROCESS = r"""
import ctypes
import sys
sys.path.insert(0, sys.argv[1])
import time
import numpy as np
import qel
from timing import best_interleaved

decoded = ctypes.CDLL(qel.__file__).qel_blocks_decoded_on_this_thread
decoded.restype = ctypes.c_uint64

setup, stmt, reference = sys.argv[2], sys.argv[3], sys.argv[4]
env = {"np": np, "qel": qel}
exec(setup, env)
call = compile(stmt, "<statement>", "eval")
check = compile(reference, "<reference>", "eval") if reference else None


def status(key):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(key))


open("/proc/self/clear_refs", "w").write("5")
before = status("VmRSS:")
decoded_before = decoded()
start = time.perf_counter()
try:
    eval(call, env)
except MemoryError:
    print("MemoryError")
    sys.exit()
first = time.perf_counter() - start
peak = status("VmHWM:") - before
decodes = decoded() - decoded_before
stmts = [lambda: eval(call, env)] + ([lambda: eval(check, env)] if check else [])
# Enough calls a round to outlast the timer's noise, fewer rounds for the slow reads.
times = best_interleaved(stmts, number=max(1, round(0.05 / first)), repeat=3 if first > 0.5 else 7)
print(times[0], times[1] if check else -1, peak, decodes)
"""


def fresh_process(setup, stmt, reference=None):
    """(time, reference time or None, peak growth in bytes, blocks decoded by one call) of `stmt` in a fresh process
    where `setup` has run, or the child's last line (MemoryError, or the error) where it failed."""
    done = subprocess.run([sys.executable, "-c", FRESH_PROCESS, os.path.dirname(os.path.abspath(__file__)), setup,
                           stmt, reference or ""], capture_output=True, text=True)
    fields = done.stdout.split()
    if done.returncode != 0 or len(fields) != 4:
        return (done.stdout + done.stderr).strip().splitlines()[-1:] or ["failed"]
    took, reference_took, peak, decodes = float(fields[0]), float(fields[1]), int(fields[2]), int(fields[3])
    return took, (reference_took if reference_took >= 0 else None), peak, decodes


def fresh_process_rows(rows, inputs):
    """Times each statement at each of its input shapes, a row each: `rows` holds (statement, reference or None, input name, shapes),
    `inputs` each input's (setup, description), the setup formatted with `shape` and `rows` (its first extent).
    Prints the time, the reference's, their ratio, the peak memory of one call and, where a shape has twice the rows
    of the one before it, the time's growth, and the blocks one call decoded."""
    print(f"{'statement (fresh process)':<76} {'time':>11} {'reference':>11}  ratio  {'peak':>9}  doubled  decodes")
    for stmt, reference, input_name, shapes in rows:
        setup, description = inputs[input_name]
        previous = None
        for shape in shapes:
            label = f"{stmt}, {' x '.join(map(str, shape))} {description}"
            measured = fresh_process(setup.format(shape=shape, rows=shape[0]), stmt, reference)
            if isinstance(measured, list):
                print(f"{label:<76} {measured[0]}", flush=True)
                previous = None
                continue
            took, reference_took, peak, decodes = measured
            cells = f"{reference_took * 1e3:8.2f} ms  {took / reference_took:5.2f}" if reference_took else \
                f"{'':>11}  {'':>5}"
            doubled = previous and shape[0] == 2 * previous[0][0] and shape[1:] == previous[0][1:]
            growth = f"  x{took / previous[1]:.2f}" if doubled else ""
            print(f"{label:<76} {took * 1e3:8.2f} ms {cells}  +{peak / 2**20:5.0f} MiB{growth:>8}  {decodes:7d}",
                  flush=True)
            previous = shape, took


# One statement in a process of its own, stopped by Ctrl-C: the input is made and the statement timed (the best of
# three calls); then it is started again and again, each time sent SIGINT from a thread at another point of its run
# (spread over it), and the time from the signal to the KeyboardInterrupt taken; the call after the stops gives the
# first call's values. Prints "time stops worst median same".
INTERRUPTED_PROCESS = r"""
import os
import signal
import sys
import threading
import time
import numpy as np
import qel

signal.signal(signal.SIGINT, signal.default_int_handler)
setup, stmt, points = sys.argv[1], sys.argv[2], int(sys.argv[3])
env = {"np": np, "qel": qel}
exec(setup, env)
call = compile(stmt, "<statement>", "eval")
took = float("inf")
for _ in range(3):
    start = time.perf_counter()
    first = eval(call, env)
    took = min(took, time.perf_counter() - start)
waits = []
for k in range(points):
    sent = []

    def interrupt(delay=took * (k + 0.5) / points):
        time.sleep(delay)
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    thread = threading.Thread(target=interrupt)
    thread.start()
    finished = False
    try:
        eval(call, env)
        finished = True
        thread.join()
    except KeyboardInterrupt:
        if not finished:
            waits.append(time.perf_counter() - sent[0])
        thread.join()
waits.sort()
same = np.array_equal(np.asarray(eval(call, env)), np.asarray(first))
print(took, len(waits), waits[-1] if waits else -1, waits[len(waits) // 2] if waits else -1, same)
"""


def interrupted_process(setup, stmt, points=20):
    """(time of one call, calls stopped, worst and median wait from SIGINT to KeyboardInterrupt, whether the next call
    gave the first call's values) of `stmt` in a fresh process where `setup` has run, or the child's last line."""
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_PROCESS, setup, stmt, str(points)], capture_output=True,
                          text=True)
    fields = done.stdout.split()
    if done.returncode != 0 or len(fields) != 5:
        return (done.stdout + done.stderr).strip().splitlines()[-1:] or ["failed"]
    return float(fields[0]), int(fields[1]), float(fields[2]), float(fields[3]), fields[4] == "True"


def interrupted_rows(rows, inputs):
    """Stops each statement at each of its input shapes by Ctrl-C, a row each: `rows` holds (statement, input name,
    shapes), `inputs` each input's (setup, description) as fresh_process_rows takes them. Prints the time of one call,
    how many of the stops came within a call (the others came after it), the worst and median wait from the signal to
    the KeyboardInterrupt, and whether the call after them was right."""
    print(f"{'statement stopped by Ctrl-C (fresh process)':<76} {'time':>11}  stops  {'worst':>9}  {'median':>9}  next")
    for stmt, input_name, shapes in rows:
        setup, description = inputs[input_name]
        for shape in shapes:
            label = f"{stmt}, {' x '.join(map(str, shape))} {description}"
            measured = interrupted_process(setup.format(shape=shape, rows=shape[0]), stmt)
            if isinstance(measured, list):
                print(f"{label:<76} {measured[0]}", flush=True)
                continue
            took, stops, worst, median, same = measured
            print(f"{label:<76} {took * 1e3:8.2f} ms  {stops:5d}  {worst * 1e3:6.1f} ms  {median * 1e3:6.1f} ms  "
                  f"{'right' if same else 'WRONG'}", flush=True)

