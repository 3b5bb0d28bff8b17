"""The signatures help() and the type stubs show for the controls, the logging helpers, the depth-backend
bases and registry and the recorder name Python types, not `object` (typing.Any)."""
import inspect
import re

import pytest

import zavo_camera_sdk._controls as controls
import zavo_camera_sdk._log_util as log_util
import zavo_camera_sdk.inference.base as inference_base
import zavo_camera_sdk.inference.registry as registry
from zavo_camera_sdk.pipeline.recorder import MkvRecorder

# Where `object` is what they take or give: a backend's raw output is whatever its engine gave, and a
# control descriptor gives a live value on an instance and itself on the class.
ANY_OBJECT = {("postprocess", "raw_output"), ("__get__", "->")}


def signature_lines(function):
    name = getattr(function, "__name__", "")
    return [line.strip() for line in (getattr(function, "__doc__", None) or "").splitlines()
            if re.match(r"\s*(\d+\. )?\w+\(", line) and (line.strip().startswith(name) or name == "__init__")]


def untyped(owner_name, function):
    found = []
    for line in signature_lines(function):
        head, _, result = line.partition(" -> ")
        name = head.split("(", 1)[0]
        params = re.findall(r"(\w+): object\b", head)
        found += [f"{owner_name}.{line}" for p in params if p != "self" and (name, p) not in ANY_OBJECT]
        if re.search(r"\bobject\b", result) and (name, "->") not in ANY_OBJECT:
            found.append(f"{owner_name}.{line}")
    return found


def public_members(cls):
    names = [n for n in vars(cls) if not n.startswith("_") or n in ("__init__", "__get__", "__set__", "__set_name__")]
    for n in names:
        member = inspect.getattr_static(cls, n)
        for f in ([member.fget, member.fset] if isinstance(member, property) else [member]):
            if f is not None and callable(f):
                yield f


@pytest.mark.parametrize("cls", [controls.ControlOwner, controls.ControlDescriptor, controls.BoolControl,
                                 controls.StrControl, controls.IntControl, controls.FloatControl, log_util.Throttle,
                                 inference_base.DepthInferenceBase, MkvRecorder],
                         ids=lambda c: c.__name__)
def test_public_members_name_their_python_types(cls):
    bad = [line for f in public_members(cls) for line in untyped(cls.__name__, f)]
    assert not bad, "\n".join(bad)


@pytest.mark.parametrize("function", [log_util.log_once, log_util.log_step, registry.register_inference,
                                      registry.build_inference, inference_base.__getattr__],
                         ids=lambda f: f.__name__)
def test_module_functions_name_their_python_types(function):
    lines = signature_lines(function)
    assert lines and not untyped(function.__module__, function), lines


def test_recorder_constructor_types_every_parameter():
    line = signature_lines(MkvRecorder.__init__)[0]
    for expected in ("path: str | bytes | os.PathLike", "width: int", "camera_info_payload: dict[str, typing.Any]",
                     "t0_monotonic_ns_provider: typing.Callable[[], int | None]", "capture_mode_slug: str | None",
                     "fps_target: float = 30.0", "jpeg_quality: int = 90"):
        assert expected in line, line
    assert len(re.findall(r"\w+: ", line)) == 16  # self and the fifteen parameters
