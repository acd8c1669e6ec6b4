#!/usr/bin/env python3
"""Writes `src/qel.pyi`, the type stub of the `qel` module, from the built module and the annotations below.

The module gives every name, every parameter's kind, name and default (its text signatures) and every
docstring's first sentence; the tables below give only the annotations, by parameter name (an `Array` method's
parameter as in the module function it links to), and the interpreter's slots, which the module does not
describe. The stub describes exactly the module it was generated from. A parameter or a slot the tables lack
stops the generator.

    PYTHONPATH=build/cpp python3 tools/gen_stub.py           # rewrite src/qel.pyi
    PYTHONPATH=build/cpp python3 tools/gen_stub.py --check   # fail when src/qel.pyi is out of date
"""
import argparse
import difflib
import inspect
import pathlib
import re
import sys
import types

STUB_PATH = pathlib.Path(__file__).resolve().parent.parent / "src" / "qel.pyi"

# Annotation texts. Builtins are written qualified: the module's own `slice`, `sum`, `round`, `all`, `any`,
# `max` and `min` hide the builtins of those names in the stub. NumPy goes by its short names, since the
# method `Array.numpy` hides the module's own name inside the class.
ANY = "typing.Any"
INDEX = "typing.SupportsIndex"
DIMS = "typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...]"
FLOAT_LIKE = "typing.SupportsFloat | typing.SupportsIndex"
BOOL = "builtins.bool"
ARRAY = "Array"
NDARRAY = "npt.NDArray[typing.Any]"

# Stub-only helper types, written after the imports.
PREAMBLE = '''\
import builtins
import collections.abc
import os
import types
import typing

import _typeshed
import numpy as np
import numpy.typing as npt

# One item of a NumPy-style index, and a whole index.
_IndexItem: typing.TypeAlias = typing.SupportsIndex | builtins.slice | types.EllipsisType
_Index: typing.TypeAlias = _IndexItem | builtins.tuple[_IndexItem, ...]

class _Reader(typing.Protocol):
    """A binary file-like object that an archive is read from."""
    def read(self, size: builtins.int, /) -> builtins.bytes: ...
    def seek(self, offset: builtins.int, whence: builtins.int, /) -> builtins.int: ...
    def tell(self) -> builtins.int: ...

class _Writer(typing.Protocol):
    """A binary file-like object that an archive is written to (`flush` is called when it has one)."""
    def write(self, data: builtins.bytes, /) -> builtins.int: ...
    def seek(self, offset: builtins.int, whence: builtins.int, /) -> builtins.int: ...
    def tell(self) -> builtins.int: ...

_T_co = typing.TypeVar("_T_co", covariant=True)

class _SequenceNotStr(typing.Protocol[_T_co]):
    """Any sequence (a list, a tuple, a `list[str]` held in a variable) but a `str`, which the module refuses for a
    list: a `str`'s `__contains__` takes only a `str`."""
    @typing.overload
    def __getitem__(self, index: builtins.int, /) -> _T_co: ...
    @typing.overload
    def __getitem__(self, index: builtins.slice, /) -> collections.abc.Sequence[_T_co]: ...
    def __contains__(self, value: builtins.object, /) -> builtins.bool: ...
    def __len__(self) -> builtins.int: ...
    def __iter__(self) -> collections.abc.Iterator[_T_co]: ...
'''
# The keys of a `params` dict and the values each takes, as the module converts them: `compact`, `asarray`,
# `read_array` and `write_array` take the same dict. A value of None leaves its setting out. A list-valued key takes
# any sequence of its element's type, so that a list built or annotated elsewhere (`filters: list[str]`) passes; a
# filter's name is checked by the module, which names the unknown one.
PARAMS_KEYS = {
    "block_shape": f"collections.abc.Sequence[{INDEX}]",
    "block_shape_fixed_dims": "collections.abc.Sequence[builtins.bool | np.bool_]",
    "block_size": INDEX,
    "read_size": f"{INDEX} | builtins.tuple[{INDEX}] | builtins.tuple[{INDEX}, {INDEX}]",
    "codec": 'typing.Literal["zstd"]',
    "compression_level": INDEX,
    "filters": "_SequenceNotStr[builtins.str]",
}
PARAMS = ("\nclass _Params(typing.TypedDict, total=False):\n"
          '    """The settings of a `params` dict: any of these keys, each with a value of its type or None."""\n'
          + "".join(f"    {key}: {annotation} | None\n" for key, annotation in PARAMS_KEYS.items()))
