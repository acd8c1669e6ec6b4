"""Prints "yes" when pip refuses to install packages into the interpreter that runs this script.

That is an interpreter marked externally managed (a distribution's own python3, which carries the marker
file in its standard library folder) that is not a virtual environment, unless the user told pip to
install there anyway.
"""
import os
import sys
import sysconfig


def pip_refuses() -> bool:
    if sys.prefix != sys.base_prefix:
        return False
    if os.environ.get("PIP_BREAK_SYSTEM_PACKAGES", "").lower() in ("1", "true", "yes", "on"):
        return False
    return os.path.isfile(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED"))


if __name__ == "__main__":
    print("yes" if pip_refuses() else "no")
