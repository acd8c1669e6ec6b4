#!/usr/bin/env python3
"""Formats the C++ sources with the pinned clang-format, or checks that they are formatted.

    tools/format.py           rewrite every tracked C++ file in place
    tools/format.py --check   list the files that differ from their formatted form; exit 1 if any

The version is pinned so that every machine formats the same way; `make deps` installs it.
"""
import importlib.metadata
import os
import subprocess
import sys

VERSION = "19.1.7"
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def executable():
    try:
        installed = importlib.metadata.version("clang-format")
    except importlib.metadata.PackageNotFoundError:
        installed = None
    if installed != VERSION:
        sys.exit(f"format: clang-format {VERSION} is needed (found {installed}); "
                 f"run `{sys.executable} -m pip install clang-format=={VERSION}`")
    import clang_format
    return os.path.join(os.path.dirname(clang_format.__file__), "data", "bin", "clang-format")


def sources():
    out = subprocess.run(["git", "ls-files", "-z", "--", "*.cpp", "*.hpp", "*.h"], cwd=ROOT, check=True,
                         capture_output=True).stdout
    return [name for name in out.decode().split("\0") if name]


def main():
    check = sys.argv[1:] == ["--check"]
    if sys.argv[1:] not in ([], ["--check"]):
        sys.exit(__doc__)
    tool, files = executable(), sources()
    if not check:
        subprocess.run([tool, "-i", *files], cwd=ROOT, check=True)
        return
    differ = []
    for name in files:
        with open(os.path.join(ROOT, name), "rb") as f:
            text = f.read()
        formatted = subprocess.run([tool, f"--assume-filename={name}"], input=text, cwd=ROOT, check=True,
                                   capture_output=True).stdout
        if formatted != text:
            differ.append(name)
    for name in differ:
        print(f"not formatted: {name}")
    if differ:
        sys.exit(f"format: {len(differ)} file(s) differ; run tools/format.py (or `make format`)")
    print(f"format: {len(files)} files formatted")


if __name__ == "__main__":
    main()
