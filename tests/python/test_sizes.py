"""Sizes near and past 2^63: the shapes an array may have, indices and slice bounds beyond 64 bits, and where
an archive read by path may lie in its file (offset and length, and how much of the file a map takes)."""
import io
import mmap
import os

import numpy as np
import pytest

import qel
from test_read_out import INDEX_ENTRIES

LIMIT = 2**63 - 1


def lazy(shape):
    """A u8 view of any shape, from one element: its size in bytes is its element count."""
    return qel.broadcast(np.zeros((1,) * len(shape), np.uint8), shape)


def overflow(shape, itemsize=1):
    return f"shape has overflowed u64 product with itemsize {itemsize}: [{', '.join(map(str, shape))}]"


# Each makes a shape of more than 2^63 - 1 elements (all but the last two fit in u64 at the element's size, and
# were accepted), or an extent that no array of NumPy's may have beside a zero one.
@pytest.mark.parametrize("make, shape", [
    (lambda: lazy((2**62, 3)), (2**62, 3)),
    (lambda: lazy((2**63 - 1, 2)), (2**63 - 1, 2)),
    (lambda: lazy((3, 5, 17, 257, 641, 65537, 6700417)), (3, 5, 17, 257, 641, 65537, 6700417)),  # 2^64 - 1
    (lambda: qel.broadcast(np.zeros((1, 1, 0), np.uint8), (2**62, 4, 0)), (2**62, 4, 0)),
    (lambda: qel.reshape(np.zeros(0, np.uint8), (2**62, 0, 4)), (2**62, 0, 4)),
    (lambda: qel.reshape(np.zeros((0, 3), np.uint8), (0, 2**62, 2)), (0, 2**62, 2)),
    (lambda: qel.tile(np.arange(3, dtype=np.uint8), 2**62 + 1), (3 * 2**62 + 3,)),
    (lambda: qel.repeat(np.arange(3, dtype=np.uint8), 2**62 + 1), (3 * 2**62 + 3,)),
    (lambda: qel.tile(lazy((2**62, 0)), 2, dim=0), (2**63, 0)),
    (lambda: qel.concatenate([lazy((3 * 2**61,)), lazy((3 * 2**61,))]), (3 * 2**62,)),
    (lambda: qel.stack([lazy((3 * 2**61,)), lazy((3 * 2**61,))]), (2, 3 * 2**61)),
    (lambda: qel.add(lazy((2**32, 1)), lazy((1, 2**31 + 1))), (2**32, 2**31 + 1)),
    (lambda: qel.where(qel.broadcast(np.ones((1, 1), bool), (2**32, 1)), lazy((1, 2**31 + 1)), np.uint8(1)),
     (2**32, 2**31 + 1)),
])
def test_a_shape_past_the_signed_range_is_refused_where_it_is_made(make, shape):
    with pytest.raises(RuntimeError) as info:
        make()
    assert str(info.value) == overflow(shape)


