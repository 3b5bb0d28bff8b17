"""Python subclasses that skip the base __init__: bases with state raise TypeError when the instance is used
before it, bases without state are built for the subclass."""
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


# Bases without state, with the name and module of their metaclass.
STATELESS = [
    ("zavo_camera_sdk.inference.base.DepthInferenceBase", "zavo_camera_sdk.inference.base.DepthInferenceMeta"),
    ("zavo_camera_sdk.sources.base.FrameSource", "zavo_camera_sdk.sources.base.FrameSourceType"),
]

STATELESS_CHILD = textwrap.dedent("""
    import importlib, json, sys

    path = sys.argv[1]
    module, name = path.rsplit(".", 1)
    base = getattr(importlib.import_module(module), name)
    meta = type(base)

    class Skips(base):
        def __init__(self, note):
            self.note = note

    class Other(base):
        def __new__(cls):
            return "not an instance"

    class Fails(base):
        def __init__(self):
            raise ValueError("from __init__")

    built = Skips("kept")
    results = {"meta": meta.__module__ + "." + meta.__qualname__, "note": built.note, "other": Other()}
    try:
        Fails()
    except ValueError as e:
        results["fails"] = str(e)
    print(json.dumps(results))
""")


@pytest.mark.parametrize("base, meta", STATELESS, ids=[c[0].rsplit(".", 1)[1] for c in STATELESS])
def test_stateless_base_is_built_for_a_subclass_that_skips_its_init(base, meta):
    done = subprocess.run([sys.executable, "-c", STATELESS_CHILD, base], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    assert results == {"meta": meta, "note": "kept", "other": "not an instance", "fails": "from __init__"}
