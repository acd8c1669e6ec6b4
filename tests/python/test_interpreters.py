"""The module runs in the main interpreter only: a sub-interpreter's import of it is refused with ImportError, of
any kind the interpreter offers, and the main interpreter's module works as ever once a sub-interpreter has existed.
Each case runs in a child process: a sub-interpreter changes the process for good."""
import subprocess
import sys

import pytest

KINDS = ["legacy", "isolated"] if sys.version_info >= (3, 12) else ["legacy"]

IMPORT_IN_A_SUBINTERPRETER = """
import sys
try:
    import _interpreters as interpreters
except ImportError:
    import _xxsubinterpreters as interpreters
kind, path = sys.argv[1], sys.argv[2]
if sys.version_info >= (3, 13):
    interpreter = interpreters.create(interpreters.new_config(kind))
elif sys.version_info >= (3, 12):
    interpreter = interpreters.create(isolated=kind == "isolated")
else:
    interpreter = interpreters.create()
interpreters.run_string(interpreter, f'''
try:
    import qel
except ImportError as e:
    result = f"ImportError: {{e}}"
else:
    result = "imported"
with open({path!r}, "w") as f:
    f.write(result)
''')
interpreters.destroy(interpreter)
import numpy as np
import qel
print((qel.asarray(np.arange(3.0)) + 1).numpy().tolist())
"""


@pytest.mark.parametrize("kind", KINDS)
def test_a_subinterpreter_is_refused_and_the_main_interpreter_goes_on(kind, tmp_path):
    path = tmp_path / "result"
    done = subprocess.run([sys.executable, "-c", IMPORT_IN_A_SUBINTERPRETER, kind, str(path)], capture_output=True,
                          text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "[1.0, 2.0, 3.0]\n"), done.stderr
    assert path.read_text() == "ImportError: module qel does not support loading in subinterpreters"