def test_the_largest_shapes_are_arrays_like_any_other():
    v = lazy((LIMIT,))
    assert v.shape == (LIMIT,) and len(v) == LIMIT and v.size == LIMIT
    assert qel.flatten(lazy((7 * 7 * 73 * 127, LIMIT // (7 * 7 * 73 * 127), 1))).shape == (LIMIT,)
    assert qel.tile(np.zeros(7, np.uint8), LIMIT // 7).shape == (LIMIT,)
    # A zero extent beside others whose product fits.
    assert lazy((2**62, 1, 0)).size == 0
    # The last positions read; every bound past them is refused.
    assert v[LIMIT - 1] == 0 and v[-LIMIT] == 0
    assert v[LIMIT - 3:].shape == (3,) and v[-2:LIMIT].shape == (2,)
    assert qel.slice(v, slice(LIMIT - 3, LIMIT - 1)).shape == (2,)
    assert qel.slice(v, slice(-LIMIT, -LIMIT + 4)).shape == (4,)
    for index, text in ((LIMIT, f"index {LIMIT} is out of bounds for dim 0 with size {LIMIT}"),
                        (-2**63, f"index {-2**63} is out of bounds for dim 0 with size {LIMIT}"),
                        (slice(None, 2**63), f"slice stop {2**63} is out of bounds for dim 0 with size {LIMIT}"),
                        (slice(-2**63, None), f"slice start {-2**63} is out of bounds for dim 0 with size {LIMIT}"),
                        (slice(2**63, 2**63 + 3), f"slice start {2**63} is out of bounds for dim 0 with size {LIMIT}"),
                        (slice(-2**63 - 5, -2**63),
                         f"slice start {-2**63 - 5} is out of bounds for dim 0 with size {LIMIT}")):
        for entry in (lambda: v[index], lambda: qel.slice(v, index)):
            with pytest.raises(IndexError) as info:
                entry()
            assert str(info.value) == text


# On an array of 10: every integer is compared with the extent as it was given, and named as given.
@pytest.mark.parametrize("index, exc, text", [
    (slice(None, 11), IndexError, "slice stop 11 is out of bounds for dim 0 with size 10"),
    (slice(None, 2**63 - 1), IndexError, "slice stop 9223372036854775807 is out of bounds for dim 0 with size 10"),
    (slice(None, 2**63), IndexError, "slice stop 9223372036854775808 is out of bounds for dim 0 with size 10"),
    (slice(None, -2**63), IndexError, "slice stop -9223372036854775808 is out of bounds for dim 0 with size 10"),
    (slice(1, 2**70), IndexError, "slice stop 1180591620717411303424 is out of bounds for dim 0 with size 10"),
    (slice(2**100, None), IndexError,
     "slice start 1267650600228229401496703205376 is out of bounds for dim 0 with size 10"),
    (slice(-2**63 - 5, None), IndexError,
     "slice start -9223372036854775813 is out of bounds for dim 0 with size 10"),
    (slice(np.uint64(2**64 - 1), None), IndexError,
     "slice start 18446744073709551615 is out of bounds for dim 0 with size 10"),
    (2**63, IndexError, "index 9223372036854775808 is out of bounds for dim 0 with size 10"),
    (2**64, IndexError, "index 18446744073709551616 is out of bounds for dim 0 with size 10"),
    (-2**63, IndexError, "index -9223372036854775808 is out of bounds for dim 0 with size 10"),
    (-2**63 - 1, IndexError, "index -9223372036854775809 is out of bounds for dim 0 with size 10"),
    (np.uint64(2**64 - 1), IndexError, "index 18446744073709551615 is out of bounds for dim 0 with size 10"),
    (np.int64(-11), IndexError, "index -11 is out of bounds for dim 0 with size 10"),
    ((..., 2**70), IndexError, "index 1180591620717411303424 is out of bounds for dim 0 with size 10"),
    (slice(None, None, 2**63), ValueError, "slice step must be 1"),
    (slice(None, None, 2**64 + 1), ValueError, "slice step must be 1"),
    (slice(None, None, -2**63 - 1), ValueError, "slice step must be 1"),
    (slice(None, None, np.int8(0)), ValueError, "slice step cannot be zero"),
    # The step is read first, as the interpreter reads a slice.
    (slice(1.5, None, 0), ValueError, "slice step cannot be zero"),
    (slice(1.5, None, 2), TypeError, "slice indices must be integers or None or have an __index__ method"),
    (slice(None, "3"), TypeError, "slice indices must be integers or None or have an __index__ method"),
    (slice(None, None, 1.0), TypeError, "slice indices must be integers or None or have an __index__ method"),
])
@pytest.mark.parametrize("entry", INDEX_ENTRIES.values(), ids=INDEX_ENTRIES.keys())
def test_bounds_past_64_bits_are_checked_exactly(entry, index, exc, text):
    with pytest.raises(exc) as info:
        entry(qel.asarray(np.arange(10)), index)
    assert type(info.value) is exc and str(info.value) == text


@pytest.mark.parametrize("entry", INDEX_ENTRIES.values(), ids=INDEX_ENTRIES.keys())
def test_integer_objects_of_every_kind_index(entry):
    x = np.arange(10)
    a = qel.asarray(x)
    for index in (np.uint64(9), np.int8(-10), (np.int64(3),), slice(np.uint64(2), np.int16(-1), np.uint64(1)),
                  slice(-10, 10, 1), slice(True, None)):
        assert np.array_equal(entry(a, index), x[index]), index
    # An integer too long for a decimal text is named in hexadecimal.
    with pytest.raises(IndexError, match=r"^index 0x[0-9a-f]+ is out of bounds for dim 0 with size 10$"):
        entry(a, 10**5000)


@pytest.fixture
def archive(tmp_path):
    path = tmp_path / "a.qel"
    qel.write_array(np.arange(50.0), path)
    return path, path.stat().st_size


@pytest.mark.parametrize("mmap_read", [False, True], ids=["read", "mmap"])
@pytest.mark.parametrize("offset, length, text", [
    (lambda size: 2**64 - 8, lambda size: 16, "offset is out of bounds"),
    (lambda size: 2**64 - 1, lambda size: 1, "offset is out of bounds"),
    (lambda size: size + 1, lambda size: 0, "offset is out of bounds"),
    (lambda size: size + 1, lambda size: None, "offset is out of bounds"),
    (lambda size: 3, lambda size: 2**64 - 2, "len is out of bounds"),  # 3 + len wraps to 1
    (lambda size: 0, lambda size: size + 1, "len is out of bounds"),
    (lambda size: 1, lambda size: size, "len is out of bounds"),
    (lambda size: size, lambda size: 1, "len is out of bounds"),
])
def test_an_archive_outside_its_file_is_refused(archive, mmap_read, offset, length, text):
    path, size = archive
    with pytest.raises(ValueError) as info:
        qel.read_array(path, offset=offset(size), len=length(size), mmap=mmap_read)
    assert str(info.value) == text
    # Right up to the end, it reads.
    assert np.array_equal(qel.read_array(path, offset=0, len=size, mmap=mmap_read).numpy(), np.arange(50.0))


def mapped_bytes(path):
    """The bytes of this process's address space that map `path`, and their offsets in it."""
    spans = []
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(maxsplit=5)
            if len(fields) == 6 and fields[5].strip() == os.path.realpath(path):
                start, end = (int(bound, 16) for bound in fields[0].split("-"))
                spans.append((int(fields[2], 16), end - start))
    return spans


@pytest.mark.skipif(not os.path.exists("/proc/self/maps"), reason="needs /proc/self/maps")
def test_a_mapped_read_maps_only_its_archive(tmp_path):
    # Copies of one archive after a hole of 4 GiB (a sparse file): at a page, and at positions that are
    # multiples of 4 inside a page, up to one that crosses the next page.
    path = tmp_path / "far.qel"
    page = mmap.PAGESIZE
    x = np.arange(40.0)
    buf = io.BytesIO()
    qel.write_array(x, buf)
    data = buf.getvalue()
    with open(path, "wb") as f:
        f.truncate(2**32)
    starts = []
    for pad in (0, 4, page - 8, 12):
        with open(path, "ab") as f:
            f.write(bytes(pad))
            starts.append(f.tell())
            f.write(data)
    size = path.stat().st_size

    def pages(first, end):
        return [(first, -(-(end - first) // page) * page)]

    for start in starts:
        first = start - start % page
        a = qel.read_array(path, offset=start, len=len(data), mmap=True)
        assert mapped_bytes(path) == pages(first, start + len(data)), start
        assert np.array_equal(a.numpy(), x)
        del a
        # The rest of the file as the archive's length: mapped to the file's end, and no further back.
        b = qel.read_array(path, offset=start, mmap=True)
        assert mapped_bytes(path) == pages(first, size), start
        assert np.array_equal(b.numpy(), x)
        del b
    assert mapped_bytes(path) == []
    # Two bytes off a multiple of 4, the table cannot be mapped (it is still read without a map).
    with open(path, "ab") as f:
        f.write(bytes(2))
        start = f.tell()
        f.write(data)
    with pytest.raises(RuntimeError, match="^location table offset is not properly aligned$"):
        qel.read_array(path, offset=start, mmap=True)
    assert np.array_equal(qel.read_array(path, offset=start).numpy(), x)
