#!/usr/bin/env python3
"""Writes `src/qel.pyi`, the type stub of the `qel` module, from the built module and the annotations below.

The module gives every name, every parameter's kind, name and default (its text signatures) and every
docstring's first sentence; the tables below give only the annotations, of the functions' parameters by
parameter name and of the `Array` members by member. The stub describes exactly the module it was generated
from. A parameter or an `Array` member the tables lack, or a method's parameter list that disagrees with its
table, stops the generator.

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
ANY_OR_NONE = "typing.Any | None"
INDEX = "typing.SupportsIndex"
INDEX_OR_NONE = "typing.SupportsIndex | None"
DIMS = "typing.SupportsIndex | builtins.tuple[typing.SupportsIndex, ...]"
DIMS_OR_NONE = f"{DIMS} | None"
PERMUTATION = "_typeshed.SupportsGetItem[int, typing.SupportsIndex] | None"
FLOAT_LIKE = "typing.SupportsFloat | typing.SupportsIndex"
BOOL = "builtins.bool"
PARAMS = "builtins.dict[typing.Any, typing.Any] | None"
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
'''
PATH = "builtins.str | os.PathLike[builtins.str]"

# Module functions: the annotation of each parameter by its name, which the functions share, so that a new function
# whose parameters are named here needs nothing in this file. A parameter whose default is None also admits None.
# A `dim` takes one or more dims where its documentation offers a tuple, else exactly one.
PARAMETERS = {
    **dict.fromkeys(["array", "a", "b", "x", "y", "condition", "value", "dtype", "index", "rtol", "atol", "min",
                     "max"], ANY),
    "arrays": "collections.abc.Sequence[typing.Any]",
    "params": "builtins.dict[typing.Any, typing.Any]",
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

# `Array` members in stub order. Methods and slots: (parameters after `self`, return annotation, docstring).
# The docstring is taken from the module when it has one of its own; slots inherit the interpreter's generic
# texts ("Return self+value."), so theirs are given here. Positional-only parameters of slots take the names
# given here, since the interpreter names them for every type alike.
METHOD_UNARY = ([], ARRAY, None)
METHOD_REDUCE = ([("dim", DIMS_OR_NONE), ("keepdim", BOOL)], ARRAY, None)
METHOD_REDUCE_DDOF = ([("dim", DIMS_OR_NONE), ("keepdim", BOOL), ("ddof", FLOAT_LIKE)], ARRAY, None)
METHOD_REDUCE_INDEX = ([("dim", INDEX_OR_NONE), ("keepdim", BOOL)], ARRAY, None)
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


METHODS = {
    "numpy": ([("index", "_Index | None"), ("out", f"{NDARRAY} | None")], NDARRAY, None),
    "item": ([], "builtins.bool | builtins.int | builtins.float | builtins.complex", None),
    "plain": ([("index", "_Index | None")], ARRAY, None),
    "compact": ([("params", PARAMS)], ARRAY, None),
    "write_to": ([("path_or_writer", f"{PATH} | _Writer"), ("append", BOOL), ("params", PARAMS)], "None", None),
    **dict.fromkeys(["add", "subtract", "multiply", "divide"], ([("other", ANY)], ARRAY, None)),
    "pow": ([("exponent", ANY)], ARRAY, None),
    **dict.fromkeys(["negative", "abs", "exp", "sqrt", "square", "ceil", "floor", "round"], METHOD_UNARY),
    **dict.fromkeys(["all", "any", "max", "min"], METHOD_REDUCE),
    **dict.fromkeys(["argmax", "argmin"], METHOD_REDUCE_INDEX),
    **dict.fromkeys(["sum", "mean", "prod"], METHOD_REDUCE),
    **dict.fromkeys(["std", "var"], METHOD_REDUCE_DDOF),
    "cast": ([("dtype", ANY)], ARRAY, None),
    "reshape": ([("shape", DIMS)], ARRAY, None),
    "flatten": METHOD_UNARY,
    "permute_dims": ([("dims", PERMUTATION)], ARRAY, None),
    "swapdims": ([("dim0", INDEX), ("dim1", INDEX)], ARRAY, None),
    "broadcast": ([("shape", DIMS)], ARRAY, None),
    "slice": ([("index", ANY)], ARRAY, None),
    "squeeze": ([("dim", DIMS_OR_NONE)], ARRAY, None),
    "unsqueeze": ([("dim", DIMS)], ARRAY, None),
    "repeat": ([("repeats", INDEX), ("dim", INDEX_OR_NONE)], ARRAY, None),
    "flip": ([("dim", DIMS_OR_NONE)], ARRAY, None),
    "roll": ([("shift", INDEX), ("dim", INDEX_OR_NONE)], ARRAY, None),
    "tile": ([("repeats", INDEX), ("dim", INDEX_OR_NONE)], ARRAY, None),
    **dict.fromkeys(["sin", "cos", "tan", "asin", "acos", "atan"], METHOD_UNARY),
    "log": ([("base", f"{FLOAT_LIKE} | None")], ARRAY, None),
    "clamp": ([("min", ANY_OR_NONE), ("max", ANY_OR_NONE)], ARRAY, None),
    **dict.fromkeys(["sign", "is_finite", "is_infinite", "is_nan"], METHOD_UNARY),
    "insert_dim": ([("dim", DIMS)], ARRAY, None),
    "remove_dim": ([("dim", DIMS)], ARRAY, None),
    # NumPy interoperation.
    "__array__": ([("dtype", ANY_OR_NONE), ("copy", "builtins.bool | None")], NDARRAY, None),
    # Slots.
    "__getitem__": ([("index", "_Index")], NDARRAY,
                    "Decodes the region that a NumPy-style index selects into a new NumPy array."),
    "__len__": ([], "builtins.int", "The length of the array along the first dim (dim 0)."),
    "__bool__": ([], "typing.NoReturn", "Always raises: an array has no single truth value."),
    **dict.fromkeys(["__str__", "__repr__"], ([], "builtins.str", "Return a string representation of the array as "
                                                                  "`Array(shape=..., dtype=..., storage=...)`.")),
    "__neg__": ([], ARRAY, "Arithmetic negation applied element-wise."),
    "__pos__": ([], ARRAY, "Unary plus (`+a`)."),
    "__abs__": ([], ARRAY, "Computes the absolute value of each element."),
    "__invert__": ([], ARRAY, "Element-wise bitwise NOT (one's complement)."),
    **dict.fromkeys(["__add__", "__radd__"], binary_slot("Element-wise addition of two arrays.")),
    **dict.fromkeys(["__sub__", "__rsub__"], binary_slot("Element-wise subtraction of two arrays.")),
    **dict.fromkeys(["__mul__", "__rmul__"], binary_slot("Element-wise multiplication of two arrays.")),
    **dict.fromkeys(["__truediv__", "__rtruediv__"], binary_slot("Element-wise division of two arrays.")),
    **dict.fromkeys(["__floordiv__", "__rfloordiv__"], binary_slot("Element-wise floor division of two arrays.")),
    **dict.fromkeys(["__lshift__", "__rlshift__"], binary_slot("Element-wise left shift (`a << b`).")),
    **dict.fromkeys(["__rshift__", "__rrshift__"], binary_slot("Element-wise right shift (`a >> b`).")),
    **dict.fromkeys(["__and__", "__rand__"], binary_slot("Element-wise bitwise AND of two arrays.")),
    **dict.fromkeys(["__or__", "__ror__"], binary_slot("Element-wise bitwise OR of two arrays.")),
    **dict.fromkeys(["__xor__", "__rxor__"], binary_slot("Element-wise bitwise XOR of two arrays.")),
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


def parameter_annotation(name, parameter, documented):
    if parameter.name == "dim":
        if "dim" not in documented:
            raise TableError(f"{name}: parameter 'dim' is not documented")
        annotation = DIMS if "tuple" in documented["dim"] else INDEX
    elif parameter.name in PARAMETERS:
        annotation = PARAMETERS[parameter.name]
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


def render_method(name, member):
    table_parameters, result, table_doc = METHODS[name]
    slot = isinstance(member, types.WrapperDescriptorType)
    parameters = signature_parameters(f"Array.{name}", member)
    if not parameters or parameters[0].kind != parameters[0].POSITIONAL_ONLY:
        raise TableError(f"Array.{name}: `self` is not positional-only")
    rendered = render_parameters(f"Array.{name}", parameters[1:], table_parameters, slot)
    # `self` is positional-only everywhere; the marker follows it unless a later positional-only one does.
    head = ["self"] if len(parameters) > 1 and parameters[1].kind == parameters[1].POSITIONAL_ONLY else ["self", "/"]
    ignore = "  # type: ignore[override]" if name in OVERRIDES_OBJECT else ""
    if slot and table_doc is None:
        raise TableError(f"Array.{name}: a slot needs its docstring in the table")
    doc = table_doc if slot else first_sentence(member.__doc__)
    return (f"    def {name}({', '.join(head + rendered)}) -> {result}:{ignore}\n" + docstring(doc, "        "))


def render_array(array_type):
    members = vars(array_type)
    known = set(PROPERTIES) | set(METHODS) | set(NONE_ATTRIBUTES) | IMPLICIT_MEMBERS
    unknown = sorted(set(members) - known)
    if unknown:
        raise TableError(f"Array members without annotations: {unknown}")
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
    for name in METHODS:
        if name in members:
            out.append(render_method(name, members[name]))
    return "".join(out)


def generate(module):
    names = list(module.__all__)
    parts = ['"""' + first_sentence(module.__doc__) + '"""\n\n', PREAMBLE, "\n",
             "__all__ = [\n" + "".join(f"    {n!r},\n" for n in names).replace("'", '"') + "]\n"]
    for name in names:
        value = getattr(module, name)
        if name == "Array":
            parts.append("\n" + render_array(value))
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
