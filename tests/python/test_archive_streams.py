"""Archives through streams and odd paths: what a failed or refused seek does to a read, what an object's
`__fspath__` raises, the operating-system errors of a path read, FIFOs and devices read by path, a writer whose
position does not move, a stream at its end, and appenders on daemon threads when the interpreter exits."""
import errno
import io
import os
import stat
import subprocess
import sys
import threading

import numpy as np
import pytest

import qel
from support import AbsoluteSeeks, assert_same_bytes, random_bytes


def archive_of(a, **kwargs):
    buf = io.BytesIO()
    qel.write_array(a, buf, **kwargs)
    return buf.getvalue()


# Two archives back to back: the first fits the 8192-byte read buffer, which takes the second with it.
FIRST, SECOND = np.arange(10.0), np.arange(5.0)
BACK_TO_BACK = archive_of(FIRST) + archive_of(SECOND)
# A first archive of many buffers, read in file order.
LARGE = random_bytes("f8", (40, 500))
LARGE_FIRST = archive_of(LARGE, params={"block_shape": [7, 100]})


class Seeking(io.BytesIO):
    """A BytesIO whose relative seeks (whence 1) back, or every one, raise `raised`; `seekable()` says
    `seekable`."""

    def __init__(self, data, raised, every=False, seekable=True):
        super().__init__(data)
        self.raised, self.every, self.answer = raised, every, seekable

    def seek(self, offset, whence=0):
        if whence == 1 and (offset < 0 or self.every):
            raise self.raised
        return super().seek(offset, whence)

    def seekable(self):
        return self.answer


def unsupported():
    return io.UnsupportedOperation("not seekable")


# How each reader's failed move back ends: the archive's end reached (the move made another way), the read left
# where it ended (a stream that cannot move), or the read failed with the seek's exception.
SEEK_OUTCOMES = {
    "ValueError": (lambda d: Seeking(d, ValueError("seek failed")), r"^IO error: ValueError: seek failed$"),
    "OSError EIO": (lambda d: Seeking(d, OSError(errno.EIO, "broken")), r"^IO error: OSError: \[Errno 5\] broken$"),
    "OSError, seekable() True": (lambda d: Seeking(d, OSError("no")), r"^IO error: OSError: no$"),
    "OSError, seekable() False": (lambda d: Seeking(d, OSError("no"), seekable=False), "left"),
    "UnsupportedOperation": (lambda d: Seeking(d, unsupported()), "at end"),
    "UnsupportedOperation, every move": (lambda d: Seeking(d, unsupported(), every=True), "at end"),
    "ESPIPE": (lambda d: Seeking(d, OSError(errno.ESPIPE, "Illegal seek"), every=True), "at end"),
    "absolute positions only": (AbsoluteSeeks, "at end"),
}


# A large first archive is read to its last byte without a read ahead, and needs no move back: only the refusals
# are run on it (it is read to its end with them as well).
@pytest.mark.parametrize("case, first", [(case, first) for case, (_, outcome) in SEEK_OUTCOMES.items()
                                         for first in ("small", "large")
                                         if first == "small" or outcome in ("at end", "left")])
def test_only_a_stream_that_cannot_seek_keeps_what_it_read_ahead(case, first):
    make, outcome = SEEK_OUTCOMES[case]
    a, archive = (FIRST, archive_of(FIRST)) if first == "small" else (LARGE, LARGE_FIRST)
    stream = make(archive + archive_of(SECOND))
    if outcome not in ("at end", "left"):
        with pytest.raises(RuntimeError, match=outcome):
            qel.read_array(stream)
        return
    assert_same_bytes(qel.read_array(stream).numpy(), a)
    if outcome == "at end":
        # Moved back from the start where the relative move was refused: the next archive reads.
        assert stream.tell() == len(archive)
        assert_same_bytes(qel.read_array(stream).numpy(), SECOND)
    else:
        assert len(archive) <= stream.tell() <= len(archive) + 8192


