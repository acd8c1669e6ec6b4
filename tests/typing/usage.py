"""Typed use of `qel`: type-checked with `mypy --strict` against the installed stub, and run by the tests.

`typing.assert_type` states what the checker must infer; the calls under `if typing.TYPE_CHECKING` are
mistakes that the checker must reject (`--strict` reports an ignore comment that silences nothing).
"""
import io
import json
import os
import pathlib
import tempfile
import typing

import numpy as np
import numpy.typing as npt

import qel

if typing.TYPE_CHECKING:
    from qel import _Params


def normalise_rows(x: npt.NDArray[np.float32]) -> qel.Array:
    a = qel.compact(x, params={"block_shape": [8, 8]})
    typing.assert_type(a, qel.Array)
    return (a - a.mean(dim=1, keepdim=True)) / (a.sum(dim=1, keepdim=True) + 1)


def read_back(a: qel.Array) -> qel.Array:
    with tempfile.TemporaryDirectory() as directory:
        path = pathlib.Path(directory) / "a.qel"
        qel.write_array(a, path)
        a.write_to(str(path), append=True)
        first = qel.read_array(path, mmap=True, validation="strict")
        buffer = io.BytesIO()
        first.write_to(buffer)
        buffer.seek(0)
        return qel.read_array(buffer, validation="minimal").plain()


def column_archive(x: npt.NDArray[np.float64]) -> bytes:
    # A params dict kept in a variable is checked once it is typed as the stub's `_Params`; a literal is checked
    # where it is passed.
    columns: _Params = {"block_shape": [8, 1], "block_shape_fixed_dims": [False, np.True_], "block_size": 64}
    a = qel.compact(x, params={**columns, "filters": ["bit-shuffle"], "read_size": (64, 4096)})
    typing.assert_type(a.compact(params={"codec": "zstd", "compression_level": np.int8(5)}), qel.Array)
    buffer = io.BytesIO()
    qel.write_array(a * 2, buffer, params={**columns, "filters": [], "block_size": None})
    buffer.seek(0)
    assert np.array_equal(qel.read_array(buffer, params={"read_size": 4096}).numpy(), x * 2)
    return buffer.getvalue()


def smallest_filters(sample: npt.NDArray[np.float64], params: "_Params") -> list[str]:
    # Filters held in variables, as a caller annotates them: a `list[str]`, whatever names it holds.
    def size(filters: list[str]) -> int:
        buffer = io.BytesIO()
        qel.write_array(sample, buffer, params={**params, "filters": filters})
        return len(buffer.getvalue())

    return min([[], ["byte-shuffle"], ["bit-shuffle"]], key=size)


def filters_chosen_per_column(x: npt.NDArray[np.float64]) -> list[qel.Array]:
    # Params computed from variables: a filter list chosen per column, one read from JSON, and a tuple of them
    # looped over; the other list-valued keys held in variables too.
    shape: list[int] = [8, 1]
    fixed: tuple[bool, ...] = (False, True)
    columns: _Params = {"block_shape": shape, "block_shape_fixed_dims": fixed, "block_size": 64}
    chosen = [smallest_filters(x[:, [i]], columns) for i in range(x.shape[1])]
    by_column = [qel.compact(x[:, [i]], params={**columns, "filters": chosen[i]}) for i in range(x.shape[1])]
    arrays = [qel.concatenate(by_column, dim=1)]
    stored: list[str] = json.loads(json.dumps(chosen[0]))
    arrays.append(qel.compact(x, params={**columns, "filters": stored}))
    for filters in (("byte-shuffle",), ("bit-shuffle", "byte-shuffle"), ()):
        arrays.append(qel.compact(x, params={**columns, "filters": filters}))
    return arrays


class BytesPath:
    """A path-like object whose path is bytes (`os.PathLike[bytes]`)."""

    def __init__(self, path: bytes) -> None:
        self.path = path

    def __fspath__(self) -> bytes:
        return self.path


def paths_of_bytes(a: qel.Array) -> None:
    # Every function that takes a path takes it as bytes too, or as a path-like object giving bytes.
    with tempfile.TemporaryDirectory() as directory:
        path = os.fsencode(os.path.join(directory, "a.qel"))
        path_like: os.PathLike[bytes] = BytesPath(path)
        qel.write_array(a, path)
        size = os.path.getsize(path)
        a.write_to(path_like, append=True)
        first = qel.read_array(path)
        second = qel.read_array(path_like, offset=size, mmap=True)
        assert np.array_equal(first.numpy(), a.numpy()) and np.array_equal(second.numpy(), a.numpy())


