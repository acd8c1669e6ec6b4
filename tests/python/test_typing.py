"""The type stub: generated from the module, installed with it, true to it, and usable by a strict checker."""
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

import qel

ROOT = pathlib.Path(__file__).resolve().parents[2]
STUB = ROOT / "src" / "qel.pyi"


def load_generator():
    spec = importlib.util.spec_from_file_location("gen_stub", ROOT / "tools" / "gen_stub.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    """A directory holding the module as installed: the module's build installed there, or, when the module
    was imported from an installation already, that installation."""
    module_dir = pathlib.Path(qel.__file__).parent
    if not (module_dir / "cmake_install.cmake").exists():
        return module_dir
    prefix = tmp_path_factory.mktemp("site")
    subprocess.run([shutil.which("cmake") or "cmake", "--install", str(module_dir), "--prefix", str(prefix)],
                   check=True, capture_output=True)
    return prefix


def run_python(args, site, cwd):
    env = {**os.environ, "PYTHONPATH": str(site)}
    env.pop("MYPYPATH", None)
    return subprocess.run([sys.executable, *args], env=env, cwd=cwd, capture_output=True, text=True)


def test_committed_stub_is_the_generated_one():
    text = load_generator().generate(qel)
    assert STUB.read_text() == text, "src/qel.pyi is out of date: run PYTHONPATH=build/cpp python3 tools/gen_stub.py"


def test_generator_refuses_what_its_tables_do_not_cover(monkeypatch):
    generator = load_generator()
    monkeypatch.setitem(generator.FUNCTIONS, "add", ([("a", "typing.Any"), ("c", "typing.Any")], "Array"))
    with pytest.raises(generator.TableError, match="parameter 1 'b'"):
        generator.generate(qel)
    monkeypatch.delitem(generator.FUNCTIONS, "add")
    with pytest.raises(generator.TableError, match=r"without annotations: \['add'\]"):
        generator.generate(qel)
    monkeypatch.delitem(generator.METHODS, "sum")
    with pytest.raises(generator.TableError, match=r"Array members without annotations: \['sum'\]"):
        generator.render_array(qel.Array)


def test_stub_is_installed_beside_the_module(installed):
    module_files = list(installed.glob("qel.*.so"))
    assert module_files, f"no module in {installed}"
    assert (installed / "qel.pyi").read_text() == STUB.read_text()
    assert (installed / "qel-stubs" / "__init__.pyi").read_text() == STUB.read_text()
    assert (installed / "qel-stubs" / "py.typed").exists()


def test_stubtest_passes(installed, tmp_path):
    result = run_python(["-m", "mypy.stubtest", "qel"], installed, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_typed_usage_checks_strictly_and_runs(installed, tmp_path):
    usage = ROOT / "tests" / "typing" / "usage.py"
    result = run_python(["-m", "mypy", "--strict", "--cache-dir", str(tmp_path / "cache"), str(usage)],
                        installed, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    result = run_python([str(usage)], installed, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
