"""The kit refuses to import in a subinterpreter (its threads take the GIL through the main
interpreter's thread states, so there it would hang) with an ImportError that says why."""
import importlib.util
import subprocess
import sys
import textwrap

import pytest

# How this Python runs `code` in a new subinterpreter, by the module that offers it.
RUNNERS = {
    "concurrent.interpreters": "concurrent.interpreters.create().exec(code)",
    "_interpreters": "_interpreters.run_string(_interpreters.create(), code)",
    "_xxsubinterpreters": "_xxsubinterpreters.run_string(_xxsubinterpreters.create(), code)",
}


def subinterpreter_api():
    for module in RUNNERS:
        try:
            if importlib.util.find_spec(module) is not None:
                return module
        except ModuleNotFoundError:  # concurrent.interpreters: its package has no such module
            continue
    return None


API = subinterpreter_api()

SCRIPT = """
    import sys
    import {module}
    {before}
    code = '''
    import sys
    sys.path[:0] = {path!r}
    try:
        import zavo_camera_sdk
    except ImportError as e:
        print("ImportError:", e, flush=True)
    else:
        print("imported", flush=True)
    '''
    {run}
"""


@pytest.mark.skipif(API is None, reason="this Python offers no subinterpreter API")
@pytest.mark.parametrize("before", ["", "import zavo_camera_sdk"], ids=["first-import", "after-main-import"])
def test_import_in_a_subinterpreter_raises_import_error(before):
    script = textwrap.dedent(SCRIPT).format(module=API, before=before, path=sys.path, run=RUNNERS[API])
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.stdout.strip() == ("ImportError: zavo_camera_sdk runs in the main interpreter only; import it from "
                                   "the main interpreter, not a subinterpreter"), done.stderr[-3000:]
    assert done.returncode == 0, done.stderr[-3000:]
