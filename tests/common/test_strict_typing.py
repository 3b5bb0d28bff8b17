"""The shipped stubs under a strict type checker: the stubs themselves, the examples and a typed
host program that names every public class must check without an error."""
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TREE = ROOT / "python"
RELAXED_FOR_UNTYPED_CODE = ["--allow-untyped-defs", "--allow-untyped-calls", "--allow-incomplete-defs"]

pytest.importorskip("mypy")


def mypy(*args, cwd=ROOT):
    env = dict(os.environ, MYPYPATH=str(TREE))
    run = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull, *args],
                         cwd=cwd, env=env, capture_output=True, text=True, timeout=600)
    return run.returncode, run.stdout + run.stderr


@pytest.mark.parametrize("target, extra", [
    pytest.param(["-p", "zavo_camera_sdk"], [], id="the-stubs"),
    pytest.param([str(pathlib.Path(__file__).with_name("typed_user_program.py"))], [], id="typed-host-program"),
    # The examples are plain scripts: their own missing annotations are not the stubs' fault.
    pytest.param([str(ROOT / "examples")], RELAXED_FOR_UNTYPED_CODE, id="examples"),
])
def test_strict_type_check_passes(target, extra):
    code, report = mypy(*extra, *target)
    assert code == 0, report