# `open()` takes bytes paths too, and so does every function that takes a path.
PATH = "builtins.str | builtins.bytes | os.PathLike[builtins.str] | os.PathLike[builtins.bytes]"

# Module functions: the annotation of each parameter by its name, which the functions share, so that a new function
# whose parameters are named here needs nothing in this file. A parameter whose default is None also admits None.
# A `dim` takes one or more dims where its documentation offers a tuple, else exactly one.
PARAMETERS = {
    **dict.fromkeys(["array", "a", "b", "x", "y", "condition", "value", "dtype", "index", "rtol", "atol", "min",
                     "max"], ANY),
    "arrays": "collections.abc.Sequence[typing.Any]",
    "params": "_Params",
    "path_or_reader": f"{PATH} | _Reader",
    "path_or_writer": f"{PATH} | _Writer",
    "validation": 'typing.Literal["minimal", "strict"]',
    **dict.fromkeys(["offset", "len", "repeats", "shift", "dim0", "dim1"], INDEX),
    **dict.fromkeys(["append", "mmap", "keepdim"], BOOL),
    "shape": DIMS,
    "dims": "_typeshed.SupportsGetItem[int, typing.SupportsIndex]",
    **dict.fromkeys(["ddof", "base"], FLOAT_LIKE),
    "sub_field": "builtins.str",
}
# Module functions return an `Array`, except these.
RESULTS = {"write_array": "None"}

# `Array` methods: a parameter of the module function that a method's documentation links to ("See
# [`qel.sum()`][qel.sum]") is annotated as in that function, and the method returns what the function returns;
# the methods' own parameters are annotated by name below, and a method without a function returns an `Array`
# unless `METHOD_RESULTS` says otherwise.
METHOD_PARAMETERS = {
    "index": "_Index",
    "out": NDARRAY,
    "copy": BOOL,
    **dict.fromkeys(["other", "exponent"], ANY),
}
METHOD_RESULTS = {
    "numpy": NDARRAY,
    # Any, as NumPy types its own `item()`: a union would refuse `int(a.item())` and `float(a.item())`.
    "item": ANY,
    "__array__": NDARRAY,
}
PROPERTIES = {
    "shape": "builtins.tuple[builtins.int, ...]",
    "ndim": "builtins.int",
    "size": "builtins.int",
    "dtype": "np.dtype[typing.Any]",
    "T": ARRAY,
    "real": ARRAY,
    "imag": ARRAY,
}


def binary_slot(doc):
    return ([("other", ANY)], ARRAY, doc)


# The slots the interpreter wraps: (parameters after `self`, return annotation, docstring). They inherit the
# interpreter's generic texts ("Return self+value.") and parameter names, so theirs are given here.
SLOTS = {
    "__getitem__": ([("index", "_Index")], NDARRAY,
                    "Decodes the region that a NumPy-style index selects into a new NumPy array."),
    "__len__": ([], "builtins.int", "The length of the array along the first dim (dim 0)."),
    "__bool__": ([], "typing.NoReturn", "Always raises: an array has no single truth value."),
    **dict.fromkeys(["__str__", "__repr__"], ([], "builtins.str", "Return a string representation of the array as "
                                                                  "`Array(shape=..., dtype=..., storage=...)`.")),
    "__neg__": ([], ARRAY, "Arithmetic negation applied element-wise."),
    "__pos__": ([], ARRAY, "Unary plus (`+a`)."),
    "__abs__": ([], ARRAY, "Computes the absolute value of each element."),
    **dict.fromkeys(["__add__", "__radd__"], binary_slot("Element-wise addition of two arrays.")),
    **dict.fromkeys(["__sub__", "__rsub__"], binary_slot("Element-wise subtraction of two arrays.")),
    **dict.fromkeys(["__mul__", "__rmul__"], binary_slot("Element-wise multiplication of two arrays.")),
    **dict.fromkeys(["__truediv__", "__rtruediv__"], binary_slot("Element-wise division of two arrays.")),
    **dict.fromkeys(["__floordiv__", "__rfloordiv__"], binary_slot("Element-wise floor division of two arrays.")),
    "__pow__": ([("exponent", ANY), ("modulo", "None")], ARRAY, "Element-wise exponentiation (`a ** b`)."),
    "__rpow__": ([("base", ANY), ("modulo", "None")], ARRAY, "Element-wise exponentiation (`b ** a`)."),
    "__eq__": binary_slot("Element-wise equality test (`a == b`)."),
    "__ne__": binary_slot("Element-wise inequality test (`a != b`)."),
    "__lt__": binary_slot("Element-wise less-than test (`a < b`)."),
    "__le__": binary_slot("Element-wise less-than-or-equal test (`a <= b`)."),
    "__gt__": binary_slot("Element-wise greater-than test (`a > b`)."),
    "__ge__": binary_slot("Element-wise greater-than-or-equal test (`a >= b`)."),
}
# `object` declares these with a `bool` result; an array's comparison gives an `Array` instead.
OVERRIDES_OBJECT = {"__eq__", "__ne__"}
# Class attributes whose value is None: NumPy's ufunc protocol opts out, and an array has no hash.
NONE_ATTRIBUTES = {"__array_ufunc__": "", "__hash__": "  # type: ignore[assignment]"}
# What every type has and the stub leaves to `object`.
IMPLICIT_MEMBERS = {"__doc__", "__new__"}


