"""Archives: round trips through paths, memory maps, BytesIO and custom file-like objects; several archives in one
file; append mode; strict and minimal validation; argument, file and stream errors; the interpreter lock."""
import contextlib
import ctypes
import errno
import fcntl
import inspect
import io
import json
import os
import random
import resource
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np
import pytest

import qel
from support import AbsoluteSeeks, assert_same_bytes, random_bytes, run_threads

DTYPES = ["?", "i1", "u2", "i4", "u8", "f2", "f4", "f8", "c8", "c16",
          np.dtype([("a", "<i4"), ("b", "<f8"), ("c", "u1")], align=True)]


class Chunky:
    """A file-like object of our own: short reads of at most 1000 bytes, returned as bytearrays; `seek` returns
    None (the position then comes from `tell`); `write` takes a part of each buffer; no `flush`."""

    def __init__(self, data=b""):
        self.data = bytearray(data)
        self.pos = 0
        self.tells = 0

    def read(self, n):
        out = self.data[self.pos:self.pos + min(n, 1000)]
        self.pos += len(out)
        return bytearray(out)

    def write(self, view):
        piece = bytes(view[:max(1, len(view) // 2)])
        end = self.pos + len(piece)
        if len(self.data) < end:
            self.data.extend(b"\0" * (end - len(self.data)))
        self.data[self.pos:end] = piece
        self.pos = end
        return len(piece)

    def seek(self, offset, whence=0):
        self.pos = [0, self.pos, len(self.data)][whence] + offset
        return None

    def tell(self):
        self.tells += 1
        return self.pos


def read_back(kind, a, tmp_path, **read_kwargs):
    """Writes `a` through one kind of destination and reads it back through the matching source."""
    if kind in ("path", "mmap"):
        path = tmp_path / "a.qel"
        qel.write_array(a, path)
        return qel.read_array(str(path), mmap=kind == "mmap", **read_kwargs)
    if kind == "bytesio":
        buf = io.BytesIO()
        qel.write_array(a, buf)
        buf.seek(0)
        return qel.read_array(buf, **read_kwargs)
    stream = Chunky()
    qel.write_array(a, stream)
    stream.seek(0)
    return qel.read_array(stream, **read_kwargs)


@pytest.mark.parametrize("kind", ["path", "mmap", "bytesio", "custom"])
@pytest.mark.parametrize("dtype", DTYPES, ids=str)
def test_round_trip(kind, dtype, tmp_path):
    x = random_bytes(dtype, (23, 17))
    for source in (qel.compact(x, params={"block_shape": [5, 4]}), x, qel.asarray(x)):
        b = read_back(kind, source, tmp_path, validation="minimal")
        assert repr(b).endswith("storage=Compact)")
        assert_same_bytes(b.numpy(), x)
        assert_same_bytes(b[3:9, 2], x[3:9, 2])
        (tmp_path / "a.qel").unlink(missing_ok=True)


@pytest.mark.parametrize("kind", ["path", "mmap", "bytesio", "custom"])
@pytest.mark.parametrize("shape", [(), (0, 5), (1,), (70000,)])
def test_round_trip_edge_shapes(kind, shape, tmp_path):
    x = random_bytes("i4", shape)
    assert_same_bytes(read_back(kind, x, tmp_path).numpy(), x)


def nested(levels):
    """A struct dtype `levels` deep: a struct of one f8 is one level, each enclosing struct one more."""
    dt = np.dtype([("v", "<f8")])
    for _ in range(levels - 1):
        dt = np.dtype([("s", dt)])
    return dt


@pytest.mark.parametrize("kind", ["path", "mmap", "bytesio", "custom"])
def test_the_deepest_struct_nesting_accepted_is_read_back(kind, tmp_path):
    # What the writer accepts, every reader reads; one level deeper is refused before anything is written.
    x = np.frombuffer(np.arange(6.0).tobytes(), nested(32))
    assert_same_bytes(read_back(kind, x, tmp_path).numpy(), x)
    path = tmp_path / "deeper.qel"
    with pytest.raises(ValueError, match="^Unsupported struct dtype: nested deeper than 32 levels"):
        qel.write_array(np.zeros(6, nested(33)), path)
    assert not path.exists()


def field_bytes(number, payload):
    """A length-delimited field of a header message."""
    return varint(number << 3 | 2) + varint(len(payload)) + payload


def field_varint(number, value):
    return varint(number << 3) + varint(value)


def record_of_records_message(outer, inner, extra):
    """A header's `Dtype` message for a packed record of `outer` records of `inner` bytes each, then `extra` bytes:
    outer * (inner + 1) + extra fields, each spelled out."""
    u8 = field_bytes(1, field_varint(1, 5) + field_varint(2, 1)) + field_varint(4, 1) + field_varint(5, 1)

    def record(fields, itemsize):
        body = b"".join(field_bytes(1, field_bytes(1, name.encode()) + field_varint(2, offset) + field_bytes(3, dt))
                        for name, offset, dt in fields)
        return field_bytes(2, body) + field_varint(4, itemsize) + field_varint(5, 1)

    bytes_ = record([(f"b{i}", i, u8) for i in range(inner)], inner)
    fields = [(f"r{i}", i * inner, bytes_) for i in range(outer)]
    fields += [(f"e{i}", outer * inner + i, u8) for i in range(extra)]
    return record(fields, outer * inner + extra)


def with_dtype_message(data, message):
    """The archive `data` with the dtype of its block-table header replaced by `message`. Nothing after the header
    moves with it: only a reader that stops at the header reads the result right."""
    pos = 4
    for _ in range(2):
        n, pos = read_varint(data, pos)
        pos += n
    n, start = read_varint(data, pos)
    header = data[start:start + n]
    assert header[0] == 0x0A  # the writer puts the dtype first
    length, at = read_varint(header, 1)
    header = field_bytes(1, message) + header[at + length:]
    return data[:pos] + varint(len(header)) + header + data[start + n:]


@pytest.mark.parametrize("kind", ["path", "mmap", "bytesio", "custom"])
def test_a_header_holds_at_most_the_field_bound(kind, tmp_path):
    # 65,536 fields in all, the most a dtype holds, are written and read back.
    record = np.dtype([(f"b{i}", "u1") for i in range(255)])
    x = random_bytes(np.dtype([(f"r{i}", record) for i in range(256)]), (3,))
    assert_same_bytes(read_back(kind, x, tmp_path).numpy(), x)
    # One field more is refused as the header is decoded, before the dtype is built.
    buf = io.BytesIO()
    qel.write_array(x, buf)
    crafted = with_dtype_message(buf.getvalue(), record_of_records_message(256, 255, 1))
    path = tmp_path / "crafted.qel"
    path.write_bytes(crafted)
    source = {"path": str(path), "mmap": str(path), "bytesio": io.BytesIO(crafted), "custom": Chunky(crafted)}[kind]
    with pytest.raises(RuntimeError, match="^IO error: failed to decode Protobuf message: BlockTableHeader.dtype: "
                                           "more than 65536 fields, nested ones included, the most a dtype can hold$"):
        qel.read_array(source, mmap=kind == "mmap")


def test_a_struct_that_names_two_fields_alike_is_refused_by_every_reader(tmp_path):
    # Field `b` renamed `a` in the header: a field is found by its name, and NumPy refuses such a dtype late,
    # with a text that says nothing of the archive.
    buf = io.BytesIO()
    qel.write_array(np.zeros(5, [("a", "<i4"), ("b", "<f8")]), buf)
    data = buf.getvalue()
    assert data.count(b"\n\x01b") == 1  # the name as a header spells it
    bad = data.replace(b"\n\x01b", b"\n\x01a")
    path = tmp_path / "alike.qel"
    path.write_bytes(bytes(8) + bad)
    readers = {
        "path": lambda: qel.read_array(path, offset=8),
        "mmap": lambda: qel.read_array(path, offset=8, mmap=True),
        "minimal": lambda: qel.read_array(path, offset=8, validation="minimal"),
        "mmap_minimal": lambda: qel.read_array(path, offset=8, mmap=True, validation="minimal"),
        "len": lambda: qel.read_array(path, offset=8, len=len(bad)),
        "bytesio": lambda: qel.read_array(io.BytesIO(bad)),
        "bytesio_len": lambda: qel.read_array(io.BytesIO(bad), len=len(bad)),
        "custom": lambda: qel.read_array(Chunky(bad)),
    }
    for name, read in readers.items():
        with pytest.raises(RuntimeError, match='^invalid dtype: duplicate field name "a"$'):
            read()


def test_compact_arrays_are_copied_block_for_block(tmp_path):
    a = qel.compact(random_bytes("f8", (100, 30)), params={"block_shape": [7, 30], "filters": ["bit-shuffle"]})
    first, second = io.BytesIO(), io.BytesIO()
    a.write_to(first)
    first.seek(0)
    qel.read_array(first, mmap=False).write_to(second)
    assert second.getvalue() == first.getvalue()
    # Parameters play no part for a compact source.
    third = io.BytesIO()
    a.write_to(third, params={"block_shape": [1, 1], "compression_level": 19})
    assert third.getvalue() == first.getvalue()
    path = tmp_path / "m.qel"
    path.write_bytes(first.getvalue())
    mapped = qel.read_array(path, mmap=True)
    fourth = io.BytesIO()
    mapped.write_to(fourth)
    assert fourth.getvalue() == first.getvalue()


_decoded = ctypes.CDLL(qel.__file__).qel_blocks_decoded_on_this_thread
_decoded.restype = ctypes.c_uint64


def decodes(call):
    """The value of `call()` and the blocks it decoded (writes read and compress on the calling thread)."""
    before = _decoded()
    value = call()
    return value, _decoded() - before


def written(a, params=None):
    buf = io.BytesIO()
    qel.write_array(a, buf, params=params)
    return buf.getvalue()


def unstored(a):
    """A lazy view of `a` with its values and its layout and no stored blocks: a write reads and compresses it."""
    return qel.flip(qel.flip(a, 0), 0)


COLUMNS = {"block_shape": [64, 1], "block_shape_fixed_dims": [False, True], "block_size": 64 * 8}
BARE = {**COLUMNS, "filters": []}
# dtype, shape, rows of each piece, the params each piece is compacted with (one for all, or one each), the write's
# params, and the pieces whose blocks are those the write makes.
JOINS = {
    "1-d": ("f8", (1000,), [256, 256, 256, 232], {"block_shape": [64]}, {"block_shape": [64]}, [0, 1, 2, 3]),
    "1-d bit-shuffled": ("i4", (1000,), [512, 488], {"block_shape": [64], "filters": ["bit-shuffle"]},
                         {"block_shape": [64], "filters": ["bit-shuffle"]}, [0, 1]),
    "1-d bool": ("?", (1000,), [512, 488], {"block_shape": [128]}, {"block_shape": [128]}, [0, 1]),
    "columns": ("f8", (1000, 5), [256, 256, 256, 232], BARE, BARE, [0, 1, 2, 3]),
    "columns, filters from the pieces": ("f8", (1000, 5), [256, 256, 256, 232], BARE, COLUMNS, [0, 1, 2, 3]),
    "bands of rows": ("f4", (1000, 7), [128] * 7 + [104], {"block_shape": [32, 7]}, {"block_shape": [32, 7]},
                      list(range(8))),
    "squares at level 9": ("u2", (600, 30), [192, 192, 216], {"block_shape": [64, 8], "compression_level": 9},
                           {"block_shape": [64, 8], "compression_level": 9}, [0, 1, 2]),
    "3-d": ("i8", (300, 4, 6), [100, 200], {"block_shape": [50, 2, 3]}, {"block_shape": [50, 2, 3]}, [0, 1]),
    "f16": ("f2", (500, 3), [250, 250], {"block_shape": [50, 3]}, {"block_shape": [50, 3]}, [0, 1]),
    "complex": ("c8", (400, 2), [100, 300], {"block_shape": [20, 1]}, {"block_shape": [20, 1]}, [0, 1]),
    "pieces cutting blocks": ("f8", (1000, 5), [250, 250, 500], BARE, BARE, []),
    "another level": ("f8", (1000, 5), [256, 256, 256, 232], {**BARE, "compression_level": 1}, BARE, []),
    "other filters": ("f8", (1000, 5), [256, 256, 256, 232], {**BARE, "filters": ["bit-shuffle"]}, BARE, []),
    "other blocks": ("f8", (1000, 5), [256, 256, 256, 232], {"block_shape": [32, 1]}, {"block_shape": [64, 1]}, []),
    "a piece of other filters": ("f8", (1000, 5), [256, 64, 192, 128, 360],
                                 [BARE, BARE, {**BARE, "filters": ["bit-shuffle"]}, BARE, BARE], BARE, [0, 1, 3, 4]),
    "pieces cutting blocks between whole ones": ("f4", (1000, 7), [128, 100, 60, 256, 456], {"block_shape": [32, 7]},
                                                 {"block_shape": [32, 7]}, [0, 3, 4]),
    "a short last piece of other blocks": ("f8", (1000, 5), [256, 256, 256, 232],
                                           [BARE, BARE, BARE, {"block_shape": [58, 1], "filters": []}], BARE,
                                           [0, 1, 2]),
}


@pytest.mark.parametrize("case", JOINS.values(), ids=JOINS.keys())
def test_a_join_of_compact_pieces_is_written_as_its_values_are(case):
    dtype, shape, rows, piece_params, params, stored = case
    x = random_bytes(dtype, shape, run=3)
    ends = np.cumsum(rows)
    each = piece_params if isinstance(piece_params, list) else [piece_params] * len(rows)
    pieces = [qel.compact(x[end - n:end], params=p) for n, end, p in zip(rows, ends, each)]
    expected = written(qel.concatenate([unstored(p) for p in pieces]), params)
    got, decoded = decodes(lambda: written(qel.concatenate(pieces), params))
    assert got == expected
    # The blocks the write makes as a piece holds them are copied; the others' are decoded once each.
    assert decoded == sum(decodes(p.numpy)[1] for k, p in enumerate(pieces) if k not in stored)
    assert_same_bytes(qel.read_array(io.BytesIO(got)).numpy(), x)


@pytest.mark.parametrize("mmap", [False, True])
def test_a_join_of_archives_appended_to_one_file_is_written_without_decoding(mmap, tmp_path):
    x = random_bytes("f8", (1000, 5), run=3)
    parts = tmp_path / "parts.qel"
    places = []
    for start in range(0, 1000, 256):
        offset = parts.stat().st_size if parts.exists() else 0
        qel.write_array(qel.compact(x[start:start + 256], params=BARE), parts, append=True)
        places.append((offset, parts.stat().st_size - offset))
    # Read back without params, the pieces hold the archive's filters (none) and the default level.
    pieces = [qel.read_array(parts, offset=offset, len=length, mmap=mmap) for offset, length in places]
    # A join inside a join, each along the rows, is one join.
    join = qel.concatenate([qel.concatenate(pieces[:2]), qel.concatenate(pieces[2:])])
    reference = qel.concatenate([unstored(p) for p in pieces])
    expected = written(reference, BARE)
    assert decodes(lambda: written(join, BARE)) == (expected, 0)
    path, reference_path = tmp_path / "join.qel", tmp_path / "reference.qel"
    for append in (False, True):
        assert decodes(lambda: qel.write_array(join, path, append=append, params=BARE)) == (None, 0)
        qel.write_array(reference, reference_path, append=append, params=BARE)
        assert path.read_bytes() == reference_path.read_bytes()
    stream = Chunky()
    assert decodes(lambda: join.write_to(stream, params=BARE)) == (None, 0)
    assert bytes(stream.data) == expected
    # Written with the pieces' own spec (byte-shuffle), the blocks are compressed again.
    assert decodes(lambda: written(join, COLUMNS))[1] == 4 * 4 * 5


# The level the pieces' archives were written at, the params they are read back with, the write's params, and the
# params of the write from NumPy whose bytes the join's must be (all of its blocks copied where that has the pieces'
# level and filters, none otherwise).
ARCHIVE_JOINS = {
    # An archive does not record its level: read back, its blocks count as the read's level, 3 by default.
    "level 1 into a write at 3": (1, None, BARE, {**BARE, "compression_level": 1}, True),
    "level 19 into a write at 3": (19, None, BARE, {**BARE, "compression_level": 19}, True),
    "read at another level than the write's": (3, {"compression_level": 19}, BARE, BARE, False),
    # Without params the write takes the first piece's: the read's, the byte shuffle by default, not its archive's.
    "no params, read without params": (1, None, None, COLUMNS, False),
    "no params, read with the archives' filters": (19, {"filters": []}, None, {**BARE, "compression_level": 19}, True),
    "filters alone take the default level": (19, {"filters": [], "compression_level": 19}, BARE, BARE, False),
}


@pytest.mark.parametrize("case", ARCHIVE_JOINS.values(), ids=ARCHIVE_JOINS.keys())
def test_which_params_a_join_of_archives_is_written_with(case, tmp_path):
    level, read_params, params, expected_params, copied = case
    x = random_bytes("f8", (1000, 5), run=3)
    parts = tmp_path / "parts.qel"
    places = []
    for start in range(0, 1000, 256):
        offset = parts.stat().st_size if parts.exists() else 0
        qel.write_array(x[start:start + 256], parts, append=True, params={**BARE, "compression_level": level})
        places.append((offset, parts.stat().st_size - offset))
    join = qel.concatenate([qel.read_array(parts, offset=offset, len=length, mmap=True, params=read_params)
                            for offset, length in places])
    got, decoded = decodes(lambda: written(join, params))
    assert got == written(x, expected_params)
    assert decoded == (0 if copied else 16 * 5)


def test_several_archives_in_one_file(tmp_path):
    path = tmp_path / "many.qel"
    arrays = [random_bytes("u1", (5,)), random_bytes("f4", (30, 3)), random_bytes("c16", ()), random_bytes("i8", (0,))]
    spans = []
    for a in arrays:
        start = path.stat().st_size if path.exists() else 0
        qel.write_array(a, path, append=True)
        spans.append((start, path.stat().st_size - start))
    for a, (offset, length) in zip(arrays, spans):
        for mmap in (False, True):
            assert_same_bytes(qel.read_array(path, offset=offset, len=length, mmap=mmap).numpy(), a)
        # Without a length the rest of the file is the archive; the bytes after it are never used.
        assert_same_bytes(qel.read_array(path, offset=offset).numpy(), a)
    # A stream is read from wherever it stands; the caller positions it at each archive.
    with open(path, "rb") as f:
        for a, (offset, length) in zip(arrays, spans):
            f.seek(offset)
            assert_same_bytes(qel.read_array(f, len=length).numpy(), a)
    # Two archives written into one stream follow each other.
    buf = io.BytesIO()
    qel.write_array(arrays[1], buf)
    middle = buf.tell()
    assert middle == len(buf.getvalue())
    qel.write_array(arrays[0], buf)
    buf.seek(middle)
    assert_same_bytes(qel.read_array(buf).numpy(), arrays[0])


@pytest.mark.parametrize("seek_none", [False, True])
def test_a_stream_is_left_at_the_archive_end(tmp_path, seek_none):
    # Archives smaller and larger than the 8192-byte read buffer, an empty one and a scalar, back to back:
    # each read leaves the stream where the next archive starts, whatever it read ahead.
    arrays = [random_bytes("u1", (5,)), random_bytes("u4", (20000,)), random_bytes("i8", (0, 3)), random_bytes("c16", ())]
    path = tmp_path / "many.qel"
    ends = []
    for a in arrays:
        qel.write_array(a, path, append=True)
        ends.append(path.stat().st_size)
    stream = Failing(path.read_bytes(), seek_none=seek_none)
    for a, end in zip(arrays, ends):
        assert_same_bytes(qel.read_array(stream).numpy(), a)
        assert stream.tell() == end
    with open(path, "rb") as f:
        for a, end in zip(arrays, ends):
            assert_same_bytes(qel.read_array(f, len=end - f.tell()).numpy(), a)
            assert f.tell() == end


# Archives that fit the 8192-byte read buffer, and larger ones of several blocks (their location table lies
# before their blocks, ahead of the buffer's end or past it), followed by more bytes than the buffer holds.
SMALL_ARRAYS = [random_bytes("u1", (5,)), random_bytes("i8", (0, 3)), random_bytes("c16", ()),
                random_bytes("u2", (300,))]
LARGE_ARRAYS = [(random_bytes("f8", (40, 500)), {"block_shape": [7, 100]}),
                (random_bytes("u1", (300_000,)), {"block_shape": [250]})]
TRAILER = bytes(range(256)) * 40


def piped_archives():
    """(array, archive) pairs, small and large."""
    large = []
    for a, params in LARGE_ARRAYS:
        buf = io.BytesIO()
        qel.write_array(a, buf, params=params)
        large.append((a, buf.getvalue()))
    return [(a, archive_of(a)) for a in SMALL_ARRAYS] + large

PIPED_READ = """
import sys
import numpy as np
import qel
a = qel.read_array(sys.stdin.buffer).numpy()
sys.stdout.buffer.write(np.ascontiguousarray(a).tobytes())
sys.stdout.buffer.write(sys.stdin.buffer.read())
"""


def archive_of(a):
    buf = io.BytesIO()
    qel.write_array(a, buf)
    return buf.getvalue()


@pytest.mark.parametrize("source", ["os.pipe", "subprocess stdout", "sys.stdin"])
def test_a_stream_that_cannot_seek_gives_the_array_and_stays_where_the_read_ended(source, tmp_path):
    for a, archive in piped_archives():
        data = archive + TRAILER
        if source == "sys.stdin":
            run = subprocess.run([sys.executable, "-c", PIPED_READ], input=data, capture_output=True, timeout=60)
            assert run.returncode == 0, run.stderr.decode()
            got, rest = run.stdout[:a.nbytes], run.stdout[a.nbytes:]
            assert got == np.ascontiguousarray(a).tobytes()
        else:
            if source == "os.pipe":
                r, w = os.pipe()
                feeder = threading.Thread(target=lambda: (os.write(w, data), os.close(w)))
                feeder.start()
                stream, process = os.fdopen(r, "rb"), None
            else:
                (tmp_path / "data").write_bytes(data)
                process = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdout.buffer.write(open("
                                            "sys.argv[1], 'rb').read())", str(tmp_path / "data")],
                                           stdout=subprocess.PIPE)
                stream = process.stdout
            with stream:
                assert_same_bytes(qel.read_array(stream).numpy(), a)
                rest = stream.read()
            if process is None:
                feeder.join()
            else:
                assert process.wait(timeout=60) == 0
        # The bytes read ahead are gone with the read; the stream goes on where its last read ended.
        consumed = len(data) - len(rest)
        assert rest == data[consumed:] and len(archive) <= consumed <= len(archive) + 8192, (a.shape, consumed)


def test_a_reader_that_seeks_only_from_the_start_gives_the_array():
    for a, archive in piped_archives():
        stream = AbsoluteSeeks(archive + TRAILER)
        assert_same_bytes(qel.read_array(stream).numpy(), a)
        # Moved back from the start, to the archive's end.
        assert stream.tell() == len(archive)


class NoSeeks:
    """A reader that cannot move at all, whose reads give at most `piece` bytes (as a pipe may)."""

    def __init__(self, data, piece):
        self.data = data
        self.pos = 0
        self.piece = piece

    def read(self, n):
        out = self.data[self.pos:self.pos + min(n, self.piece)]
        self.pos += len(out)
        return out

    def seek(self, *args):
        raise io.UnsupportedOperation("File or stream is not seekable.")

    def tell(self):
        return self.pos


@pytest.mark.parametrize("piece", [1, 7, 1000, 1 << 20])
def test_a_reader_that_cannot_move_reads_any_archive(piece):
    # Archives written after 0 to 3 other bytes hold 0 to 3 alignment bytes before their location table; with
    # short reads the buffer may end before them, and the reader passes over them by reading.
    archives = piped_archives()
    for a, params in LARGE_ARRAYS:
        for shift in range(1, 4):
            buf = io.BytesIO(b"x" * shift)
            buf.seek(shift)
            qel.write_array(a, buf, params=params)
            archives.append((a, buf.getvalue()[shift:]))
    for a, archive in archives:
        data = archive + TRAILER
        stream = NoSeeks(data, piece)
        assert_same_bytes(qel.read_array(stream).numpy(), a)
        assert len(archive) <= stream.pos <= len(archive) + 8192


def test_append_mode(tmp_path):
    path = tmp_path / "a.qel"
    x = random_bytes("u2", (9, 9))
    path.write_bytes(b"odd")
    with pytest.raises(FileExistsError) as info:
        qel.write_array(x, path)
    assert info.value.args == ("File exists (os error 17)",)
    # The file keeps its three bytes; the archive's location table still lands on a multiple of 4, so the
    # memory map can read it.
    qel.write_array(x, path, append=True)
    assert path.read_bytes()[:3] == b"odd"
    assert_same_bytes(qel.read_array(path, offset=3, mmap=True).numpy(), x)
    # A missing file is created.
    qel.write_array(x, tmp_path / "new.qel", append=True)
    assert_same_bytes(qel.read_array(tmp_path / "new.qel").numpy(), x)
    # append has no effect on a file-like object.
    buf = io.BytesIO(b"xyz")
    qel.write_array(x, buf, append=True)
    assert buf.getvalue()[:3] != b"xyz"


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path):
        self.path = os.fsencode(path)

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("form", ["str", "pathlib", "bytes", "bytes_pathlike"])
def test_a_path_is_taken_as_open_takes_it(form, tmp_path):
    # Names beyond ASCII, one of them not valid UTF-8 (a byte the file-system encoding carries as a surrogate).
    x = random_bytes("i4", (300,))
    for name in ("a.qel", "é ü.qel", os.fsdecode(b"\xff.qel")):
        full = tmp_path / name
        path = {"str": str(full), "pathlib": full, "bytes": os.fsencode(full), "bytes_pathlike": BytesPath(full)}[form]
        qel.write_array(x, path)
        size = os.path.getsize(os.fsencode(full))
        qel.write_array(x, path, append=True)
        for mmap in (False, True):
            assert_same_bytes(qel.read_array(path, mmap=mmap).numpy(), x)
            assert_same_bytes(qel.read_array(path, offset=size, mmap=mmap).numpy(), x)
        with pytest.raises(FileExistsError):
            qel.write_array(x, path)


def test_a_name_the_file_system_cannot_encode_raises_what_open_raises(tmp_path):
    # A lone surrogate outside the range that stands for undecodable bytes.
    name = str(tmp_path / "\ud800.qel")
    with pytest.raises(UnicodeEncodeError) as expected:
        open(name, "wb")
    for call in (lambda: qel.write_array(np.arange(3), name), lambda: qel.write_array(np.arange(3), name, append=True),
                 lambda: qel.read_array(name), lambda: qel.read_array(name, mmap=True)):
        with pytest.raises(UnicodeEncodeError) as info:
            call()
        assert str(info.value) == str(expected.value)
    assert os.listdir(tmp_path) == []


def test_a_folder_is_named_as_such_by_every_reader(tmp_path):
    for kwargs in ({}, {"mmap": True}, {"len": 100}, {"mmap": True, "len": 0}):
        with pytest.raises(IsADirectoryError) as info:
            qel.read_array(tmp_path, **kwargs)
        assert info.value.args == ("Is a directory (os error 21)",) and info.value.filename == str(tmp_path)


def test_arguments_given_the_other_way_round_are_named(tmp_path):
    x = np.arange(10.0)
    path = tmp_path / "a.qel"
    text = r"^The array comes first: write_array\(array, path_or_writer\) was given a path as its array$"
    for first in (str(path), path, os.fsencode(path), BytesPath(path)):
        for second in (x, qel.asarray(x), [1, 2], 3.5, np.float32(1), str(tmp_path / "b.qel"), tmp_path / "b.qel"):
            with pytest.raises(TypeError, match=text):
                qel.write_array(first, second)
            with pytest.raises(TypeError, match=text):
                qel.write_array(first, second, append=True)
    assert os.listdir(tmp_path) == []
    # A path given as the array with a writer after it is still read as an array (of text).
    with pytest.raises(ValueError, match="^Unsupported dtype"):
        qel.write_array(str(path), io.BytesIO())


class Passing:
    """A writer that passes write, seek and tell on to a file and shows nothing else (no mode, no fileno)."""

    def __init__(self, f):
        self.f = f

    def write(self, b):
        return self.f.write(b)

    def seek(self, offset, whence=0):
        return self.f.seek(offset, whence)

    def tell(self):
        return self.f.tell()


APPEND_MODE_REFUSED = (r"^A file-like object in append mode writes every byte at its end, and an archive's writer goes "
                       r"back: append to a file with write_array\(x, path, append=True\)$")
WROTE_ELSEWHERE = (r"^IO error: write\(\) did not move the object's position as written: its position is \d+ after "
                   r"\d+ bytes were written from \d+, where \d+ was expected; an archive's writer goes back to fill "
                   r"in its table and needs an object that writes where it stands \(to append to a file: "
                   r"write_array\(x, path, append=True\)\)$")


def appending_writers(path):
    """Writers over `path` that write every byte at the file's end, by kind."""
    yield "ab", open(path, "ab")
    yield "a+b", open(path, "a+b")
    yield "ab unbuffered", open(path, "ab", buffering=0)
    # Append mode that the mode string does not show: a descriptor opened so (a shell's `>>`).
    yield "O_APPEND descriptor", open(os.open(path, os.O_WRONLY | os.O_APPEND), "wb")
    yield "O_APPEND set later", open(path, "r+b")
    # A wrapper that hides both: the writer fails once it finds its bytes elsewhere.
    yield "wrapper", Passing(open(path, "ab"))


@pytest.mark.parametrize("shape", [(20000,), (0,), ()])
def test_a_writer_in_append_mode_is_refused(shape, tmp_path):
    x = random_bytes("u4", shape)
    path = tmp_path / "a.bin"
    path.write_bytes(b"head")
    for kind, f in appending_writers(path):
        file = f.f if isinstance(f, Passing) else f
        if kind == "O_APPEND set later":
            fcntl.fcntl(file.fileno(), fcntl.F_SETFL, fcntl.fcntl(file.fileno(), fcntl.F_GETFL) | os.O_APPEND)
            file.seek(0, 2)
        with file:
            if kind == "wrapper":
                with pytest.raises(RuntimeError, match=WROTE_ELSEWHERE):
                    qel.write_array(x, f)
                path.write_bytes(b"head")
                continue
            with pytest.raises(ValueError, match=APPEND_MODE_REFUSED):
                qel.write_array(x, f)
        assert path.read_bytes() == b"head", kind
    # What the refusal points to, and the modes that write where they stand, give back the array bit for bit.
    qel.write_array(x, path, append=True)
    assert_same_bytes(qel.read_array(path, offset=4).numpy(), x)
    for mode in ("wb", "r+b", "w+b"):
        with open(path, mode) as f:
            f.seek(3)
            qel.write_array(x, f)
        assert_same_bytes(qel.read_array(path, offset=3).numpy(), x)


class ModeAB(io.BytesIO):
    mode = "ab"


class BrokenMode(io.BytesIO):
    def __init__(self, raised):
        super().__init__()
        self.raised = raised

    @property
    def mode(self):
        raise self.raised


def appending_io_objects(appending):
    """Writers built on io's classes that write at their end, as only their own `mode` or `fileno` (that of
    `appending`, a file in append mode) tells."""
    yield "mode of a subclass", ModeAB()
    # A `fileno` of its own, on the class or on the instance, is asked: only io.IOBase's refusing one is not.
    yield "fileno of a subclass", type("FilenoAB", (io.BytesIO,), {"fileno": lambda self: appending.fileno()})()
    on_instance = io.BytesIO()
    on_instance.fileno = appending.fileno
    yield "fileno on the instance", on_instance
    yield "raw io", type("RawAB", (io.RawIOBase,), {"fileno": lambda self: appending.fileno(),
                                                    "write": lambda self, b: len(b), "seek": lambda self, *a: 0})()


def test_the_append_mode_probes_of_io_objects(tmp_path):
    x = random_bytes("u4", (100,))
    with open(tmp_path / "a.bin", "ab") as appending:
        for kind, writer in appending_io_objects(appending):
            with pytest.raises(ValueError, match=APPEND_MODE_REFUSED):
                qel.write_array(x, writer)
            assert not isinstance(writer, io.BytesIO) or writer.getvalue() == b"", kind
    # A probe that fails is a probe that finds nothing; an interrupt meanwhile is the caller's.
    out = BrokenMode(ValueError("closed"))
    qel.write_array(x, out)
    assert_same_bytes(qel.read_array(io.BytesIO(out.getvalue())).numpy(), x)
    raised = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt) as info:
        qel.write_array(x, BrokenMode(raised))
    assert info.value is raised


def test_a_spooled_file_stays_in_memory():
    x = random_bytes("u2", (1000,))
    with tempfile.SpooledTemporaryFile(max_size=1 << 20) as f:
        qel.write_array(x, f)
        assert not f._rolled
        f.seek(0)
        assert_same_bytes(qel.read_array(f).numpy(), x)
    with tempfile.SpooledTemporaryFile(max_size=1 << 20, mode="a+b") as f:
        with pytest.raises(ValueError, match=APPEND_MODE_REFUSED):
            qel.write_array(x, f)


def corrupt_location(data):
    """The archive with block 1's offset moved one past the data section's end (every other byte unchanged)."""
    pos = 4
    for _ in range(3):
        length, shift = 0, 0
        while True:
            b = data[pos]
            pos += 1
            length |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                break
        pos += length
    table_offset, table_len, data_offset, data_len = struct.unpack_from("<4Q", data, pos)
    out = bytearray(data)
    struct.pack_into("<Q", out, table_offset + 8, data_len + 1)
    return bytes(out)


def test_strict_and_minimal_validation(tmp_path):
    x = random_bytes("i2", (8,))
    buf = io.BytesIO()
    qel.write_array(x, buf, params={"block_shape": [2]})
    damaged = corrupt_location(buf.getvalue())
    path = tmp_path / "bad.qel"
    path.write_bytes(damaged)
    message = "^invalid block location: an \\(offset, len\\) pair is out of bounds$"
    for validation in (None, "strict"):
        with pytest.raises(RuntimeError, match=message):
            qel.read_array(path, validation=validation)
        with pytest.raises(RuntimeError, match=message):
            qel.read_array(io.BytesIO(damaged), validation=validation)
    for mmap in (False, True):
        a = qel.read_array(path, validation="minimal", mmap=mmap)
        assert_same_bytes(a[:2], x[:2])
        assert_same_bytes(a[4:], x[4:])
        with pytest.raises(RuntimeError, match="lies outside"):
            a[2:4].numpy()


def test_a_map_names_the_section_that_is_not_aligned(tmp_path):
    # An empty array's sections are empty, so they may sit anywhere in the archive: only the mapped location table
    # must start on a multiple of 4; the data section may start anywhere.
    buf = io.BytesIO()
    qel.write_array(np.zeros(0, np.uint16), buf)
    data = buf.getvalue()
    at = data.index(struct.pack("<QQQQ", len(data), 0, len(data), 0))
    path = tmp_path / "moved.qel"
    for table, section, refused in ((79, 80, True), (80, 79, False), (82, 83, True)):
        moved = data[:at] + struct.pack("<QQQQ", table, 0, section, 0) + data[at + 32:] + bytes(8)
        path.write_bytes(moved)
        for read in (lambda: qel.read_array(path), lambda: qel.read_array(io.BytesIO(moved))):
            assert read().shape == (0,)
        if refused:
            with pytest.raises(RuntimeError, match="^location table offset is not properly aligned$"):
                qel.read_array(path, mmap=True)
        else:
            assert qel.read_array(path, mmap=True).shape == (0,)


def test_small_fuzz_gives_an_array_or_runtime_error():
    buf = io.BytesIO()
    qel.write_array(random_bytes("f4", (20, 6)), buf, params={"block_shape": [4, 3], "filters": ["bit-shuffle"]})
    data = buf.getvalue()
    rng = random.Random(5)
    for _ in range(300):
        damaged = bytearray(data)
        for _ in range(rng.randint(1, 3)):
            damaged[rng.randrange(len(damaged))] ^= rng.randint(1, 255)
        for validation in ("strict", "minimal"):
            try:
                a = qel.read_array(io.BytesIO(bytes(damaged)), validation=validation)
                if a.size * a.dtype.itemsize <= 1 << 20:
                    a.numpy()
            except RuntimeError:
                pass


def test_signatures_and_documentation():
    assert str(inspect.signature(qel.read_array)) == (
        "(path_or_reader, *, params=None, offset=None, len=None, mmap=False, validation=None)")
    assert str(inspect.signature(qel.write_array)) == "(array, path_or_writer, *, append=False, params=None)"
    assert str(inspect.signature(qel.Array.write_to)) == "(self, /, path_or_writer, *, append=False, params=None)"
    assert qel.Array.write_to.__doc__ == (
        "Write the array to a file or a file-like object. See [`qel.write_array()`][qel.write_array].")
    names = qel.__all__
    assert names.index("read_array") == names.index("compact") + 1
    assert names.index("write_array") == names.index("read_array") + 1


def test_argument_errors(tmp_path):
    x = np.arange(4)
    buf = io.BytesIO()
    qel.write_array(x, buf)
    path = tmp_path / "a.qel"
    path.write_bytes(buf.getvalue())
    with pytest.raises(TypeError, match="^Expected a file path or a file-like object with a 'write' method$"):
        qel.write_array(x, 42)
    with pytest.raises(TypeError, match="^Expected a file path or a file-like object with a 'read' method$"):
        qel.read_array(42)

    class ReadOnly:
        def read(self, n):
            return b""

    with pytest.raises(TypeError, match="^Object must have a 'seek' method$"):
        qel.read_array(ReadOnly())
    with pytest.raises(TypeError, match="^Object must have a 'seek' method$"):
        qel.write_array(x, type("W", (), {"write": lambda self, b: None})())
    with pytest.raises(ValueError, match="^offset is not supported for file-like readers$"):
        qel.read_array(io.BytesIO(buf.getvalue()), offset=0)
    with pytest.raises(ValueError, match="^mmap=True is not supported for file-like readers$"):
        qel.read_array(io.BytesIO(buf.getvalue()), mmap=True)
    with pytest.raises(ValueError, match="^invalid validation value: 'STRICT'") as info:
        qel.read_array(path, validation="STRICT")
    assert info.value.__notes__ == ["while processing 'validation'"]
    for kwargs, parameter in (({"mmap": 1}, "mmap"), ({"offset": 1.5}, "offset"), ({"params": 5}, "params"),
                              ({"validation": 1}, "validation"), ({"len": -1}, "len")):
        with pytest.raises((TypeError, OverflowError)) as info:
            qel.read_array(path, **kwargs)
        assert info.value.__notes__ == [f"while processing '{parameter}'"]
    with pytest.raises(TypeError) as info:
        qel.write_array(x, tmp_path / "c.qel", append=1)
    assert info.value.__notes__ == ["while processing 'append'"]
    with pytest.raises(TypeError, match="^Unexpected array params kwargs: zeta\nvalid keys: "):
        qel.write_array(x, tmp_path / "d.qel", params={"zeta": 1})
    with pytest.raises(RuntimeError, match="block_shape"):
        qel.write_array(x, io.BytesIO(), params={"block_shape": [1, 1]})


def test_file_errors(tmp_path):
    missing = tmp_path / "missing.qel"
    with pytest.raises(FileNotFoundError) as info:
        qel.read_array(missing)
    assert info.value.errno == 2 and info.value.args == ("No such file or directory (os error 2)",)
    with pytest.raises(FileNotFoundError) as info:
        qel.read_array(missing, len=10)
    assert info.value.args == ("No such file or directory (os error 2)",)
    with pytest.raises(FileNotFoundError):
        qel.write_array(np.arange(3), tmp_path / "no" / "dir.qel")
    with pytest.raises(IsADirectoryError):
        qel.write_array(np.arange(3), tmp_path, append=True)
    path = tmp_path / "a.qel"
    qel.write_array(np.arange(3), path)
    size = path.stat().st_size
    # The texts stay; a note names the offset and the file's size, which the texts do not.
    for mmap in (False, True):
        for offset, length in ((size, 0), (size - 3, 3)):
            with pytest.raises(RuntimeError) as info:
                qel.read_array(path, offset=offset, mmap=mmap)
            assert info.value.args == (f"qel file too short: length={length}",)
            assert info.value.__notes__ == [f"offset {offset} in a file of {size} bytes"]
        with pytest.raises(ValueError) as info:
            qel.read_array(path, offset=size + 1, mmap=mmap)
        assert info.value.args == ("offset is out of bounds",)
        assert info.value.__notes__ == [f"offset {size + 1} in a file of {size} bytes"]
    for kwargs, named in (({"len": size + 1}, f"len {size + 1}"), ({"offset": 2, "len": size - 1},
                                                                     f"offset 2, len {size - 1}")):
        with pytest.raises(ValueError) as info:
            qel.read_array(path, **kwargs)
        assert info.value.args == ("len is out of bounds",)
        assert info.value.__notes__ == [f"{named} in a file of {size} bytes"]
    # A refusal whose text says what was wrong gets no note.
    with pytest.raises(RuntimeError, match="^qel file too short: length=2$"):
        qel.read_array(path, offset=1, len=2)
    path.write_bytes(b"PK\x03\x04 not an archive")
    with pytest.raises(RuntimeError, match=r"^invalid qel file: invalid header magic \[80, 75, 3, 4\]$"):
        qel.read_array(path)
    with pytest.raises(RuntimeError, match="^IO error: failed to fill whole buffer$"):
        qel.read_array(io.BytesIO(b"qe"))


def test_a_mapped_array_outlives_its_file(tmp_path):
    x = random_bytes("f8", (300, 20))
    path = tmp_path / "m.qel"
    qel.write_array(x, path, params={"block_shape": [16, 20]})
    a = qel.read_array(path, mmap=True)
    os.remove(path)
    assert_same_bytes(a[10:200], x[10:200])
    assert_same_bytes(a.numpy(), x)


class Failing(io.BytesIO):
    """A BytesIO whose methods can be told to raise or to misreport."""

    def __init__(self, data=b"", **behaviour):
        super().__init__(data)
        self.behaviour = behaviour
        self.flushes = 0
        self.seeks = self.tells = 0

    def read(self, n=-1):
        if "read" in self.behaviour:
            return self.behaviour["read"](self, n)
        return super().read(n)

    def write(self, b):
        result = super().write(b)
        return self.behaviour["write"](result) if "write" in self.behaviour else result

    def seek(self, offset, whence=0):
        self.seeks += 1
        pos = super().seek(offset, whence)
        return None if self.behaviour.get("seek_none") else pos

    def tell(self):
        self.tells += 1
        return super().tell()

    def flush(self):
        self.flushes += 1
        fail_on = self.behaviour.get("flush_fails_on")
        if fail_on is not None and self.flushes == fail_on:
            raise OSError(5, "flush broke")


def archive_bytes():
    # Larger than the 8192-byte buffer: its blocks are read in several pieces.
    buf = io.BytesIO()
    qel.write_array(random_bytes("u4", (20000,)), buf)
    return buf.getvalue()


def test_stream_method_failures():
    data = archive_bytes()

    def boom(self, n):
        raise ValueError("boom")

    with pytest.raises(RuntimeError, match="^IO error: ValueError: boom$"):
        qel.read_array(Failing(data, read=boom))
    with pytest.raises(RuntimeError, match=r"^IO error: read\(\) returned 8193 bytes for a request of 8192$"):
        qel.read_array(Failing(data, read=lambda self, n: b"x" * (n + 1)))
    with pytest.raises(RuntimeError, match="^IO error: TypeError: Can't extract `str` to `Vec`$"):
        qel.read_array(Failing(data, read=lambda self, n: "qel1"))
    # A list of integers is as good as bytes; None is the end.
    assert qel.read_array(Failing(data, read=lambda self, n: list(io.BytesIO.read(self, n)))).shape == (20000,)
    with pytest.raises(RuntimeError, match="^the stream ended before an archive's header"):
        qel.read_array(Failing(data, read=lambda self, n: None))

    with pytest.raises(RuntimeError, match=r"^IO error: write\(\) reported \d+ bytes written for a buffer of \d+$"):
        qel.write_array(np.arange(5), Failing(write=lambda n: n + 1))
    out = Failing(write=lambda n: None)
    qel.write_array(np.arange(5), out)
    assert_same_bytes(qel.read_array(io.BytesIO(out.getvalue())).numpy(), np.arange(5))


def read_ahead_archive():
    # An archive that fits the 8192-byte buffer, then more bytes: the read gives back what it read ahead of
    # them with one seek (a larger archive is read in file order and may need no seek at all).
    return archive_of(random_bytes("u4", (1000,))) + TRAILER


def test_seek_results_and_tell():
    data = read_ahead_archive()
    plain = Failing(data)
    qel.read_array(plain)
    assert plain.seeks > 0 and plain.tells == 0
    none = Failing(data, seek_none=True)
    qel.read_array(none)
    assert none.tells == none.seeks > 0
    out = Failing(seek_none=True)
    qel.write_array(np.arange(7), out)
    assert out.tells == out.seeks > 0
    assert_same_bytes(qel.read_array(io.BytesIO(out.getvalue())).numpy(), np.arange(7))


# A small array in memory is written with the interpreter lock held; a lazy one is evaluated and compressed
# without it, the lock taken back for each of the object's calls.
SMALL_AND_LAZY = {"in memory": lambda x: x, "lazy": lambda x: qel.asarray(x) + 0}


@pytest.mark.parametrize("source", SMALL_AND_LAZY.values(), ids=SMALL_AND_LAZY.keys())
def test_flush_is_called_twice_and_its_failures_surface(source):
    out = Failing()
    qel.write_array(source(np.arange(3)), out)
    assert out.flushes == 2
    # Either call's failure is the same failure, with the object's exception as its cause.
    for call in (1, 2):
        with pytest.raises(RuntimeError, match=r"^IO error: OSError: \[Errno 5\] flush broke$") as info:
            qel.write_array(source(np.arange(3)), Failing(flush_fails_on=call))
        assert type(info.value) is RuntimeError
        assert type(info.value.__cause__) is OSError and info.value.__cause__.errno == 5
    # Without a flush method nothing is flushed.
    stream = Chunky()
    qel.write_array(np.arange(3), stream)
    stream.seek(0)
    assert_same_bytes(qel.read_array(stream).numpy(), np.arange(3))


HANDSHAKE = """
import fcntl, os, sys, threading
import numpy as np
import qel

def flock_waiters(path):
    # The requests waiting for a lock on the file, from the kernel's lock table ("->" marks a waiter).
    inode = os.stat(path).st_ino
    with open("/proc/locks") as table:
        return sum(1 for line in table
                   if "->" in line and "FLOCK" in line and int(line.split()[-3].split(":")[-1]) == inode)

path = sys.argv[1]
with open(path, "ab") as holder:
    fcntl.flock(holder, fcntl.LOCK_EX)
    writer = threading.Thread(target=qel.write_array, args=(np.arange(1000.0), path), kwargs={"append": True})
    writer.start()
    # This thread runs Python code while the writer waits inside write_array for the file's lock: a write that
    # kept the interpreter lock while it waits would leave this loop no turn, and nothing would ever finish.
    while flock_waiters(path) == 0:
        pass
    fcntl.flock(holder, fcntl.LOCK_UN)
writer.join()
assert (qel.read_array(path).numpy() == np.arange(1000.0)).all()
print("progressed")
"""


def test_writing_a_path_releases_the_interpreter_lock(tmp_path):
    # A write blocked on its file (here: on a lock another descriptor holds) lets another thread make progress,
    # and only that thread can unblock it. Run apart, so that a write that blocks everything fails instead of
    # hanging the suite.
    path = tmp_path / "held.qel"
    path.touch()
    done = subprocess.run([sys.executable, "-c", HANDSHAKE, str(path)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stdout == "progressed\n", done.stderr


def ticks_beside(write):
    """How many 1 ms sleeps the calling thread completes while `write` runs on a thread of its own."""
    errors = []

    def body():
        try:
            write()
        except BaseException as e:  # noqa: BLE001 - reported on the calling thread
            errors.append(e)

    writer = threading.Thread(target=body)
    ticks = 0
    writer.start()
    while writer.is_alive():
        time.sleep(0.001)
        ticks += 1
    writer.join()
    if errors:
        raise errors[0]
    return ticks


def test_writing_to_a_file_like_object_leaves_other_threads_their_turn(tmp_path):
    # A lazy array whose evaluation and compression take a good part of a second. A path's write runs without the
    # interpreter lock, and this thread's sleeps come back as they end; a write to a BytesIO takes the lock only
    # for the object's own calls and must leave as many. Holding it while compressing left about one in a
    # hundred. Alternated, so that a change of the machine's load meets both kinds of write.
    x = qel.sin(qel.tile(qel.asarray(np.arange(1000.0)), 10**4))
    ticks = {"file-like": 0, "path": 0}
    for k in range(3):
        out = io.BytesIO()
        ticks["file-like"] += ticks_beside(lambda: qel.write_array(x, out))
        path = tmp_path / f"{k}.qel"
        ticks["path"] += ticks_beside(lambda: qel.write_array(x, path))
        assert out.getvalue() == path.read_bytes()
    assert ticks["file-like"] > ticks["path"] / 5, ticks


class Nesting(io.BytesIO):
    """A BytesIO whose first `write` writes `array` into a BytesIO of its own, `inner`, through the module: a
    call made while the outer write is under way."""

    def __init__(self, array):
        super().__init__()
        self.array = array
        self.inner = None

    def write(self, b):
        if self.inner is None:
            self.inner = io.BytesIO()
            qel.write_array(self.array, self.inner)
        return super().write(b)


def test_writes_to_file_like_objects_run_side_by_side_and_nest():
    # Threads that write one lazy array at once, each calling the module again from its object's `write`: every
    # archive is the one a write alone makes.
    x = qel.sin(qel.tile(qel.asarray(np.arange(1000.0)), 300))
    alone = io.BytesIO()
    qel.write_array(x, alone)
    outs = [Nesting(x) for _ in range(4)]
    run_threads(lambda k: qel.write_array(x, outs[k]), len(outs))
    for out in outs:
        assert out.getvalue() == out.inner.getvalue() == alone.getvalue()


def archive_length(a, offset):
    """The length of `a`'s archive at `offset` of a file: the location table's padding follows the position."""
    buf = io.BytesIO(bytes(offset % 4))
    buf.seek(0, io.SEEK_END)
    qel.write_array(a, buf)
    return len(buf.getvalue()) - offset % 4


def appended_arrays(writers, calls):
    """One distinct array per (writer, call), large enough that an archive takes many write calls."""
    rng = np.random.default_rng(26)
    return {(w, c): np.concatenate([[w, c], rng.random(20_000)]) for w in range(writers) for c in range(calls)}


def assert_every_archive_intact(path, arrays):
    """Walks the file archive by archive: each one is one of the arrays, whole, and every array is there once."""
    data_size = path.stat().st_size
    seen = set()
    offset = 0
    while offset < data_size:
        got = qel.read_array(path, offset=offset).numpy()
        key = (int(got[0]), int(got[1]))
        assert key not in seen
        seen.add(key)
        assert_same_bytes(got, arrays[key])
        offset += archive_length(arrays[key], offset)
    assert offset == data_size
    assert seen == set(arrays)


def test_concurrent_appends_from_threads_keep_every_archive(tmp_path):
    path = tmp_path / "shared.qel"
    arrays = appended_arrays(8, 20)

    def append_all(w):
        for c in range(20):
            qel.write_array(arrays[w, c], path, append=True)

    run_threads(append_all, 8)
    assert_every_archive_intact(path, arrays)


APPENDER = """
import os, sys
import numpy as np
import qel

path, arrays, ready, go = sys.argv[1], np.load(sys.argv[2]), sys.argv[3], sys.argv[4]
open(ready, "w").close()
while not os.path.exists(go):
    pass
for name in sorted(arrays.files):
    qel.write_array(arrays[name], path, append=True)
"""


def test_concurrent_appends_from_processes_keep_every_archive(tmp_path):
    path = tmp_path / "shared.qel"
    arrays = appended_arrays(3, 15)
    for w in range(3):
        np.savez(tmp_path / f"{w}.npz", **{f"{c:02}": arrays[w, c] for c in range(15)})
    processes = [subprocess.Popen([sys.executable, "-c", APPENDER, str(path), str(tmp_path / f"{w}.npz"),
                                   str(tmp_path / f"ready{w}"), str(tmp_path / "go")]) for w in range(3)]
    # Every process has its arrays in hand before any starts writing.
    while not all((tmp_path / f"ready{w}").exists() for w in range(3)):
        assert all(p.poll() is None for p in processes)
    (tmp_path / "go").touch()
    assert [p.wait(timeout=60) for p in processes] == [0, 0, 0]
    assert_every_archive_intact(path, arrays)


def failing_sources(tmp_path):
    """Arrays whose reading fails part way through a write: a fatal stop, and an error."""
    a = np.arange(1, 200_001, dtype=np.int64)
    b = np.ones_like(a)
    b[-1] = 0
    buf = io.BytesIO()
    x = random_bytes("i2", (8,))
    qel.write_array(x, buf, params={"block_shape": [2]})
    damaged = tmp_path / "damaged.qel"
    damaged.write_bytes(corrupt_location(buf.getvalue()))
    bad = qel.read_array(damaged, validation="minimal")
    return {
        "stop": (qel.floor_divide(a, b), BaseException, "^attempt to divide by zero$"),
        "error": (bad + 1, RuntimeError, "lies outside"),
        # Blocks that the write takes as they are stored, one of them outside its data.
        "stored block error": (qel.concatenate([bad, bad]), RuntimeError, "^block 1 at offset .* lies outside"),
    }


@pytest.mark.parametrize("failure", ["stop", "error", "stored block error"])
def test_a_failed_write_leaves_the_file_as_it_was(failure, tmp_path):
    source, raised, message = failing_sources(tmp_path)[failure]
    x = random_bytes("f4", (50, 20))
    # A new file is removed again, so the same call can be retried.
    path = tmp_path / "new.qel"
    with pytest.raises(raised, match=message):
        qel.write_array(source, path)
    assert not path.exists()
    qel.write_array(x, path)
    before = path.read_bytes()
    # An append is cut back to the length before it: the archives already there stay exactly as they were.
    with pytest.raises(raised, match=message):
        qel.write_array(source, path, append=True)
    assert path.read_bytes() == before
    # A missing file created by the append goes again too.
    created = tmp_path / "created.qel"
    with pytest.raises(raised, match=message):
        qel.write_array(source, created, append=True)
    assert not created.exists()
    qel.write_array(x, path, append=True)
    assert_same_bytes(qel.read_array(path, offset=len(before)).numpy(), x)


DANGLING_LINK = """
import os, sys
import numpy as np
import qel

link = sys.argv[1]
for append in (True, False):
    try:
        qel.write_array(np.arange(3), link, append=append)
    except OSError as e:
        print(type(e).__name__, e.filename == link)
"""


def test_a_link_to_nothing_is_refused_at_once_and_nothing_is_made_through_it(tmp_path):
    # The name exists for an exclusive create and is missing for an open, and stays so: an append that took
    # that for another writer's progress tried again for good. Run apart, so that such a loop fails on the
    # timeout instead of hanging the suite.
    link = tmp_path / "link.qel"
    link.symlink_to(tmp_path / "gone" / "target.qel")
    (tmp_path / "elsewhere.qel").symlink_to("missing.qel")
    done = subprocess.run([sys.executable, "-c", DANGLING_LINK, str(link)], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["FileNotFoundError True", "FileExistsError True"]
    done = subprocess.run([sys.executable, "-c", DANGLING_LINK, str(tmp_path / "elsewhere.qel")],
                          capture_output=True, text=True, timeout=60)
    assert done.stdout.splitlines() == ["FileNotFoundError True", "FileExistsError True"], done.stderr
    assert sorted(os.listdir(tmp_path)) == ["elsewhere.qel", "link.qel"]
    assert link.is_symlink() and not link.exists()


FORK_DURING_APPEND = """
import fcntl, json, os, sys, threading, time
import numpy as np
import qel

path, phase = sys.argv[1], sys.argv[2]
qel.write_array(np.arange(10.0), path)
sizes = [os.path.getsize(path)]


def flock_waiters():
    # The requests waiting for a lock on the file, from the kernel's lock table ("->" marks a waiter).
    inode = os.stat(path).st_ino
    with open("/proc/locks") as table:
        return sum(1 for line in table
                   if "->" in line and "FLOCK" in line and int(line.split()[-3].split(":")[-1]) == inode)


# 10^9 elements: a write of seconds.
big = qel.tile(qel.asarray(np.arange(1000.0)), 10**6)
holder = open(path, "rb")
if phase == "waiting for its lock":
    fcntl.flock(holder, fcntl.LOCK_EX)
writer = threading.Thread(target=qel.write_array, args=(big, path), kwargs={"append": True})
writer.start()
if phase == "waiting for its lock":
    while flock_waiters() == 0:
        time.sleep(0.001)
else:
    while os.path.getsize(path) == sizes[0]:
        time.sleep(0.001)
from_parent, to_child = os.pipe()
from_child, to_parent = os.pipe()
pid = os.fork()
if pid == 0:
    try:
        os.close(to_child)
        os.close(from_child)
        os.read(from_parent, 1)
        # The parent's write has ended: its lock must be free for this process's own write.
        qel.write_array(np.arange(5.0), path, append=True)
        os.write(to_parent, b"appended")
        # Lives on until the parent has written once more.
        os.read(from_parent, 1)
        os._exit(0)
    except BaseException as e:
        print(repr(e), file=sys.stderr, flush=True)
        os._exit(1)
os.close(from_parent)
os.close(to_parent)
forked_during_the_write = writer.is_alive()
fcntl.flock(holder, fcntl.LOCK_UN)
writer.join()
sizes.append(os.path.getsize(path))
os.write(to_child, b"g")
assert os.read(from_child, 8) == b"appended"
sizes.append(os.path.getsize(path))
# The child is still running: this write must not wait for it.
qel.write_array(np.arange(7.0), path, append=True)
os.close(to_child)
_, status = os.waitpid(pid, 0)
print(json.dumps([forked_during_the_write, os.waitstatus_to_exitcode(status), sizes]))
"""


@pytest.mark.parametrize("phase", ["waiting for its lock", "writing"])
def test_a_child_forked_during_a_write_holds_none_of_its_lock(phase, tmp_path):
    # A lock taken with flock lasts while any copy of its descriptor is open: a child that kept the copy of a
    # write in flight made its own write to the path, and any later one of the parent, wait for the child's end.
    # Run apart, so that such a wait fails on the timeout instead of hanging the suite.
    path = tmp_path / "app.qel"
    done = subprocess.run([sys.executable, "-c", FORK_DURING_APPEND, str(path), phase], capture_output=True,
                          text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    forked_during_the_write, child_status, sizes = json.loads(done.stdout)
    assert forked_during_the_write and child_status == 0
    # Every archive whole, in the order written.
    assert_same_bytes(qel.read_array(path, len=sizes[0]).numpy(), np.arange(10.0))
    big = qel.read_array(path, offset=sizes[0], len=sizes[1] - sizes[0])
    assert big.shape == (10**9,)
    assert_same_bytes(big[-1000:], np.arange(1000.0))
    assert_same_bytes(qel.read_array(path, offset=sizes[1], len=sizes[2] - sizes[1]).numpy(), np.arange(5.0))
    assert_same_bytes(qel.read_array(path, offset=sizes[2]).numpy(), np.arange(7.0))


FILE_SIZE_LIMIT = """
import resource, sys
import numpy as np
import qel

new, old = sys.argv[1], sys.argv[2]
before = open(old, "rb").read()
resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) + 50_000, resource.RLIM_INFINITY))
big = np.random.default_rng(0).random(100_000)
for path, append in ((new, False), (old, True)):
    try:
        qel.write_array(big, path, append=append)
    except RuntimeError as e:
        print(e)
import os
assert not os.path.exists(new)
assert open(old, "rb").read() == before
"""


def test_a_write_past_the_file_size_limit_leaves_the_file_as_it_was(tmp_path):
    old = tmp_path / "old.qel"
    qel.write_array(random_bytes("u1", (100,)), old)
    done = subprocess.run([sys.executable, "-c", FILE_SIZE_LIMIT, str(tmp_path / "new.qel"), str(old)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "IO error: File too large (os error 27)\n" * 2


@contextlib.contextmanager
def small_tmpfs(folder):
    """`folder` as a file system of 2 MiB, full past that (ENOSPC); skipped where none can be mounted (no root)."""
    try:
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", str(folder)], capture_output=True,
                                 text=True, timeout=60)
    except OSError as e:
        pytest.skip(f"no file system can be mounted here: {e}")
    if mounted.returncode != 0:
        pytest.skip(f"no file system can be mounted here: {mounted.stderr.strip()}")
    try:
        yield errno.ENOSPC
    finally:
        subprocess.run(["umount", str(folder)], check=True, timeout=60)


@contextlib.contextmanager
def file_size_limit(folder):
    """Files of at most 1 MiB for this process (EFBIG past that): the limit, and SIGXFSZ ignored so that a write
    past it fails instead of ending the process, both as they were afterwards."""
    limit = 1 << 20
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    if hard != resource.RLIM_INFINITY and hard < limit:
        pytest.skip(f"the file size limit is already {hard} bytes")
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    try:
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, hard))
        yield errno.EFBIG
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, handler)


@pytest.mark.parametrize("full", [small_tmpfs, file_size_limit], ids=["tmpfs of 2 MiB", "file size limit"])
def test_a_paths_system_failure_is_the_cause_of_its_io_error(full, tmp_path):
    # `except OSError` code finds a full disk's errno through the cause, as it finds a file-like object's exception:
    # the OSError that `OSError(errno, strerror, filename)` makes. The raised error stays as it was, and so does the
    # file.
    folder = tmp_path / "full"
    folder.mkdir()
    # 4 MiB that do not compress, as an array in memory and as one evaluated while it is written.
    big = np.random.default_rng(0).random(1 << 19)
    with full(folder) as number:
        old = folder / "old.qel"
        qel.write_array(random_bytes("u1", (100,)), old)
        before = old.read_bytes()
        writes = [
            ("a new file", folder / "new.qel", lambda path: qel.write_array(big, path)),
            ("an append", old, lambda path: qel.write_array(big, path, append=True)),
            ("an append that creates its file", folder / "created.qel",
             lambda path: qel.write_array(big, path, append=True)),
            ("a lazy array's write_to", folder / "lazy.qel", lambda path: (qel.asarray(big) * 2).write_to(path)),
        ]
        for what, path, write in writes:
            with pytest.raises(RuntimeError) as info:
                write(path)
            assert type(info.value) is RuntimeError, what
            assert info.value.args == (f"IO error: {os.strerror(number)} (os error {number})",), what
            cause, expected = info.value.__cause__, OSError(number, os.strerror(number), str(path))
            assert type(cause) is type(expected) and isinstance(cause, OSError), what
            assert (cause.errno, cause.strerror, cause.filename) == (number, os.strerror(number), str(path)), what
            assert cause.args == expected.args and str(cause) == str(expected), what
        assert sorted(os.listdir(folder)) == ["old.qel"]
        assert old.read_bytes() == before


class Interrupting(io.BytesIO):
    """A BytesIO whose method `name` raises `error` (seek only when called to move, tell only when seek gave
    None and the position is asked for)."""

    def __init__(self, data, name, error):
        super().__init__(data)
        self.name = name
        self.error = error

    def read(self, n=-1):
        if self.name == "read":
            raise self.error
        return super().read(n)

    def write(self, b):
        if self.name == "write":
            raise self.error
        return super().write(b)

    def seek(self, offset, whence=0):
        if self.name == "seek":
            raise self.error
        pos = super().seek(offset, whence)
        return None if self.name == "tell" else pos

    def tell(self):
        if self.name == "tell":
            raise self.error
        return super().tell()

    def flush(self):
        if self.name == "flush":
            raise self.error


def full_disk():
    return OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


def test_a_stream_methods_exception_is_the_cause_of_its_io_error():
    # Every method on every path: `except OSError` code finds a full disk's errno through the cause.
    data = read_ahead_archive()
    calls = [(f"read_array, {name}", lambda o: qel.read_array(o), data, name) for name in ("read", "seek", "tell")]
    for kind, source in SMALL_AND_LAZY.items():
        calls += [(f"write_array of {kind}, {name}", lambda o, s=source: qel.write_array(s(np.arange(3)), o), b"", name)
                  for name in ("write", "seek", "tell", "flush")]
    for what, call, contents, name in calls:
        raised = full_disk()
        with pytest.raises(RuntimeError) as info:
            call(Interrupting(contents, name, raised))
        assert info.value.args == (f"IO error: OSError: [Errno 28] {os.strerror(errno.ENOSPC)}",), what
        assert info.value.__cause__ is raised, what
    # A failure that is no exception of the object's has no cause.
    with pytest.raises(RuntimeError, match=r"^IO error: read\(\) returned 8193 bytes for a request of 8192$") as info:
        qel.read_array(Failing(data, read=lambda self, n: b"x" * (n + 1)))
    assert info.value.__cause__ is None


class Custom(Exception):
    pass


@pytest.mark.parametrize("source", SMALL_AND_LAZY.values(), ids=SMALL_AND_LAZY.keys())
def test_a_signal_handlers_exception_in_the_objects_write_is_the_cause(source):
    # The handler runs inside the object's own Python `write`, so its exception leaves `write`: the failure is
    # the object's, and the handler's exception is found as its cause.
    raised = Custom("from the handler")

    def handler(signum, frame):
        raise raised

    class Signalling(io.BytesIO):
        def write(self, b):
            signal.raise_signal(signal.SIGUSR1)
            return super().write(b)

    previous = signal.signal(signal.SIGUSR1, handler)
    try:
        with pytest.raises(RuntimeError, match=r"^IO error: .*Custom: from the handler$") as info:
            qel.write_array(source(np.arange(3)), Signalling())
    finally:
        signal.signal(signal.SIGUSR1, previous)
    assert info.value.__cause__ is raised


@pytest.mark.parametrize("error", [KeyboardInterrupt, SystemExit, GeneratorExit, MemoryError])
def test_interrupts_and_memory_errors_from_a_stream_propagate_unchanged(error):
    data = read_ahead_archive()
    for name in ("read", "seek", "tell"):
        raised = error("from " + name)
        with pytest.raises(error) as info:
            qel.read_array(Interrupting(data, name, raised))
        assert info.value is raised
    for source in SMALL_AND_LAZY.values():
        for name in ("write", "seek", "tell", "flush"):
            raised = error("from " + name)
            with pytest.raises(error) as info:
                qel.write_array(source(random_bytes("u4", (5000,))), Interrupting(b"", name, raised))
            assert info.value is raised
        # Ordinary exceptions keep their input/output failure.
        with pytest.raises(RuntimeError, match="^IO error: ValueError: from write$"):
            qel.write_array(source(np.arange(3)), Interrupting(b"", "write", ValueError("from write")))


@pytest.mark.parametrize("shape", [(0,), (0, 3), (), (5,), (3000,)])
def test_every_reader_gives_the_same_verdict_on_a_cut_archive(shape, tmp_path):
    buf = io.BytesIO()
    qel.write_array(random_bytes("u2", shape), buf)
    data = buf.getvalue()
    path = tmp_path / "cut.qel"

    def verdict(read):
        try:
            read()
            return "read"
        except RuntimeError:
            return "refused"

    for cut in range(1, min(len(data), 64)):
        piece = data[:-cut]
        path.write_bytes(piece)
        verdicts = {
            "path": verdict(lambda: qel.read_array(path)),
            "mmap": verdict(lambda: qel.read_array(path, mmap=True)),
            "stream": verdict(lambda: qel.read_array(io.BytesIO(piece))),
            "stream_len": verdict(lambda: qel.read_array(io.BytesIO(piece), len=len(piece))),
            "chunky": verdict(lambda: qel.read_array(Chunky(piece))),
        }
        assert set(verdicts.values()) == {"refused"}, (cut, verdicts)


READ_BEYOND_MEMORY = """
import io, resource, sys
import numpy as np
import qel

class Noting(io.BytesIO):
    # A BytesIO that notes when its own read runs out of memory.
    ran_out = False

    def read(self, n=-1):
        try:
            return super().read(n)
        except MemoryError:
            self.ran_out = True
            raise


path = sys.argv[1]
qel.write_array(np.random.default_rng(0).random(12 << 20), path)  # 96 MiB that hardly compress
with open(path, "rb") as f:
    stream = Noting(f.read())
with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
limit = used + (48 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
print("limit", limit)
size = len(stream.getvalue())
for name, read in (("path", lambda: qel.read_array(path)), ("mmap", lambda: qel.read_array(path, mmap=True)),
                   ("bytesio", lambda: qel.read_array(stream)),
                   ("bytesio_len", lambda: qel.read_array(stream, len=size))):
    stream.seek(0)
    stream.ran_out = False
    try:
        read()
        print(name, "read")
    except MemoryError as e:
        # Any other exception ends the script with its traceback.
        print(name, "the stream's own read" if stream.ran_out else e)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory does not fit an address-space limit")
def test_a_read_beyond_memory_says_how_many_bytes_it_asked_for(tmp_path):
    path = tmp_path / "big.qel"
    run = subprocess.run([sys.executable, "-c", READ_BEYOND_MEMORY, str(path)], capture_output=True, text=True,
                         timeout=60, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    assert run.returncode == 0, run.stderr
    size = path.stat().st_size
    lines = dict(line.split(" ", 1) for line in run.stdout.splitlines())
    assert lines.keys() == {"limit", "path", "mmap", "bytesio", "bytesio_len"}, run.stdout
    # The file is mapped whole; the other readers ask for its data section.
    assert lines["mmap"] == (f"mapping of {size} bytes cannot be allocated for the archive at offset 0 of {path} "
                             f"(no archive is mapped already; the address space is limited to {lines['limit']} bytes)")
    section = lines["path"].split(" ")
    assert section[0] == "section" and 64 << 20 < int(section[2]) < size, run.stdout
    # A stream is read in pieces: whichever comes first, the section's buffer or the stream's own read of a piece
    # fails, and a MemoryError of the stream reaches the caller as it is.
    for name in ("bytesio", "bytesio_len"):
        assert lines[name] in (lines["path"], "the stream's own read"), run.stdout


MAP_ARCHIVES_BEYOND_MEMORY = """
import json, os, resource, sys
import numpy as np
import qel

path = sys.argv[1]
archives = []
for seed in range(12):
    offset = os.path.getsize(path) if os.path.exists(path) else 0
    qel.write_array(np.random.default_rng(seed).random(1 << 20), path, append=True)  # 8 MiB that hardly compress
    archives.append((offset, os.path.getsize(path) - offset))
with open("/proc/self/status") as status:
    used = next(int(line.split()[1]) << 10 for line in status if line.startswith("VmSize:"))
limit = used + (40 << 20)
resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))

def map_all():
    mapped = []
    try:
        for offset, length in archives:
            mapped.append(qel.read_array(path, mmap=True, offset=offset, len=length))
    except MemoryError as e:
        return len(mapped), str(e)
    return len(mapped), None

# Twice: the mappings of the first pass are gone, and counted no more, when the second one starts.
(count, message), again = map_all(), map_all()
print(json.dumps({"archives": archives, "mapped": count, "limit": limit, "message": message, "again": again}))
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory does not fit an address-space limit")
def test_a_mapping_beyond_the_address_space_says_what_it_maps_beside_what_is_mapped(tmp_path):
    # A table's archives mapped one by one, as a join of them is built: the one that no longer fits names its archive,
    # the archives mapped already and their bytes, what all would take, and the limit, not just its own size.
    path = tmp_path / "pieces.qel"
    run = subprocess.run([sys.executable, "-c", MAP_ARCHIVES_BEYOND_MEMORY, str(path)], capture_output=True,
                         text=True, timeout=120, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    assert run.returncode == 0, run.stderr
    found = json.loads(run.stdout)
    archives = found["archives"]
    for count, message in (found["mapped"], found["message"]), found["again"]:
        assert 2 <= count < len(archives), run.stdout
        offset, length = archives[count]
        held = sum(n for _, n in archives[:count])
        assert message == (
            f"mapping of {length} bytes cannot be allocated for the archive at offset {offset} of {path} "
            f"({count} archives mapped already hold {held} bytes: {held + length} in all; "
            f"the address space is limited to {found['limit']} bytes)")


class Keeper(io.BytesIO):
    """A file-like writer that keeps every object `write` was given, and NumPy arrays over them, with where each
    went; `replay` rebuilds the stream from what was kept."""

    def __init__(self):
        super().__init__()
        self.kept = []

    def write(self, b):
        self.kept.append((self.tell(), b, np.frombuffer(b, np.uint8)))
        return super().write(b)

    def replay(self):
        out = bytearray(len(self.getvalue()))
        for pos, b, view in self.kept:
            assert bytes(b) == view.tobytes()
            out[pos:pos + len(b)] = bytes(b)
        return bytes(out)


def test_a_writer_may_keep_what_it_was_given():
    # Several blocks of incompressible data pass through the writer's buffer, and straight from the encoder's.
    x = np.random.default_rng(3).random(40000)
    out = Keeper()
    qel.write_array(x, out, params={"block_shape": [3000], "filters": []})
    assert len(out.kept) > 5 and all(type(b) is bytes for _, b, _ in out.kept)
    assert out.replay() == out.getvalue()
    assert_same_bytes(qel.read_array(io.BytesIO(out.replay())).numpy(), x)


def read_varint(data, pos):
    value, shift = 0, 0
    while True:
        b = data[pos]
        pos += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, pos


def varint(n):
    out = bytearray()
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out)


def with_huge_block(data, elements):
    """The archive of a one-block uint8 array rewritten to declare `elements` elements in its one block; the block
    itself, its location and every other field stay as they were."""
    pos, frames = 4, []
    for _ in range(3):
        n, pos = read_varint(data, pos)
        frames.append(data[pos:pos + n])
        pos += n
    table_offset, table_len, data_offset, data_len = struct.unpack_from("<4Q", data, pos)
    array_header = b"\x0a" + varint(len(varint(elements))) + varint(elements)
    array_header += b"\x12" + varint(len(varint(elements))) + varint(elements)
    block_header, at = b"", 0
    body = frames[2]
    while at < len(body):
        key, after = read_varint(body, at)
        if key & 7 == 0:
            value, end = read_varint(body, after)
            block_header += varint(key) + varint(elements if key >> 3 in (2, 3) else value)
        else:
            n, start = read_varint(body, after)
            end = start + n
            block_header += body[at:end]
        at = end
    out = bytearray(b"qel1")
    for frame in (frames[0], array_header, block_header):
        out += varint(len(frame)) + frame
    descriptor_at = len(out)
    out += bytes(32)
    out += bytes(-len(out) % 4)
    table_at = len(out)
    out += data[table_offset:table_offset + table_len]
    data_at = len(out)
    out += data[data_offset:data_offset + data_len]
    struct.pack_into("<4Q", out, descriptor_at, table_at, table_len, data_at, data_len)
    return bytes(out)


HUGE_BLOCK_READ = """
import io, resource, sys
import numpy as np
import qel
data = sys.stdin.buffer.read()
a = qel.read_array(io.BytesIO(data))
print(a.shape, flush=True)
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (512 << 20, hard))
for read in (lambda: a[7], lambda: a[5:9], lambda: qel.compact(a.slice((slice(0, 64),)))):
    try:
        read()
    except Exception as e:
        print(type(e).__name__, e, flush=True)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory does not fit an address-space limit")
def test_a_block_larger_than_its_frame_is_refused_before_its_buffer_is_taken():
    buf = io.BytesIO()
    qel.write_array(np.zeros(16, np.uint8), buf, params={"block_shape": [16], "filters": []})
    data = with_huge_block(buf.getvalue(), 2**31)
    assert len(data) < 160
    # The limit also keeps a fault of this test from exhausting the machine's memory.
    run = subprocess.run([sys.executable, "-c", HUGE_BLOCK_READ], input=data, capture_output=True, timeout=60,
                         env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    assert run.returncode == 0, run.stderr.decode()
    lines = run.stdout.decode().splitlines()
    assert lines[0] == "(2147483648,)"
    assert lines[1:] == ["RuntimeError Decompressed block holds 16 bytes, expected 2147483648"] * 3
