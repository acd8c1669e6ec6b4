"""Every example of the README and of the module guide runs as written.

A newcomer runs them in order in a fresh interpreter, in an empty folder, and may run them again in the
same folder: each document's examples are run that way, twice in a row.
"""
import os
import pathlib
import re
import subprocess
import sys

import pytest
import qel

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
# The examples run in another folder: they must import the module under test, wherever it was found.
ENV = {**os.environ, "PYTHONPATH": os.pathsep.join([str(pathlib.Path(qel.__file__).resolve().parent),
                                                    os.environ.get("PYTHONPATH", "")])}


def run_python(script, cwd):
    return subprocess.run([sys.executable, "-c", script], cwd=cwd, capture_output=True, text=True, env=ENV)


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


def test_the_examples_found_are_the_documents_examples():
    # The extraction must not miss blocks: the README's one example, and the guide's examples of the quick
    # start, indexing, block shape, operations and persistence.
    readme = python_blocks(README.read_text())
    assert len(readme) == 1 and "qel.read_array(\"example.qel\", mmap=True)" in readme[0]
    guide = python_blocks(qel.__doc__)
    assert len(guide) == 5
    assert guide[0].startswith("import pathlib\nimport numpy as np\nimport qel\n")
    assert 'qel.write_array(a, "data.qel")' in guide[-1]


def test_readme_example_output(tmp_path):
    (block,) = python_blocks(README.read_text())
    result = run_python(block, tmp_path)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["example.qel"]