class RaisingPath:
    """An os.PathLike whose `__fspath__` raises `raised`, with a `read` and a `write` as a stream has."""

    def __init__(self, raised):
        self.raised = raised

    def __fspath__(self):
        raise self.raised

    def read(self, n=-1):
        return b""

    def write(self, b):
        return len(b)

    def seek(self, offset, whence=0):
        return 0

    def tell(self):
        return 0


class WrongPath(RaisingPath):
    def __fspath__(self):
        return 3


@pytest.mark.parametrize("raised", [KeyboardInterrupt(), ValueError("no path"), OSError(errno.EIO, "gone")],
                         ids=lambda e: type(e).__name__)
@pytest.mark.parametrize("call", ["read_array", "write_array", "open"])
def test_what_fspath_raises_passes_through_as_from_open(call, raised):
    obj = RaisingPath(raised)
    run = {"read_array": lambda: qel.read_array(obj), "write_array": lambda: qel.write_array(np.arange(3), obj),
           "open": lambda: open(obj, "rb")}[call]
    with pytest.raises(type(raised)) as info:
        run()
    assert info.value is raised


def test_an_fspath_that_gives_no_path_is_refused_as_open_refuses_it():
    with pytest.raises(TypeError) as expected:
        open(WrongPath(None), "rb")
    for call in (lambda: qel.read_array(WrongPath(None)), lambda: qel.write_array(np.arange(3), WrongPath(None))):
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == str(expected.value)


def path_cases(tmp_path):
    """Paths that the system refuses, by the case."""
    plain = tmp_path / "plain.qel"
    qel.write_array(np.arange(3), plain)
    locked = tmp_path / "locked.qel"
    qel.write_array(np.arange(3), locked)
    locked.chmod(0)
    return {"folder": tmp_path, "missing": tmp_path / "missing.qel", "under a file": plain / "x.qel",
            "no permission": locked, "loop": tmp_path / "loop"}


@pytest.mark.parametrize("case", ["folder", "missing", "under a file", "no permission", "loop"])
@pytest.mark.parametrize("kwargs", [{}, {"len": 100}, {"mmap": True}, {"mmap": True, "len": 0}], ids=str)
def test_a_path_the_system_refuses_raises_what_open_raises(case, kwargs, tmp_path):
    if case == "no permission" and os.geteuid() == 0:
        pytest.skip("the superuser reads any file")
    os.symlink(tmp_path / "loop", tmp_path / "loop")
    path = path_cases(tmp_path)[case]
    with pytest.raises(OSError) as expected:
        open(path, "rb")
    with pytest.raises(OSError) as info:
        qel.read_array(path, **kwargs)
    assert type(info.value) is type(expected.value)
    assert info.value.errno == expected.value.errno and info.value.filename == str(path)
    assert info.value.args == (f"{os.strerror(expected.value.errno)} (os error {expected.value.errno})",)


ARCHIVE = archive_of(random_bytes("u2", (3000,)))


def feed_fifo(fifo, data):
    """Writes `data` into the FIFO from a thread (its open waits for the reader); the thread, started."""
    def feed():
        with open(fifo, "wb") as f:
            try:
                f.write(data)
            except BrokenPipeError:
                pass
    # A daemon: a reader that never opened the FIFO would leave it waiting for good.
    feeder = threading.Thread(target=feed, daemon=True)
    feeder.start()
    return feeder


@pytest.mark.parametrize("kwargs, before", [({}, b""), ({"offset": 10_000}, (bytes(range(256)) * 40)[:10_000]),
                                            ({"len": len(ARCHIVE)}, b""), ({"offset": 3, "len": len(ARCHIVE)}, b"abc")],
                         ids=["whole", "offset", "len", "offset and len"])