def main() -> None:
    x = np.arange(64, dtype=np.float32).reshape(8, 8)
    a = qel.compact(x)
    typing.assert_type(a.shape, tuple[int, ...])
    typing.assert_type(a.ndim, int)
    typing.assert_type(a.dtype, np.dtype[typing.Any])
    typing.assert_type(a[1:3, ...], npt.NDArray[typing.Any])
    typing.assert_type(a.numpy((0, slice(2, 4))), npt.NDArray[typing.Any])
    # As NumPy's `item()`, typed Any: its result converts as the caller knows it can.
    typing.assert_type(a.sum().item(), typing.Any)
    total: int = int(a.sum().item())
    mean: float = float(a.mean().item())
    assert (total, mean) == (2016, 31.5)
    typing.assert_type(len(a), int)

    # Operators give arrays, the reflected forms and the comparisons included.
    typing.assert_type(2 * a + 1, qel.Array)
    typing.assert_type(1 - a, qel.Array)
    typing.assert_type(2.0 ** a, qel.Array)
    typing.assert_type(-a, qel.Array)
    typing.assert_type(a == 3, qel.Array)
    typing.assert_type(a < a.T, qel.Array)
    typing.assert_type(qel.less_equal(a, 3.5), qel.Array)

    b = qel.stack([a, a.flip(0)], dim=0).permute_dims([1, 0, 2]).reshape((8, 16))
    c = qel.concatenate((b, b), dim=np.int64(1)).roll(3, dim=1).tile(2, dim=0).slice((..., slice(0, 4)))
    d = qel.clamp(qel.log(c + 1, base=10), max=1.5).cast("float64").squeeze()
    assert d.shape == (16, 4)

    n = normalise_rows(x)
    assert np.allclose(n.numpy(), (x - x.mean(axis=1, keepdims=True)) / (x.sum(axis=1, keepdims=True) + 1))
    assert np.array_equal(read_back(a).numpy(), x)
    paths_of_bytes(a)
    assert column_archive(np.arange(64.0).reshape(16, 4))
    table = np.round(np.random.default_rng(0).normal(0, 1, (64, 3)), 1)
    for array in filters_chosen_per_column(table):
        assert np.array_equal(array.numpy(), table)
    # A filter the module does not have is refused when the params are read, by name.
    try:
        a.write_to(io.BytesIO(), params={"filters": ["zlib"]})
    except ValueError as error:
        assert str(error) == "Unsupported filter: zlib", error
    else:
        raise AssertionError("an unknown filter was taken")

    if typing.TYPE_CHECKING:
        a.sum(0, True)  # type: ignore[call-arg]
        a.sum(keepdim=1)  # type: ignore[arg-type]
        a.reshape([8, 8])  # type: ignore[arg-type]
        a[None]  # type: ignore[index]
        qel.read_array(path=1)  # type: ignore[call-arg]
        qel.read_array("a.qel", validation="loose")  # type: ignore[arg-type]
        qel.write_array(a, object())  # type: ignore[arg-type]
        # `params`: a key misspelt, a filter name where a list of them goes, a list of other than names, a codec
        # the module does not have, a list for a pair; in a typed variable, where a literal is passed, and in a dict
        # computed from variables. A filter's name is the module's to check: any sequence of str is taken.
        misspelt: _Params = {"blockshape": [8, 8]}  # type: ignore[typeddict-unknown-key]
        one_filter: _Params = {"filters": "bit-shuffle"}  # type: ignore[typeddict-item]
        qel.compact(x, params={"blockshape": [8, 8]})  # type: ignore[arg-type]
        qel.compact(x, params={"filters": "bit-shuffle"})  # type: ignore[arg-type]
        chosen: list[list[str]] = [["bit-shuffle"]]
        columns: _Params = {"block_shape": [8, 1]}
        qel.compact(x, params={**columns, "filter": chosen[0]})  # type: ignore[arg-type]
        name: str = "bit-shuffle"
        qel.compact(x, params={**columns, "filters": name})  # type: ignore[arg-type]
        qel.compact(x, params={"filters": [1]})  # type: ignore[arg-type]
        qel.read_array("a.qel", params={"read_size": [4096, 65536]})  # type: ignore[arg-type]
        qel.asarray(x, params={"codec": "lz4"})  # type: ignore[arg-type]


if __name__ == "__main__":
    main()
