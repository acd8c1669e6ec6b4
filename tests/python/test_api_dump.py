"""What the module shows of its functions and of `Array` (names, text signatures, documentation, the binding
layer's refusals) is the committed dump: a change to any of it is made on purpose, with the dump regenerated."""
import importlib.util
import pathlib

import qel

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_committed_dump_is_the_module():
    spec = importlib.util.spec_from_file_location("dump_api", ROOT / "tools" / "dump_api.py")
    dump_api = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(dump_api)
    assert dump_api.DUMP_PATH.read_text() == dump_api.generate(qel), (
        "tests/python/api_dump.txt differs from the module: run PYTHONPATH=build/cpp python3 tools/dump_api.py")
