"""help() of the main classes describes every public member, not only its signature."""
import inspect
import pydoc
import re

import pytest

from zavo_camera_sdk.pipeline import (DepthPipeline, FramePacket, MkvRecorder, PipelineMetrics, RecordingResult,
                                      RecordingStatus)
from zavo_camera_sdk.pipeline.metrics import MetricsCollector
from zavo_camera_sdk.pipeline.postprocessor import Postprocessor
from zavo_camera_sdk.sources import MkvSource

# Dunder members a program uses directly; the others are Python's own.
USED_DUNDERS = ("__init__", "__iter__", "__enter__", "__exit__")


def description(cls, name):
    """The text help() shows for a member, without the signature lines pybind11 puts first."""
    lines = []
    for line in pydoc.getdoc(inspect.getattr_static(cls, name)).splitlines():
        text = line.strip()
        is_signature = text.startswith(f"{name}(") or (text[:1].isdigit() and f". {name}(" in text[:6])
        if text and not is_signature and text != "Overloaded function.":
            lines.append(text)
    return " ".join(lines)


@pytest.mark.parametrize("cls", [DepthPipeline, FramePacket, PipelineMetrics, MkvSource, MkvRecorder],
                         ids=lambda c: c.__name__)
def test_every_public_member_has_a_description(cls):
    names = [n for n in dir(cls) if not n.startswith("_")] + [n for n in USED_DUNDERS if n in dir(cls)]
    # Plain class constants (DEFAULT_INFERENCE) carry no docstring of their own; help() shows their value.
    names = [n for n in names if hasattr(type(inspect.getattr_static(cls, n)), "__get__")]
    undescribed = [n for n in names if len(description(cls, n)) < 10]
    assert not undescribed, f"{cls.__name__} members without a description: {undescribed}"


def test_control_descriptors_describe_their_values():
    # A control shows its label, its values and its default, not the descriptor kind's text.
    doc = description(DepthPipeline, "output_drop_policy")
    assert "'drop_oldest'" in doc and "'block'" in doc and "default 'drop_oldest'" in doc, doc


def test_frame_source_help_names_what_a_subclass_defines_and_sets():
    from zavo_camera_sdk.sources import FrameSource

    doc = pydoc.getdoc(FrameSource)
    for member in ("open()", "close()", "grab(", "is_live", "mode_slug", "is_seekable", "seek_relative_us",
                   "duration_us", "t0_monotonic_ns", "base_calibration", "active_calibration", "_info"):
        assert member in doc, member
    assert "_info" in description(FrameSource, "decode_to_bgr")


def waiting_setters():
    """Every public method that queues a command and waits for the worker (trigger_snapshot only arms)."""
    from zavo_camera_sdk.pipeline import commands

    setters = {cls._SETTER for name, cls in vars(commands).items() if name.endswith("Command") and hasattr(cls, "_SETTER")}
    return sorted(setters - {"trigger_snapshot"})


@pytest.mark.parametrize("setter", waiting_setters())
def test_setters_say_what_a_blocked_worker_and_the_worker_itself_get(setter):
    doc = description(DepthPipeline, setter)
    assert 'output_drop_policy="block"' in doc and "RuntimeError at once" in doc, doc


# Members whose `object` is what they take or give: a backend's raw output of any kind, and the
# control access every ControlOwner shares.
ANY_OBJECT = {("Postprocessor", "process")}


def signature_lines(cls, name):
    member = inspect.getattr_static(cls, name)
    functions = [member.fget, member.fset] if isinstance(member, property) else [member]
    lines = []
    for function in filter(None, functions):
        for line in (getattr(function, "__doc__", None) or "").splitlines():
            if re.match(rf"\s*(\d+\. )?({re.escape(name)})?\(", line):
                lines.append(line.strip())
    return lines


@pytest.mark.parametrize("cls", [DepthPipeline, FramePacket, PipelineMetrics, RecordingStatus, RecordingResult,
                                 MetricsCollector, Postprocessor], ids=lambda c: c.__name__)
def test_public_signatures_name_their_python_types(cls):
    # help() and the type stubs show `object` (typing.Any) for an argument or result bound untyped.
    names = [n for n in dir(cls) if not n.startswith("_")] + [n for n in USED_DUNDERS if n in dir(cls)]
    untyped = [line for n in names if (cls.__name__, n) not in ANY_OBJECT
               for line in signature_lines(cls, n) if re.search(r"\bobject\b", line)]
    assert not untyped, "\n".join(untyped)


def test_packets_and_their_arrays_are_typed_for_an_editor():
    assert "-> zavo_camera_sdk.pipeline.types.FramePacket | None" in signature_lines(DepthPipeline, "get")[0]
    assert signature_lines(FramePacket, "depth")[0].endswith("-> numpy.ndarray | None")