def test_a_fifo_is_read_forward_as_a_pipe_is(kwargs, before, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    feeder = feed_fifo(fifo, before + ARCHIVE + b"trailing bytes")
    try:
        got = qel.read_array(fifo, **kwargs)
    finally:
        feeder.join(timeout=60)
    assert_same_bytes(got.numpy(), qel.read_array(io.BytesIO(ARCHIVE)).numpy())


@pytest.mark.parametrize("device, error", [
    ("/dev/null", r"^the stream ended before an archive's header: no byte was left to read"),
    ("/dev/zero", r"^invalid qel file: invalid header magic \[0, 0, 0, 0\]$")])
def test_a_device_is_read_as_a_stream(device, error):
    assert stat.S_ISCHR(os.stat(device).st_mode)
    with pytest.raises(RuntimeError, match=error):
        qel.read_array(device)


class Lagging(io.BytesIO):
    """A BytesIO whose `tell` and `seek(0, 1)` report `lag` bytes less than its position once `lag` is set."""

    lag = 0

    def seek(self, offset, whence=0):
        pos = super().seek(offset, whence)
        return pos - self.lag if (offset, whence) == (0, 1) else pos

    def write(self, b):
        n = super().write(b)
        self.lag = 3
        return n


DID_NOT_MOVE = (r"^IO error: write\(\) did not move the object's position as written: its position is {} after "
                r"(\d+) bytes were written from {}, where \1 was expected; an archive's writer goes back")


def test_a_writer_whose_position_does_not_move_is_named_by_what_was_seen():
    with open(os.devnull, "wb") as sink:
        with pytest.raises(RuntimeError, match=DID_NOT_MOVE.format(0, 0)):
            qel.write_array(np.arange(100.0), sink)
    out = Lagging(b"xy")
    out.seek(2)
    with pytest.raises(RuntimeError, match=r"^IO error: write\(\) did not move the object's position as written: "
                                           r"its position is \d+ after \d+ bytes were written from 2, where"):
        qel.write_array(np.arange(100.0), out)


def pipe_with(data):
    r, w = os.pipe()
    feeder = threading.Thread(target=lambda: (os.write(w, data), os.close(w)))
    feeder.start()
    return os.fdopen(r, "rb"), feeder


ENDED = (r"^the stream ended before an archive's header: no byte was left to read \(a stream that cannot seek is "
         r"read up to 8192 bytes past each archive\)$")


def test_a_stream_at_its_end_is_named_apart_from_a_cut_archive():
    # The first read of a pipe takes the second archive ahead with it.
    stream, feeder = pipe_with(BACK_TO_BACK)
    with stream:
        assert_same_bytes(qel.read_array(stream).numpy(), FIRST)
        with pytest.raises(RuntimeError, match=ENDED):
            qel.read_array(stream)
    feeder.join()
    for kwargs in ({}, {"len": 100}):
        stream = io.BytesIO(BACK_TO_BACK)
        stream.seek(0, 2)
        with pytest.raises(RuntimeError, match=ENDED):
            qel.read_array(stream, **kwargs)
    # An archive cut short stays one, however little of it is there.
    for cut in (1, 3):
        with pytest.raises(RuntimeError, match=r"^IO error: failed to fill whole buffer$"):
            qel.read_array(io.BytesIO(ARCHIVE[:cut]))


EXIT_RACE = """
import os, sys, threading, time
import numpy as np
import qel

path = sys.argv[1]
# 10^9 elements: a write of seconds, still running when the interpreter exits.
big = qel.tile(qel.asarray(np.arange(1000.0)), 10**6)


def flock_waiters():
    # The requests waiting for a lock on the file, from the kernel's lock table ("->" marks a waiter).
    try:
        inode = os.stat(path).st_ino
    except FileNotFoundError:
        return 0
    with open("/proc/locks") as table:
        return sum(1 for line in table
                   if "->" in line and "FLOCK" in line and int(line.split()[-3].split(":")[-1]) == inode)


# Two appenders to a missing file on daemon threads: one creates it and writes, the other waits for its lock. The
# exit undoes the first, which removes the file; the second then finds it gone and must not make it again.
for _ in range(2):
    threading.Thread(target=qel.write_array, args=(big, path), kwargs={"append": True}, daemon=True).start()
while flock_waiters() == 0:
    time.sleep(0.001)
"""


def test_daemon_appenders_racing_at_exit_leave_no_file(tmp_path):
    for attempt in range(3):
        path = tmp_path / f"race{attempt}.qel"
        done = subprocess.run([sys.executable, "-c", EXIT_RACE, str(path)], capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        assert not path.exists(), (attempt, path.stat().st_size)
