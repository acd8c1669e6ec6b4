"""The timers every benchmark script shares (the scripts run as `python3 bench/<name>.py`, so this module is
found beside them)."""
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
