"""Exceptions a program can handle: the panic exception by name, and OSErrors with their fields."""
import os
import pathlib

import numpy as np
import pytest
import qel


# ---- the panic exception ----

def test_panic_exception_is_a_module_attribute_outside_all():
    cls = qel.PanicException
    assert isinstance(cls, type) and cls.__name__ == "PanicException" and cls.__module__ == "qel"
    assert issubclass(cls, BaseException) and not issubclass(cls, Exception)
    assert "PanicException" not in qel.__all__


def test_division_by_zero_is_caught_by_name_only():
    quotient = qel.floor_divide(qel.compact(np.arange(6, dtype=np.int32)), 0)
    with pytest.raises(qel.PanicException, match="^attempt to divide by zero$") as info:
        try:
            quotient.numpy()
        except Exception:  # what the documentation warns about: not reached
            pytest.fail("except Exception caught the panic exception")
    assert type(info.value) is qel.PanicException
    # The class raised is the attribute itself, every time.
    with pytest.raises(qel.PanicException, match="overflow"):
        (qel.compact(np.array([-128], np.int8)) // -1).numpy()


def test_documentation_tells_how_to_catch_it():
    for doc in (qel.floor_divide.__doc__, qel.__doc__):
        doc = " ".join(doc.split())
        assert "`qel.PanicException`" in doc
        assert "`except Exception` does not catch it" in doc


# ---- OSError fields ----

@pytest.fixture
def place(tmp_path):
    """A folder holding an archive "a.qel", a plain file "plain" and a folder "dir"."""
    qel.write_array(np.arange(3), tmp_path / "a.qel")
    (tmp_path / "plain").write_bytes(b"x")
    (tmp_path / "dir").mkdir()
    return tmp_path


def read(path):
    qel.read_array(path)


def read_mmap(path):
    qel.read_array(path, mmap=True)


# With a length, nothing asks for the file's size first: the reader's own open and reads fail.
def read_len(path):
    qel.read_array(path, len=10)


def read_mmap_len(path):
    qel.read_array(path, len=10, mmap=True)


def write(path):
    qel.write_array(np.arange(3), path)


def write_to(path):
    qel.compact(np.arange(3)).write_to(path)


def append(path):
    qel.write_array(np.arange(3), path, append=True)


# The qel call, the path under the fixture's folder, and how Python's own `open` meets the same path.
CASES = [
    (read, "missing.qel", "rb"),  # ENOENT
    (read, "no/dir/a.qel", "rb"),  # ENOENT, a missing folder
    (read, "plain/a.qel", "rb"),  # ENOTDIR
    (read, "é ü.qel", "rb"),  # a name beyond ASCII comes back as given
    (read, "dir", "rb"),  # EISDIR
    (read_mmap, "missing.qel", "rb"),
    (read_mmap, "plain/a.qel", "rb"),
    (read_mmap, "dir", "rb"),
    (read_len, "missing.qel", "rb"),
    (read_len, "plain/a.qel", "rb"),
    (read_len, "dir", "rb"),
    (read_mmap_len, "missing.qel", "rb"),
    (read_mmap_len, "dir", "rb"),
    (write, "a.qel", "xb"),  # EEXIST
    (write, "dir", "xb"),  # EEXIST, a folder
    (write, "no/dir/a.qel", "xb"),
    (write, "plain/a.qel", "xb"),
    (write_to, "a.qel", "xb"),
    (append, "dir", "ab"),  # EISDIR
    (append, "no/dir/a.qel", "ab"),
    (append, "plain/a.qel", "ab"),
]


@pytest.mark.parametrize("call, name, mode", CASES, ids=[f"{c[0].__name__}-{c[1]}" for c in CASES])
@pytest.mark.parametrize("as_path", [False, True], ids=["str", "Path"])
def test_os_error_fields_match_open(place, call, name, mode, as_path):
    path = os.path.join(place, name)
    with pytest.raises(OSError) as expected:
        open(path, mode)
    oracle = expected.value
    with pytest.raises(OSError) as info:
        call(pathlib.Path(path) if as_path else path)
    error = info.value
    assert type(error) is type(oracle)
    assert (error.errno, error.strerror, error.filename) == (oracle.errno, oracle.strerror, oracle.filename)
    assert error.filename == path and error.filename2 is None
    # The text stays the exception's only argument.
    assert error.args == (f"{oracle.strerror} (os error {oracle.errno})",)


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads and writes regardless of permissions")
def test_permission_errors(tmp_path):
    locked = tmp_path / "locked"
    locked.mkdir(mode=0)
    try:
        for call in (read, read_len, write, append):
            with pytest.raises(PermissionError) as info:
                call(locked / "a.qel")
            assert info.value.errno in (13, 1) and info.value.filename == str(locked / "a.qel")
    finally:
        locked.chmod(0o700)
