"""Every example of the README and of the module guide, and every script in examples/, runs as written.

A newcomer runs them in order in a fresh interpreter, in an empty folder, and may run them again in the
same folder: each document's examples, and each script, are run that way, twice in a row.
"""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest
import qel

ROOT = pathlib.Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
EXAMPLES = sorted((ROOT / "examples").glob("*.py"))
# The examples run in another folder: they must import the module under test, wherever it was found.
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join([str(pathlib.Path(qel.__file__).resolve().parent),
                                                    os.environ.get("PYTHONPATH", "")])}


def run_python(script, cwd):
    return subprocess.run([sys.executable, "-c", script], cwd=cwd, capture_output=True, text=True, env=ENV,
                          timeout=600)


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)


DOCUMENTS = {
    "README": lambda: README.read_text(),
    "module guide": lambda: qel.__doc__,
}


@pytest.mark.parametrize("name", DOCUMENTS)
def test_examples_run_as_written_twice(name, tmp_path):
    blocks = python_blocks(DOCUMENTS[name]())
    assert blocks, name
    script = "\n".join(blocks)
    for run in (1, 2):
        result = run_python(script, tmp_path)
        assert result.returncode == 0, f"{name}, run {run}:\n{result.stderr}"


@pytest.mark.parametrize("script", EXAMPLES, ids=lambda p: p.name)
def test_example_scripts_run_as_written_twice(script, tmp_path):
    # As a script file, the way a reader starts it: worker processes may import it again.
    for run in (1, 2):
        result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                                env=ENV, timeout=600)
        assert result.returncode == 0, f"{script.name}, run {run}:\n{result.stderr}"


def test_the_examples_found_are_the_documents_examples():
    # The extraction must not miss blocks: the README's one example, and the guide's examples of the quick
    # start and its compacted statistics, indexing, block shape, operations, persistence, tables, their filters
    # chosen on a sample, a table built in pieces (its helpers, its build and its read) and statistics with gaps,
    # and the threads, Dask and distributed recipes.
    readme = python_blocks(README.read_text())
    assert len(readme) == 1 and "qel.read_array(\"example.qel\", mmap=True)" in readme[0]
    guide = python_blocks(qel.__doc__)
    assert len(guide) == 15
    assert guide[0].startswith("import pathlib\nimport numpy as np\nimport qel\n")
    assert "m = qel.compact(a.cast(np.float64).mean(dim=0).cast(a.dtype))" in guide[1]
    assert 'qel.write_array(a, "data.qel")' in guide[5]
    assert 'columns: "_Params" = ' in guide[6] and "def smallest_filters" in guide[7]
    assert "def write_table" in guide[8] and "def rows_by_piece" in guide[8] and "layout = write_table(" in guide[9]
    assert "read_table(" in guide[10] and "rows_by_piece(" in guide[10] and "table.slice(" in guide[10]
    assert "def nan_mean_std" in guide[11]
    assert "ThreadPoolExecutor" in guide[12] and "da.from_array" in guide[13] and "distributed.Client" in guide[14]
    assert {p.name for p in EXAMPLES} >= {"demo.py", "parallel.py"}


def test_readme_example_output(tmp_path):
    (block,) = python_blocks(README.read_text())
    result = run_python(block, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["example.qel"]


def test_guide_statistics_keep_the_tables_dtype(tmp_path):
    # The guide's thread recipe copied onto an f64 table: its mean, taken in f64, stays f64 instead of being
    # rounded to another dtype.
    guide = python_blocks(qel.__doc__)
    recipe = guide[12].replace("dtype=np.float32)", "dtype=np.float64)")
    assert recipe != guide[12]
    check = ("assert table.dtype == np.float64 and mean.dtype == table.dtype, mean.dtype\n"
             "assert np.allclose(mean.numpy(), table.mean(axis=0), rtol=0, atol=1e-13)\n")
    result = run_python("import pathlib\nimport numpy as np\nimport qel\n" + recipe + check, tmp_path)
    assert result.returncode == 0, result.stderr


def pyenv_commands():
    """The README's two ways to name a pyenv version that is not active: the version for the command, and the
    interpreter's path."""
    text = " ".join(README.read_text().split())
    by_version = re.search(r"`PYENV_VERSION=(\S+) make demo PYTHON=(\S+)`", text)
    by_path = re.search(r"`make demo PYTHON=\$\(pyenv root\)(\S+)`", text)
    assert by_version and by_path, "the README no longer says how to pick an interpreter under pyenv"
    return by_version.groups(), by_path.group(1)


def test_readme_picks_an_inactive_pyenv_version():
    # Each way the README gives reaches an installed version that is not active, where the bare name fails.
    (version, name), path = pyenv_commands()
    assert version == "3.12.x" and name == "python3.12" and path == "/versions/3.12.x/bin/python3.12"
    pyenv = shutil.which("pyenv")
    if pyenv is None:
        pytest.skip("pyenv is not installed")
    env = {k: v for k, v in os.environ.items() if k != "PYENV_VERSION"}

    def pyenv_says(*args):
        return subprocess.run([pyenv, *args], capture_output=True, text=True, env=env, cwd="/").stdout.strip()

    active = {name.rsplit(".", 1)[0] for name in pyenv_says("version-name").split(":")}
    candidates = [v for v in pyenv_says("versions", "--bare", "--skip-aliases").split()
                  if re.fullmatch(r"3\.\d+\.\d+", v) and v.rsplit(".", 1)[0] not in active]
    if not candidates:
        pytest.skip("pyenv has no Python 3 version besides the active ones")
    full = candidates[-1]
    minor = full.rsplit(".", 1)[0]
    root = pyenv_says("root")
    ask = ["-c", "import sys; print('%d.%d.%d' % sys.version_info[:3])"]
    # The fault the README answers, where the bare name is pyenv's.
    if (shutil.which(f"python{minor}", path=env.get("PATH")) or "").startswith(root + "/shims/"):
        bare = subprocess.run([f"python{minor}", *ask], capture_output=True, text=True, env=env, cwd="/")
        assert bare.returncode != 0 and "command not found" in bare.stderr, bare
    for command, extra in (([name.replace("3.12", minor)], {"PYENV_VERSION": version.replace("3.12.x", full)}),
                           ([root + path.replace("3.12.x", full).replace("3.12", minor)], {})):
        picked = subprocess.run([*command, *ask], capture_output=True, text=True, env={**env, **extra}, cwd="/")
        assert picked.returncode == 0 and picked.stdout.strip() == full, (command, picked)
