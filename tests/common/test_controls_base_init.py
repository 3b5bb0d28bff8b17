"""Subclasses that touch their controls before the base __init__ has run get a TypeError, not a crash."""
import json
import subprocess
import sys
import textwrap

BASES = [
    "zavo_camera_sdk._controls.ControlOwner",
    "zavo_camera_sdk.calibration.Calibration",
    "zavo_camera_sdk.calibration.OpenCVBasicCalibration",
    "zavo_camera_sdk.calibration.OpenCVFisheyeCalibration",
    "zavo_camera_sdk.filters.Filter",
    "zavo_camera_sdk.inference.base.DepthInferenceBase",
]
EARLY_ACTIONS = [
    "self._seed_control_defaults()",
    "self.controls_to_dict()",
    "self.control_set('gain', 1.0)",
    "self.gain",                                      # a descriptor declared by the subclass
    "setattr(self, 'gain', 1.0)",
    "super(type(self), self)._seed_control_defaults()",
]

# Runs in a child process, so that a crash fails the test instead of ending the run.
CHILD = textwrap.dedent("""
    import importlib, json, sys
    from zavo_camera_sdk._controls import FloatControl

    def subclass(base, body):
        def __init__(self):
            self.note = "plain attributes are fine before the base __init__"
            exec(body, {}, {"self": self, "base": base})
        ns = {"gain": FloatControl("number", default=1.0, label="Gain", min=0.0, max=2.0, step=0.1),
              "__init__": __init__}
        return type(base)("Early", (base,), ns)

    bases, actions = json.loads(sys.argv[1])
    results = {}
    for path in bases:
        module, name = path.rsplit(".", 1)
        base = getattr(importlib.import_module(module), name)
        for action in actions:
            try:
                subclass(base, action)()
                results[path + " | " + action] = ["ok", ""]
            except Exception as e:
                results[path + " | " + action] = [type(e).__name__, str(e)]
        late = subclass(base, "base.__init__(self)\\nself._seed_control_defaults()")()
        results[path + " | late"] = ["ok", sorted(late.controls_to_dict())]
    print(json.dumps(results))
""")


def test_controls_touched_before_the_base_init_raise_type_error():
    done = subprocess.run([sys.executable, "-c", CHILD, json.dumps([BASES, EARLY_ACTIONS])],
                          capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr
    results = json.loads(done.stdout)
    for base in BASES:
        for action in EARLY_ACTIONS:
            kind, message = results[f"{base} | {action}"]
            assert kind == "TypeError" and "call the base __init__ first" in message, (base, action, message)
        kind, names = results[f"{base} | late"]
        assert kind == "ok" and names, base  # the same subclass works once the base __init__ ran first
