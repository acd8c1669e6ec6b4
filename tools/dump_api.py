#!/usr/bin/env python3
"""Writes `tests/python/api_dump.txt`: everything the module shows of its functions and of `Array`.

For the module: `__all__`, every other public attribute, and each function's text signature and documentation.
For `Array`: `dir()`, the order of the class's own members, and each member's kind, text signature and
documentation. Then the binding layer's answers to three wrong calls of every function and method (too many
positional arguments, an unknown keyword, no arguments), which show each one's parameter names, counts and
calling convention. Any change to what a caller or a reader of `help()` sees changes this file.

    PYTHONPATH=build/cpp python3 tools/dump_api.py           # rewrite tests/python/api_dump.txt
    PYTHONPATH=build/cpp python3 tools/dump_api.py --check   # fail when it differs from the module
"""
import argparse
import difflib
import pathlib
import sys

DUMP_PATH = pathlib.Path(__file__).resolve().parent.parent / "tests" / "python" / "api_dump.txt"

# Far more positional arguments than any function or method takes.
TOO_MANY = (None,) * 9


def outcome(call):
    try:
        call()
    except BaseException as error:  # noqa: BLE001 - every outcome is recorded, panics included
        return f"{type(error).__name__}: {error}"
    return "returns"


def member_lines(label, value):
    lines = [f"== {label}", f"kind: {type(value).__name__}"]
    lines.append(f"signature: {getattr(value, '__text_signature__', None)!r}")
    lines.append("doc:")
    lines.append(str(documentation(value)))
    return lines


def documentation(value):
    # A plain value (a member set to None, the class's own text) shows itself: its `__doc__` is its type's, which
    # differs between interpreters.
    doc = getattr(value, "__doc__", None)
    if doc is not None and doc == getattr(type(value), "__doc__", None):
        return value
    return doc


def call_lines(call):
    return [f"too many: {outcome(lambda: call(*TOO_MANY))}",
            f"unknown keyword: {outcome(lambda: call(unknown_keyword=1))}",
            f"no arguments: {outcome(call)}"]


def generate(module):
    import numpy as np

    lines = ["# __all__", *module.__all__, "", "# other public attributes"]
    lines += sorted(n for n in dir(module) if not n.startswith("_") and n not in module.__all__)
    lines += ["", "# module functions"]
    for name in module.__all__:
        value = getattr(module, name)
        if callable(value) and not isinstance(value, type):
            lines += member_lines(name, value)
            lines += call_lines(value)
    array_type = module.Array
    lines += ["", "# dir(Array)", *dir(array_type), "", "# the class's own members, in order"]
    lines += list(vars(array_type))
    lines += ["", "# Array members"]
    sample = module.asarray(np.arange(6.0).reshape(2, 3))
    for name, value in vars(array_type).items():
        lines += member_lines(f"Array.{name}", value)
        if callable(value) and name not in ("__new__", "__init__"):
            lines += call_lines(getattr(sample, name))
    lines.append("")
    return "\n".join(lines)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", type=pathlib.Path, default=DUMP_PATH, help="the dump's file")
    parser.add_argument("--check", action="store_true", help="compare with the committed dump instead of writing it")
    args = parser.parse_args()
    import qel

    text = generate(qel)
    if not args.check:
        args.output.write_text(text)
        return
    committed = args.output.read_text().splitlines(True) if args.output.exists() else []
    diff = list(difflib.unified_diff(committed, text.splitlines(True), str(args.output), "module"))
    sys.stdout.writelines(diff)
    if diff:
        sys.exit(f"dump_api: {args.output} differs from the module; regenerate it with tools/dump_api.py")


if __name__ == "__main__":
    main()
