"""The README's first example runs as written."""
import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"


def use_example():
    section = README.read_text().split("\n## Use\n", 1)[1].split("\n## ", 1)[0]
    blocks = re.findall(r"```python\n(.*?)```", section, re.S)
    assert len(blocks) == 1
    return blocks[0]


def test_use_example_runs(tmp_path):
    # Run as a newcomer would: a fresh interpreter in an empty directory.
    result = subprocess.run([sys.executable, "-c", use_example()], cwd=tmp_path, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    assert (tmp_path / "example.qel").exists()
    assert result.stdout.strip()
