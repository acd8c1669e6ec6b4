"""The dtype mapping between NumPy and the core, seen through arrays that enter and leave the module."""
import io
import os
import re
import subprocess
import sys
import threading
import time

import numpy as np
import pytest

import qel
from support import random_bytes

SCALARS = ["?", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8", "c8", "c16"]
NAMES = ["bool", "i8", "i16", "i32", "i64", "u8", "u16", "u32", "u64", "f16", "f32", "f64", "Complex<f32>",
         "Complex<f64>"]

STRUCTS = [
    np.dtype([("a", "<i4"), ("b", "<f8")]),  # packed: itemsize 12, alignment 1
    np.dtype([("a", "<i4"), ("b", "<f8")], align=True),
    np.dtype([("a", "u1"), ("s", [("x", "<f2"), ("y", "<c16")]), ("t", "<i4", (2,))], align=True),
    np.dtype([("a", "u1"), ("s", [("x", "<f2"), ("y", "<c16")])]),
    np.dtype([("v", "<f4", (2, 3))]),
    np.dtype([("s", np.dtype([("a", "<i4"), ("b", "u1")], align=True), (3,))], align=True),
    np.dtype([("s", [("a", "<i4"), ("b", "u1")], (2, 2)), ("c", "?")]),
    np.dtype([("e", "u1", (1, 1, 1, 1))]),
]


def sample(dtype, shape=(2, 3)):
    return random_bytes(dtype, shape, seed=1)


@pytest.mark.parametrize("code,name", list(zip(SCALARS, NAMES)))
def test_scalar_round_trip(code, name):
    dt = np.dtype(code)
    x = sample(dt)
    a = qel.asarray(x)
    assert a.dtype == dt and a.dtype.itemsize == dt.itemsize and a.dtype.alignment == dt.alignment
    assert repr(a) == f"Array(shape=(2, 3,), dtype={name}, storage=Plain)"
    out = a.numpy()
    assert out.dtype == dt and out.tobytes() == x.tobytes()
    assert qel.asarray(x[0, 0]).dtype == dt  # a NumPy scalar keeps its type


def test_scalar_alignments():
    assert qel.asarray(np.zeros(1, "c8")).dtype.alignment == 4
    assert qel.asarray(np.zeros(1, "f2")).dtype == np.float16


@pytest.mark.parametrize("dt", STRUCTS, ids=[str(i) for i in range(len(STRUCTS))])
def test_struct_round_trip(dt):
    x = sample(dt, (4,))
    a = qel.asarray(x)
    got = a.dtype
    assert got == dt and got.itemsize == dt.itemsize and got.alignment == dt.alignment
    # A packed layout that is also the aligned one is reported as aligned; an aligned one stays aligned.
    assert got.isalignedstruct or not dt.isalignedstruct
    out = a.numpy()
    assert out.dtype == dt and out.tobytes() == x.tobytes()
    assert a[1:3].tobytes() == x[1:3].tobytes()


def test_zero_dimensional_struct_is_an_array():
    dt = np.dtype([("a", "<i4"), ("b", "<f8")])
    z = qel.asarray(np.zeros((), dt))
    assert z.ndim == 0 and repr(z).endswith("storage=Plain)") and z.dtype == dt


@pytest.mark.parametrize("dt,text", [
    (("f4", (1, 1, 1, 1, 1)), "Unsupported dtype: too many dimensions: 5"),
    (("u1", (70000,)), "Unsupported dtype: sub-array dimension 70000 exceeds the maximum supported 65535"),
    (("u1", (300, 300)), "Unsupported dtype: itemsize 90000 exceeds the maximum supported 65535"),
    (("f4", (0,)), "Unsupported dtype shape: Dtype shape has zero elements"),
    ("M8[ns]", "Unsupported dtype: dtype('<M8[ns]')"),
    ("m8", "Unsupported dtype: dtype('<m8')"),
    ("O", "Unsupported dtype: dtype('O')"),
    ("S3", "Unsupported dtype: dtype('S3')"),
    ("U2", "Unsupported dtype: dtype('<U2')"),
    ("V8", "Unsupported dtype: dtype('V8')"),
    ("g", "Unsupported float itemsize: 16"),
    ("G", "Unsupported complex itemsize: 32"),
    ([("a", "<i4"), ("t", "M8[s]")], "Unsupported dtype: dtype('<M8[s]')"),
    ({"names": ["a", "b"], "formats": ["u1", "u1"], "offsets": [0, 70000]},
     "Unsupported dtype: itemsize 70001 exceeds the maximum supported 65535"),
    ({"names": ["a", "b"], "formats": ["u1", "u1"], "offsets": [0, 2]},
     "Unsupported struct dtype: field offsets are not in a valid packed or aligned layout"),
    ({"names": ["a", "b"], "formats": ["u1", "u1"], "offsets": [1, 0]},
     "Unsupported struct dtype: field offsets are not in a valid packed or aligned layout"),
])
def test_dtype_rejections(dt, text):
    # As a `dtype` argument, and (where NumPy can hold it in an array) as an array's own dtype.
    with pytest.raises(ValueError) as e:
        qel.asarray(np.zeros(2, np.float32), dtype=dt)
    assert str(e.value) == text
    descr = np.dtype(dt)
    if descr.subdtype is None:
        with pytest.raises(ValueError) as e:
            qel.asarray(np.zeros(2, descr))
        assert str(e.value) == text


def test_dtype_argument():
    x = np.zeros(3, np.int32)
    a = qel.asarray(x)
    for same in (np.int32, "int32", "<i4", np.dtype("i4")):
        b = qel.asarray(a, dtype=same)
        assert b is not a and b.dtype == np.int32 and repr(b) == repr(a)
    assert qel.asarray(a, dtype=None) is a
    assert repr(qel.asarray(a, dtype="float32")) == "Array(shape=(3,), dtype=f32, storage=Cast<Plain>)"
    with pytest.raises(TypeError, match=r"^Unsupported cast from Complex<f32> to f32$"):
        qel.asarray(np.zeros(3, np.complex64), dtype="float32")
    with pytest.raises(TypeError):
        qel.asarray(a, dtype="nonsense")
    dt = np.dtype([("a", "<i4"), ("b", "<f8")])
    s = qel.asarray(np.zeros(2, dt), dtype=dt)
    assert s.dtype == dt


def test_non_native_byte_order():
    for dt in (">i4", ">f8", [("a", ">i4")], [("a", "<i4"), ("s", [("b", ">u2")])]):
        with pytest.raises(ValueError, match="^Non-native byte order is not supported$"):
            qel.asarray(np.zeros(3, dt))
    # One element read through NumPy's `item` is exact whatever its byte order, and maps like its native twin.
    z = qel.asarray(np.array(0x01020304, ">i4"))
    assert z.dtype == np.int32 and z.item() == 0x01020304
    with pytest.raises(ValueError, match="^Non-native byte order is not supported$"):
        qel.asarray(np.zeros(3, np.int32), dtype=">i4")


STRUCT_DEPTH_MAX = 32
NESTED_TOO_DEEP = "^Unsupported struct dtype: nested deeper than 32 levels, the most an archive can hold$"


def nested(levels):
    """A struct dtype `levels` deep: a struct of one f8 is one level, each enclosing struct one more."""
    dt = np.dtype([("v", "<f8")])
    for _ in range(levels - 1):
        dt = np.dtype([("s", dt)])
    return dt


def array_of(dt):
    """Three elements of `dt`. Elements of no bytes take no buffer: NumPy's own zero fill walks every field of the
    dtype as expanded."""
    return np.zeros(3, dt) if dt.itemsize else np.ndarray((3,), dt, buffer=b"")


# Every way a dtype enters the module: an array's own dtype (as an operand of anything), a `dtype` argument.
DTYPE_ENTRIES = {
    "asarray": lambda dt: qel.asarray(array_of(dt)),
    "asarray_dtype": lambda dt: qel.asarray(np.zeros(3), dtype=dt),
    "compact_dtype": lambda dt: qel.compact(np.zeros(3), dtype=dt),
    "compact": lambda dt: qel.compact(array_of(dt)),
    "cast": lambda dt: qel.cast(qel.asarray(np.zeros(3)), dt),
    "cast_method": lambda dt: qel.asarray(np.zeros(3)).cast(dt),
    "dtype_sub_field": lambda dt: qel.dtype_sub_field(array_of(dt), "s"),
    "where": lambda dt: qel.where(np.ones(3, bool), array_of(dt), array_of(dt)),
    "operator": lambda dt: qel.asarray(np.zeros(3)) + array_of(dt),
    "write_array": lambda dt: qel.write_array(array_of(dt), io.BytesIO()),
}


@pytest.mark.parametrize("entry", DTYPE_ENTRIES.values(), ids=DTYPE_ENTRIES.keys())
def test_struct_nesting_past_the_limit_is_refused_on_entry(entry):
    # One level past the limit, and far past it: the conversion refuses at the limit, so it never descends
    # deeper than that whatever the nesting (20,000 levels used to overflow the stack).
    for levels in (STRUCT_DEPTH_MAX + 1, 20_000):
        with pytest.raises(ValueError, match=NESTED_TOO_DEEP):
            entry(nested(levels))


def test_struct_nesting_is_refused_on_a_small_stack():
    # 1,000 levels used to overflow a 256 KiB thread.
    x = np.zeros(3, nested(1000))
    outcome = []

    def body():
        try:
            qel.asarray(x)
        except ValueError as e:
            outcome.append(str(e))

    old = threading.stack_size(256 << 10)
    try:
        t = threading.Thread(target=body)
        t.start()
    finally:
        threading.stack_size(old)
    t.join()
    assert len(outcome) == 1 and re.match(NESTED_TOO_DEEP, outcome[0])


def test_the_deepest_struct_nesting_is_accepted():
    dt = nested(STRUCT_DEPTH_MAX)
    x = np.frombuffer(np.arange(3.0).tobytes(), dt)
    a = qel.asarray(x)
    assert a.dtype == dt and a.numpy().tobytes() == x.tobytes()
    assert qel.compact(x).numpy().tobytes() == x.tobytes()
    inner = qel.dtype_sub_field(x, "s")
    assert inner.dtype == dt["s"] and inner.numpy().tobytes() == x.tobytes()


TOO_MANY_FIELDS = "^Unsupported struct dtype: more than 65536 fields, nested ones included, the most a dtype can hold$"


def doubled(levels):
    """`levels` structs of two fields, each the level below, over an empty struct. NumPy shares the level below,
    so the dtype stays small while it stands for 2^(levels + 1) - 2 fields."""
    dt = np.dtype([])
    for _ in range(levels):
        dt = np.dtype([("a", dt), ("b", dt)])
    return dt


def record_of_records(outer, inner, extra=0):
    """A record of `outer` records (one shared dtype) of `inner` bytes each, then `extra` bytes:
    outer * (inner + 1) + extra fields."""
    record = np.dtype([(f"b{i}", "u1") for i in range(inner)])
    return np.dtype([(f"r{i}", record) for i in range(outer)] + [(f"e{i}", "u1") for i in range(extra)])


@pytest.mark.parametrize("entry", DTYPE_ENTRIES.values(), ids=DTYPE_ENTRIES.keys())
def test_struct_fields_past_the_bound_are_refused_on_entry(entry):
    # Fields count at every level of nesting, each use of a shared dtype apart.
    for dt in (record_of_records(256, 255, 1), doubled(16)):
        with pytest.raises(ValueError, match=TOO_MANY_FIELDS):
            entry(dt)


def test_the_most_fields_are_accepted():
    dt = record_of_records(256, 255)
    x = np.frombuffer(np.random.default_rng(0).integers(0, 256, 3 * dt.itemsize, np.uint8).tobytes(), dt)
    a = qel.asarray(x)
    assert a.dtype == dt and a.numpy().tobytes() == x.tobytes()
    assert qel.compact(x).numpy().tobytes() == x.tobytes()
    assert qel.dtype_sub_field(x, "r255").numpy().tobytes() == x["r255"].tobytes()
    buf = io.BytesIO()
    qel.write_array(x, buf)
    assert qel.read_array(io.BytesIO(buf.getvalue())).numpy().tobytes() == x.tobytes()
    # 2^16 - 2 fields of a shared dtype pass the bound and reach the cast, which takes no struct.
    with pytest.raises(TypeError, match="^Unsupported cast from u8 to Dtype { fields: "):
        qel.cast(np.zeros(3, np.uint8), doubled(15))


SHARED_EXPANSION = """
import resource, sys
sys.path.insert(0, sys.argv[1])
from test_dtype import DTYPE_ENTRIES, doubled
dtypes = {levels: doubled(levels) for levels in (16, 30)}
# From here on, memory may grow by 256 MiB: expanding 30 levels takes 2^31 fields.
in_use = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (in_use + (256 << 20), resource.getrlimit(resource.RLIMIT_AS)[1]))
for levels, dt in dtypes.items():
    for name, entry in DTYPE_ENTRIES.items():
        try:
            entry(dt)
        except ValueError as e:
            print(levels, name, e, flush=True)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer's shadow memory does not fit an address-space limit")
def test_a_shared_dtype_is_refused_before_it_expands():
    run = subprocess.run([sys.executable, "-c", SHARED_EXPANSION, os.path.dirname(__file__)], capture_output=True,
                         text=True, timeout=60, env={**os.environ, "OPENBLAS_NUM_THREADS": "1"})
    assert run.returncode == 0, run.stderr
    text = TOO_MANY_FIELDS[1:-1]
    assert run.stdout.splitlines() == [f"{levels} {name} {text}" for levels in (16, 30) for name in DTYPE_ENTRIES]


def titled_doubled(levels):
    """`doubled(levels)` with titled fields: NumPy's `fields` holds each field under its name and its title."""
    dt = np.dtype([])
    for _ in range(levels):
        dt = np.dtype({"names": ["a", "b"], "formats": [dt, dt], "titles": ["ta", "tb"]})
    return dt


def costs_about_as_much(work, reference, factor=8, rounds=5):
    """Whether `work` takes at most `factor` times as long as `reference`, the two timed side by side in this
    process: one round within the factor settles it, so the machine's speed and load cannot fail it, while a
    cost out of all proportion (an exponential walk) fails every round."""
    for _ in range(rounds):
        started = time.perf_counter()
        reference()
        between = time.perf_counter()
        work()
        if time.perf_counter() - between <= factor * (between - started):
            return True
    return False


def at_the_bound(fields):
    """Three elements of a struct of an f8 and `fields`: 65,536 fields in all for doubled(15)."""
    dt = np.dtype([("x", "<f8"), ("z", fields)])
    return np.frombuffer(bytes(3 * dt.itemsize), dt)


AT_THE_BOUND = {
    "asarray": lambda x: qel.asarray(x),
    "cast": lambda x: qel.cast(x, x.dtype),
    "where": lambda x: qel.where(np.ones(3, bool), x, x),
    "compact": lambda x: qel.compact(x),
    "write_array": lambda x: qel.write_array(x, io.BytesIO()),
    "dtype_sub_field": lambda x: qel.dtype_sub_field(x, "x"),
    "concatenate": lambda x: qel.concatenate([x, x]),
    "numpy_out": lambda x: qel.asarray(np.zeros(3)).numpy(out=x),
}


@pytest.mark.parametrize("entry", AT_THE_BOUND.values(), ids=AT_THE_BOUND.keys())
def test_titled_shared_fields_cost_no_more_than_the_bound(entry):
    # 65,536 fields, accepted; walking NumPy's `fields` met each titled field twice, 4^15 entries (tens of
    # seconds, where the same fields untitled take a fraction of one).
    titled, untitled = at_the_bound(titled_doubled(15)), at_the_bound(doubled(15))

    def call(x):
        try:
            entry(x)
        except ValueError as e:
            assert str(e).startswith("out has dtype [('x', '<f8'), ('z', [(")

    call(titled)
    assert costs_about_as_much(lambda: call(titled), lambda: call(untitled))


# Each with a struct just past the same bound (2^17 fields where the first two have 2^23), or none where the
# refusal's cost cannot grow with the dtype.
PAST_THE_BOUNDS = [(doubled(22), doubled(16), TOO_MANY_FIELDS), (titled_doubled(22), titled_doubled(16), TOO_MANY_FIELDS),
                   (nested(STRUCT_DEPTH_MAX + 1), None, NESTED_TOO_DEEP)]


@pytest.mark.parametrize("dt,just_past,text", PAST_THE_BOUNDS, ids=["doubled", "titled", "nested"])
def test_an_out_dtype_past_the_bounds_is_refused_before_it_is_described(dt, just_past, text):
    def refuse(dt):
        with pytest.raises(ValueError, match=text):
            qel.asarray(np.zeros(3)).numpy(out=array_of(dt))

    refuse(dt)
    if just_past is not None:
        # NumPy's text of 2^23 shared fields took 16 s to write, then was cut to 300 characters: 64 times the
        # text of 2^17, where a refusal costs the same for both.
        assert costs_about_as_much(lambda: refuse(dt), lambda: refuse(just_past))


LONG_DTYPE_MESSAGES = {
    "cast": (lambda a: qel.cast(a, "f8"), TypeError, "Unsupported cast from {} to f64"),
    "operator": (lambda a: -a, RuntimeError, "Op negative does not support operands with dtypes [{}]"),
    "where": (lambda a: qel.where(np.ones(3, bool), a, np.zeros(3)), RuntimeError,
              "x and y arrays must have the same dtype, got {} and f64"),
    "concatenate": (lambda a: qel.concatenate([a, np.zeros(3)]), RuntimeError,
                    "cannot stack arrays of different dtypes: {} != f64"),
    "repr": (lambda a: repr(a), None, "Array(shape=(3,), dtype={}, storage=Plain)"),
}


@pytest.mark.parametrize("names", ["b", "é"])
@pytest.mark.parametrize("call", LONG_DTYPE_MESSAGES.values(), ids=LONG_DTYPE_MESSAGES.keys())
def test_a_long_dtype_is_shown_by_its_start(call, names):
    # A deep record under the field bound whose description runs to megabytes; a name of two-byte characters
    # puts the cut inside some character.
    record = np.dtype([(names * 3 + str(i), "u1") for i in range(255)])
    dt = np.dtype([(f"r{i}", record) for i in range(255)])
    a = qel.asarray(np.zeros(3, dt))
    run, error, template = call
    if error is None:
        text = run(a)
    else:
        with pytest.raises(error) as caught:
            run(a)
        text = str(caught.value)
    before, after = template.split("{}")
    assert text.startswith(before) and text.endswith(after)
    shown = text[len(before):len(text) - len(after)]
    assert shown.startswith(f'Dtype {{ fields: [("r0", 0, Dtype {{ fields: [("{names * 3}0", 0, Dtype {{ scalar: U8')
    assert shown.endswith("...") and 290 < len(shown.encode()) <= 303


def test_numpy_dtype_text_in_a_message_is_cut():
    a = qel.asarray(np.zeros(3, record_of_records(255, 255)))
    with pytest.raises(ValueError) as caught:
        a.numpy(out=np.zeros(3))
    assert str(caught.value) == f"out has dtype float64, expected {str(a.dtype)[:300]}..."
