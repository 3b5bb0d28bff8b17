"""Python subclasses of kit interfaces that use the instance before the base __init__ get a TypeError."""
import json
import subprocess
import sys
import textwrap

import pytest

# (base class, early actions). Each action runs in the subclass's __init__ before the base one.
CASES = [
    ("zavo_camera_sdk.engines.base.InferenceEngine",
     ["self.submit(1)", "self.abort()", "self.shutdown(True)", "self.input_shapes"]),
    ("zavo_camera_sdk.platform.base.CameraControls",
     ["self.get('gain')", "self.set('gain', 1.0)", "self.close()"]),
]

# Runs in a child process, so that a crash fails the test instead of ending the run.
CHILD = textwrap.dedent("""
    import importlib, json, sys

    def subclass(base, body):
        def __init__(self):
            self.note = "plain attributes are fine before the base __init__"
            exec(body, {}, {"self": self, "base": base})
        return type(base)("Early", (base,), {"__init__": __init__})

    path, actions = json.loads(sys.argv[1])
    module, name = path.rsplit(".", 1)
    base = getattr(importlib.import_module(module), name)
    results = {}
    for action in actions:
        try:
            subclass(base, action)()
            results[action] = ["ok", ""]
        except Exception as e:
            results[action] = [type(e).__name__, str(e)]
    late = subclass(base, "base.__init__(self)")()
    late.close() if hasattr(late, "close") else late.abort()
    results["late"] = ["ok", late.note]
    print(json.dumps(results))
""")


@pytest.mark.parametrize("base, actions", CASES, ids=[c[0].rsplit(".", 1)[1] for c in CASES])
def test_instance_used_before_the_base_init_raises_type_error(base, actions):
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps([base, actions])],
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    for action in actions:
        kind, message = results[action]
        assert kind == "TypeError" and "call the base __init__ first" in message, (action, kind, message)
    assert results["late"][0] == "ok"  # the same subclass works once the base __init__ ran first
