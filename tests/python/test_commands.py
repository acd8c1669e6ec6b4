"""The README's commands, as `make -n` plans them: what `make demo` installs and what the test and development
commands add, and what `JOBS` sets."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_PACKAGES = {"numpy", "scikit-build-core", "cmake", "ninja"}
DEV_PACKAGES = {"pytest", "mypy", "clang-format", "dask", "distributed"}
APT_TEST_PACKAGES = {"libgtest-dev", "qemu-user"}

pytestmark = pytest.mark.skipif(shutil.which("make") is None, reason="needs make")


def plan(*args):
    """The commands `make -n` prints, for this interpreter, however the tests were started (a `make` running
    them passes its own flags and variables down through the environment)."""
    env = {k: v for k, v in os.environ.items() if k not in {"MAKEFLAGS", "MFLAGS", "MAKELEVEL", "JOBS", "PYTHON"}}
    result = subprocess.run(["make", "-n", "--no-print-directory", *args, f"PYTHON={sys.executable}"], cwd=ROOT,
                            env=env, capture_output=True, text=True, check=True)
    return result.stdout


def installed(text):
    """The names of the Python packages that the plan's pip installs, and of the Debian packages it looks for."""
    text = text.replace("\\\n", " ")
    pip = {re.split(r"[\[=<>]", word.strip("'\""))[0]
           for line in re.findall(r"-m pip install (?!-v)(.*)", text) for word in line.split()}
    apt = {word for line in re.findall(r"for p in (.*?); do dpkg", text) for word in line.split()}
    return pip, apt


def test_demo_installs_what_the_build_needs_and_no_tool():
    pip, apt = installed(plan("demo"))
    assert pip == BUILD_PACKAGES
    assert apt and not apt & APT_TEST_PACKAGES


@pytest.mark.parametrize("target", ["test", "format", "format-check", "deps"])
def test_the_development_commands_install_the_tools(target):
    pip, apt = installed(plan(target))
    assert pip == BUILD_PACKAGES | DEV_PACKAGES
    assert apt >= APT_TEST_PACKAGES


def test_jobs_sets_the_builds_parallel_compilations():
    nproc = subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout.strip()
    for jobs, expected in ((None, nproc), ("5", "5")):
        text = plan("cpp", "module", *([f"JOBS={jobs}"] if jobs else []))
        assert re.search(rf"^cmake --build build/cpp -j {expected}$", text, re.M), text
        assert re.search(rf"^CMAKE_BUILD_PARALLEL_LEVEL={expected} ", text, re.M), text
