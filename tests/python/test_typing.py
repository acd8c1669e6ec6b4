"""The type stub: generated from the module, installed with it, true to it, and usable by a strict checker."""
import collections
import importlib.util
import os
import pathlib
import re
import shutil
import subprocess
import sys
import types

import numpy as np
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
    monkeypatch.delitem(generator.PARAMETERS, "b")
    with pytest.raises(generator.TableError, match=r"^add: no annotation for parameter 'b'$"):
        generator.generate(qel)
    monkeypatch.setitem(generator.SLOTS, "__pow__", ([("base", "typing.Any")], "Array", "doc"))
    with pytest.raises(generator.TableError, match=r"Array.__pow__: the module has parameters \['value', 'mod'\]"):
        generator.render_array(qel)
    monkeypatch.delitem(generator.SLOTS, "__len__")
    with pytest.raises(generator.TableError, match=r"Array slots without annotations: \['__len__'\]"):
        generator.render_array(qel)
    # A method's own parameter (not one of its function's) needs its name in the methods' table.
    monkeypatch.delitem(generator.METHOD_PARAMETERS, "out")
    with pytest.raises(generator.TableError, match=r"^Array.numpy: no annotation for parameter 'out'$"):
        generator.render_method(qel, "numpy", qel.Array.numpy)


def test_generator_reads_annotations_from_the_documentation():
    generator = load_generator()

    def stub_of(name):
        return generator.render_function(name, getattr(qel, name)).split("\n")[0]

    # One dim or a tuple of them where the documentation offers a tuple, exactly one otherwise.
    assert f"dim: {generator.DIMS} | None = None" in stub_of("sum")
    assert f"dim: {generator.INDEX} | None = None" in stub_of("argmax")
    assert f"dim: {generator.INDEX} = 0" in stub_of("stack")
    assert f"dim: {generator.DIMS})" in stub_of("insert_dim")
    assert stub_of("write_array").endswith("-> None:")
    assert stub_of("compact").endswith("-> Array:")


def test_generator_annotates_a_method_as_the_function_it_links_to():
    generator = load_generator()

    def stub_of(name):
        return generator.render_method(qel, name, getattr(qel.Array, name)).split("\n")[0]

    # `dim` as the function's documentation offers it; `index` as in `qel.slice` where the method links there,
    # the methods' own NumPy-style index where it links nowhere; the function's result.
    assert f"dim: {generator.DIMS} | None = None" in stub_of("prod")
    assert f"dim: {generator.INDEX} | None = None" in stub_of("argmin")
    assert "index: typing.Any)" in stub_of("slice")
    assert "index: _Index | None = None)" in stub_of("plain")
    assert stub_of("write_to").endswith("-> None:")
    assert stub_of("numpy").endswith(f"-> {generator.NDARRAY}:")
    assert "other: typing.Any" in stub_of("add")


def test_generator_declares_the_panic_exception():
    generator = load_generator()
    panic = type("PanicException", (BaseException,), {"__module__": "qel"})
    module = types.SimpleNamespace(**{name: getattr(qel, name) for name in ("__all__", "__doc__", *qel.__all__)})
    assert "PanicException" not in generator.generate(module)
    module.PanicException = panic
    assert generator.generate(module).endswith("\nclass PanicException(BaseException): ...\n")
    module.PanicException = type("PanicException", (Exception,), {})
    with pytest.raises(generator.TableError, match="PanicException"):
        generator.generate(module)


def test_the_stubs_params_are_the_modules():
    # The stub's `params` keys are those the module names when it refuses a key, in its order, and each codec name the
    # stub admits is one the module takes. Its `filters` are any sequence of str but a str, as the module's are: the
    # module refuses a str and checks each name itself.
    generator = load_generator()
    with pytest.raises(TypeError) as error:
        qel.asarray(0, params={"zzz": None})
    assert error.value.__notes__ == ["valid keys: " + ", ".join(generator.PARAMS_KEYS)]
    names = re.findall(r'"([^"]+)"', generator.PARAMS_KEYS["codec"])
    assert names
    for name in names:
        assert np.array_equal(qel.compact(np.arange(4.0), params={"codec": name}).numpy(), np.arange(4.0))
    assert generator.PARAMS_KEYS["filters"] == "_SequenceNotStr[builtins.str]"
    for filters in (["bit-shuffle"], ("byte-shuffle", "bit-shuffle"), collections.UserList(["byte-shuffle"]), ()):
        assert np.array_equal(qel.compact(np.arange(4.0), params={"filters": filters}).numpy(), np.arange(4.0))
    with pytest.raises(TypeError, match="^filters must be of type Vec<String>"):
        qel.compact(np.arange(4.0), params={"filters": "bit-shuffle"})
    with pytest.raises(ValueError, match="^Unsupported filter: zlib\nvalid filters: byte-shuffle, bit-shuffle$"):
        qel.compact(np.arange(4.0), params={"filters": ["zlib"]})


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


def guide_sections():
    """The guide's examples as a reader copies them: all of them as one script, and the tables section alone after
    the quick start's imports."""
    def blocks(text):
        return "\n".join(re.findall(r"^```python\n(.*?)^```", text, re.S | re.M))
    guide = qel.__doc__
    tables = guide[guide.index("\n# Tables\n"):guide.index("\n# More cores and more machines\n")]
    imports = "import pathlib\nimport numpy as np\nimport qel\n"
    assert blocks(guide).startswith(imports)
    return {"guide.py": blocks(guide), "guide_tables.py": imports + blocks(tables)}


def test_the_guides_examples_pass_a_default_check_as_printed(installed, tmp_path):
    # Default mypy, as a reader runs it on a copy: the table example's `params` dicts are typed as the guide says, and
    # its other containers are annotated where the checker cannot infer them.
    sections = guide_sections()
    assert "columns: \"_Params\" = {" in sections["guide_tables.py"]
    for name, text in sections.items():
        (tmp_path / name).write_text(text)
    result = run_python(["-m", "mypy", "--cache-dir", str(tmp_path / "cache"), *sections], installed, tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