class TableError(Exception):
    pass


def first_sentence(doc):
    """The first sentence of a docstring's first paragraph, on one line."""
    if not doc:
        raise TableError("no documentation")
    paragraph = " ".join(doc.strip().split("\n\n")[0].split())
    end = re.search(r"\.(\s|$)", paragraph)
    return paragraph[: end.start() + 1] if end else paragraph


def docstring(text, indent):
    text = text.replace("\\", "\\\\")
    if '"""' in text:
        raise TableError(f"docstring with triple quotes: {text!r}")
    return f'{indent}"""{text}"""\n'


def default_text(value):
    if value is None or isinstance(value, (bool, int, float, str)):
        return repr(value)
    raise TableError(f"default {value!r} has no stub form")


def render_parameters(name, parameters, table, slot):
    """The parameter list of one signature: kinds and defaults from the module, annotations from the table.
    `parameters` excludes `self`; a slot's positional-only parameters take the table's names."""
    if len(parameters) != len(table):
        raise TableError(f"{name}: the module has parameters {[p.name for p in parameters]}, "
                         f"the table {[n for n, _ in table]}")
    out = []
    for index, (parameter, (table_name, annotation)) in enumerate(zip(parameters, table)):
        kind = parameter.kind
        if kind in (parameter.VAR_POSITIONAL, parameter.VAR_KEYWORD):
            raise TableError(f"{name}: variadic parameter {parameter.name}")
        positional_only = kind == parameter.POSITIONAL_ONLY
        if parameter.name != table_name and not (slot and positional_only):
            raise TableError(f"{name}: the module names parameter {index} {parameter.name!r}, the table {table_name!r}")
        if kind == parameter.KEYWORD_ONLY and (index == 0 or parameters[index - 1].kind != kind):
            out.append("*")
        text = f"{table_name}: {annotation}"
        if parameter.default is not parameter.empty:
            text += f" = {default_text(parameter.default)}"
        out.append(text)
        if positional_only and (index + 1 == len(parameters) or parameters[index + 1].kind != kind):
            out.append("/")
    return out


def signature_parameters(name, member):
    try:
        return list(inspect.signature(member).parameters.values())
    except ValueError:
        raise TableError(f"{name} has no text signature") from None


def documented_arguments(name, doc):
    """The entries of a docstring's Args section, by parameter name, each on one line."""
    if "\nArgs:\n" not in doc:
        return {}
    entries = {}
    for line in doc.split("\nArgs:\n", 1)[1].split("\n\n", 1)[0].split("\n"):
        head = re.match(r"    (\w+): (.*)", line)
        if head:
            entries[head.group(1)] = head.group(2)
        elif entries:
            entries[next(reversed(entries))] += " " + line.strip()
        else:
            raise TableError(f"{name}: the Args section does not start with a parameter")
    return entries


def parameter_annotation(name, parameter, documented, names=PARAMETERS):
    if parameter.name == "dim":
        if "dim" not in documented:
            raise TableError(f"{name}: parameter 'dim' is not documented")
        annotation = DIMS if "tuple" in documented["dim"] else INDEX
    elif parameter.name in names:
        annotation = names[parameter.name]
    else:
        raise TableError(f"{name}: no annotation for parameter {parameter.name!r}")
    return f"{annotation} | None" if parameter.default is None else annotation


def render_function(name, function):
    parameters = signature_parameters(name, function)
    documented = documented_arguments(name, function.__doc__ or "")
    table = [(p.name, parameter_annotation(name, p, documented)) for p in parameters]
    rendered = render_parameters(name, parameters, table, slot=False)
    return (f"def {name}({', '.join(rendered)}) -> {RESULTS.get(name, ARRAY)}:\n"
            + docstring(first_sentence(function.__doc__), "    "))


def method_table(module, name, member, parameters):
    """A method's (parameters, return annotation), from the module function its documentation links to and
    the method tables."""
    link = re.search(r"See \[`qel\.(\w+)\(\)`\]", member.__doc__ or "")
    function = getattr(module, link.group(1)) if link else None
    linked = {p.name for p in signature_parameters(link.group(1), function)} if link else set()
    documented = documented_arguments(link.group(1), function.__doc__ or "") if link else {}
    own = {**PARAMETERS, **METHOD_PARAMETERS}
    table = [(p.name, parameter_annotation(f"Array.{name}", p, documented, PARAMETERS if p.name in linked else own))
             for p in parameters]
    result = RESULTS.get(link.group(1), ARRAY) if link else METHOD_RESULTS.get(name, ARRAY)
    return table, result


def render_method(module, name, member):
    slot = isinstance(member, types.WrapperDescriptorType)
    parameters = signature_parameters(f"Array.{name}", member)
    if not parameters or parameters[0].kind != parameters[0].POSITIONAL_ONLY:
        raise TableError(f"Array.{name}: `self` is not positional-only")
    if slot:
        table, result, doc = SLOTS[name]
    else:
        (table, result), doc = method_table(module, name, member, parameters[1:]), first_sentence(member.__doc__)
    rendered = render_parameters(f"Array.{name}", parameters[1:], table, slot)
    # `self` is positional-only everywhere; the marker follows it unless a later positional-only one does.
    head = ["self"] if len(parameters) > 1 and parameters[1].kind == parameters[1].POSITIONAL_ONLY else ["self", "/"]
    ignore = "  # type: ignore[override]" if name in OVERRIDES_OBJECT else ""
    return (f"    def {name}({', '.join(head + rendered)}) -> {result}:{ignore}\n" + docstring(doc, "        "))


def render_array(module):
    array_type = module.Array
    members = vars(array_type)
    slots = {name for name, member in members.items() if isinstance(member, types.WrapperDescriptorType)}
    unknown = sorted(slots - set(SLOTS))
    if unknown:
        raise TableError(f"Array slots without annotations: {unknown}")
    out = ["@typing.final\n", "class Array:\n", docstring(first_sentence(array_type.__doc__), "    ")]
    for name, hint in NONE_ATTRIBUTES.items():
        if name in members:
            if members[name] is not None:
                raise TableError(f"Array.{name} is not None")
            out.append(f"    {name}: typing.ClassVar[None]{hint}\n")
    for name, annotation in PROPERTIES.items():
        if name in members:
            out.append(f"    @property\n    def {name}(self) -> {annotation}:\n"
                       + docstring(first_sentence(members[name].__doc__), "        "))
    # Methods and slots in the class's order, as the module defines them.
    for name, member in members.items():
        if callable(member) and name not in IMPLICIT_MEMBERS:
            out.append(render_method(module, name, member))
    return "".join(out)


def generate(module):
    names = list(module.__all__)
    parts = ['"""' + first_sentence(module.__doc__) + '"""\n\n', PREAMBLE, PARAMS, "\n",
             "__all__ = [\n" + "".join(f"    {n!r},\n" for n in names).replace("'", '"') + "]\n"]
    for name in names:
        value = getattr(module, name)
        if name == "Array":
            parts.append("\n" + render_array(module))
        elif isinstance(value, types.BuiltinFunctionType):
            parts.append("\n" + render_function(name, value))
        elif type(value) is str:
            parts.append(f"\n{name}: builtins.str\n")
        else:
            raise TableError(f"{name} is neither a function nor a str")
    # The panic exception is an attribute the module does not list in `__all__`.
    panic = getattr(module, "PanicException", None)
    if panic is not None:
        if not (isinstance(panic, type) and issubclass(panic, BaseException) and not issubclass(panic, Exception)):
            raise TableError("PanicException is not a BaseException that is not an Exception")
        parts.append("\nclass PanicException(BaseException): ...\n")
    return "".join(parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", action="store_true", help="compare with the committed stub instead of writing it")
    parser.add_argument("--output", type=pathlib.Path, default=STUB_PATH)
    args = parser.parse_args()
    import qel
    try:
        text = generate(qel)
    except TableError as error:
        sys.exit(f"gen_stub: {error}")
    if args.check:
        current = args.output.read_text() if args.output.exists() else ""
        if current != text:
            sys.stdout.writelines(difflib.unified_diff(current.splitlines(True), text.splitlines(True),
                                                       str(args.output), "generated"))
            sys.exit(f"gen_stub: {args.output} is out of date; regenerate it with tools/gen_stub.py")
        return
    args.output.write_text(text)


if __name__ == "__main__":
    main()
