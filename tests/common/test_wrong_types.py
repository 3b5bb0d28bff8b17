"""Wrong-typed arguments to every public callable of the stubs are refused in the kit's own words.

The calls are generated from the type stubs: for each public function, method, class constructor and
property setter, each parameter in turn gets values of wrong kinds while the other required
parameters get a valid value. A call may raise anything (or even succeed); it fails the test only
when the error is pybind11's generic text, which names C++ types instead of the argument."""
import ast
import contextlib
import math
import pathlib
import sys
import time

import numpy as np
import pytest

import zavo_camera_sdk
from fixtures.calibration_dicts import pinhole_calibration_dict

TESTS = pathlib.Path(__file__).resolve().parents[1]
STUBS = TESTS.parent / "python" / "zavo_camera_sdk"
sys.path[:0] = [str(TESTS / "pipeline"), str(TESTS / "engines")]

GENERIC = ("incompatible function arguments", "incompatible constructor arguments", "Unable to cast Python instance")
WRONG = {"None": None, "str": "7", "surrogate": "\ud800", "nan": math.nan, "bool": True, "object": object(),
         "list": [1], "dict": {"a": 1}, "float pair": (640.5, 360.0),
         "surrogate dict": {"polymorphic_name": "\ud800", "\udc80": "\ud800"}}
SLOW_CALL_S = 5.0


# ------------------------------------------------------------------------------------------- the stubs

def _decorators(node):
    return [ast.unparse(d) for d in node.decorator_list]


def _params(node):
    """(name, annotation text, required, keyword-only) of each parameter but self/cls."""
    a = node.args
    positional = a.posonlyargs + a.args
    defaults = [None] * (len(positional) - len(a.defaults)) + list(a.defaults)
    found = [(p.arg, ast.unparse(p.annotation) if p.annotation else "", d is None, False)
             for p, d in zip(positional, defaults)]
    found += [(p.arg, ast.unparse(p.annotation) if p.annotation else "", d is None, True)
              for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    return [p for p in found if p[0] not in ("self", "cls")]


def stub_callables():
    """(module, owner class name or None, callable name, kind, params) for every public callable."""
    found = []
    for pyi in sorted(STUBS.rglob("*.pyi")):
        module = ".".join(pyi.relative_to(STUBS.parent).with_suffix("").parts)
        for node in ast.parse(pyi.read_text()).body:
            if isinstance(node, ast.FunctionDef) and not node.name.startswith("_"):
                found.append((module, None, node.name, "function", _params(node)))
            elif isinstance(node, ast.ClassDef) and not node.name.startswith("_"):
                for member in node.body:
                    if isinstance(member, ast.AnnAssign) and isinstance(member.target, ast.Name):
                        # A field: assigning it is a call of its setter (a frozen record refuses it).
                        name, annotation = member.target.id, ast.unparse(member.annotation)
                        if not name.startswith("_") and "ClassVar" not in annotation:
                            found.append((module, node.name, name, "setter", [("value", annotation, True, False)]))
                        continue
                    if not isinstance(member, ast.FunctionDef):
                        continue
                    if member.name.startswith("_") and member.name != "__init__":
                        continue
                    decorators = _decorators(member)
                    if "property" in decorators:
                        continue
                    kind = ("setter" if any(d.endswith(".setter") for d in decorators) else
                            "class" if {"classmethod", "staticmethod"} & set(decorators) else
                            "init" if member.name == "__init__" else "method")
                    found.append((module, node.name, member.name, kind, _params(member)))
    # Overloads of one name: each parameter once.
    merged = {}
    for module, owner, name, kind, params in found:
        key = (module, owner, name)
        if key in merged:
            known = {p[0] for p in merged[key][4]}
            merged[key][4].extend(p for p in params if p[0] not in known)
        else:
            merged[key] = [module, owner, name, kind, list(params)]
    return [tuple(v) for v in merged.values() if v[4]]


# ----------------------------------------------------------------------------------- valid instances

class Kit:
    """Instances of the public classes, built once per test run, and valid values by annotation."""

    def __init__(self, tmp):
        from pipeline_support import FakeBackend, FakeSource
        from sources.replay_support import jpeg_frames, record
        from tiny_models import stereo_model
        from zavo_camera_sdk._log_util import THROTTLE
        from zavo_camera_sdk.calibration import Calibration
        from zavo_camera_sdk.calibration.base import CanvasLayout
        from zavo_camera_sdk.calibration.opencv_basic import OpenCVBasicCalibration
        from zavo_camera_sdk.calibration.opencv_fisheye import OpenCVFisheyeCalibration
        from zavo_camera_sdk.cameras.camera_info import ZavoCameraInfo
        from zavo_camera_sdk.cameras.camera_spec import CameraControl, ZAVO_TIRSO
        from zavo_camera_sdk.engines.base import EventFuture
        from zavo_camera_sdk.engines.onnx_engine import OnnxEngine
        from zavo_camera_sdk.engines.openvino_engine import OpenVINOEngine
        from zavo_camera_sdk.filters import default_filter_chain
        from zavo_camera_sdk.inference.base import InferenceVariant, ModelFile
        from zavo_camera_sdk.inference.inferences.lightstereo import LightStereoInference
        from zavo_camera_sdk.inference.inferences.metric3d_v2_vit_small import Metric3DV2VitSmallInference
        from zavo_camera_sdk.inference.inferences.rectify_only import RectifyOnlyInference
        from zavo_camera_sdk.inference.inferences.sgbm import SgbmInference
        from zavo_camera_sdk.inference.inferences.stereo_bm import StereoBMInference
        from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
        from zavo_camera_sdk.pipeline.metrics import MetricsCollector
        from zavo_camera_sdk.pipeline.postprocessor import Postprocessor
        from zavo_camera_sdk.pipeline.recorder import MkvRecorder
        from zavo_camera_sdk.pipeline.recording_controller import RecordingController
        from zavo_camera_sdk.platform.base import CameraControls, CodecContext, VideoDeviceInfo
        from zavo_camera_sdk.platform.linux import LinuxBackend
        from zavo_camera_sdk.sources.camera_source import CameraSource
        from zavo_camera_sdk.sources.mkv_source import MkvSource
        from zavo_camera_sdk.sources.types import CameraInfo, RawFrame

        self.tmp = tmp
        self.calibration = Calibration.from_dict(pinhole_calibration_dict())
        self.layout = CanvasLayout(scale=1.0, valid_w=64, valid_h=32, pad_x=0, pad_y=0, eye_w=64, eye_h=32)
        self.raw = RawFrame(payload=b"x", pts_us=1, sequence=1)
        self.image = np.zeros((32, 64, 3), np.uint8)
        self.source = FakeSource()
        self.backend = FakeBackend()
        self.recording = record(tmp / "in.mkv", jpeg_frames(2), first_pts_us=0)
        self.camera = ZavoCameraInfo(os_id="/dev/null", serial="S-1", sku="SKU", model_name="m", spec=ZAVO_TIRSO,
                                     base_calibration=self.calibration)
        self.model = stereo_model(tmp / "stereo.onnx")
        future = EventFuture()
        future.set_result(1)
        self.closers = []

        def recorder():
            return MkvRecorder(path=str(tmp / "rec.mkv"), width=64, height=32, clock_domain="linux_monotonic",
                               camera_info_payload={}, t0_monotonic_ns_provider=lambda: 0,
                               camera_controls_provider=lambda: {}, capture_mode_slug="64x32@30/YUYV/stereo")

        def controller():
            return RecordingController(source=self.source, info_provider=lambda: None,
                                       camera_controls_provider=lambda: {})

        # One instance (or a few) of every public class whose members take arguments.
        self.instances = [
            THROTTLE, self.calibration, self.layout, OpenCVBasicCalibration(), OpenCVFisheyeCalibration(),
            self.camera, ZAVO_TIRSO, ZAVO_TIRSO.default_mode, ZAVO_TIRSO.controls[0],
            CameraControl("gain", "Gain", "slider", "int", 0, 10, 1, 5), future, OnnxEngine(self.model),
            *default_filter_chain(), LightStereoInference(), Metric3DV2VitSmallInference(),
            RectifyOnlyInference((32, 64)), SgbmInference((32, 64)), StereoBMInference((32, 64)), self.backend,
            InferenceVariant(slug="v", label="V", inference_kwargs={}, files_to_download=(), configurations={}),
            ModelFile(slug="m", filename="m.onnx"),
            DepthPipeline(FakeSource(), inference=FakeBackend()), MetricsCollector(),
            Postprocessor(calibration_provider=lambda: self.calibration, inference=self.backend, filters=[],
                          stream_enabled={}),
            recorder(), controller(), CodecContext(codec_name="mjpeg"), LinuxBackend(), self.source,
            CameraSource(self.camera), MkvSource(str(self.recording)), self.raw, CameraControls(),
            VideoDeviceInfo(os_id="/dev/null", name="n", serial="s"),
            OpenVINOEngine(self.model, do_models_cache=False),
            CameraInfo(os_id="fake", camera_name="n", camera_serial="s", width=64, height=32, fps=30.0,
                       is_live=False, clock_domain="linux_monotonic"),
        ]
        from zavo_camera_sdk.pipeline.types import FramePacket
        self.instances.append(FramePacket(frame_number=0, pts_us=0, source_frame_idx=None))
        self.closers += [i.shutdown for i in self.instances if isinstance(i, (OnnxEngine, OpenVINOEngine))]
        self.by_annotation = [  # the first match wins
            ("numpy.ndarray", lambda: self.image), ("tuple[int, int]", lambda: (32, 64)),
            ("os.PathLike", lambda: str(tmp / "out.mkv")), ("Callable", lambda: (lambda *a, **k: None)),
            ("FrameSource", lambda: FakeSource()), ("DepthInferenceBase", lambda: FakeBackend()),
            ("Calibration", lambda: self.calibration), ("CanvasLayout", lambda: self.layout),
            ("RawFrame", lambda: self.raw), ("CameraSpec", lambda: ZAVO_TIRSO),
            ("CaptureMode", lambda: ZAVO_TIRSO.default_mode), ("ZavoCameraInfo", lambda: self.camera),
            ("CodecContext", lambda: CodecContext(codec_name="mjpeg")),
            ("bool", lambda: False), ("SupportsIndex", lambda: 1), ("int", lambda: 1), ("float", lambda: 1.0),
            ("bytes", lambda: b"x"), ("str", lambda: "x"), ("Mapping", dict), ("dict", dict),
            ("Sequence", tuple), ("Iterable", tuple), ("tuple", tuple), ("list", list),
        ]

    def valid(self, annotation):
        for needle, make in self.by_annotation:
            if needle in annotation:
                return make()
        return None

    def receivers(self, owner):
        """The instances a method of class `owner` is called on."""
        return [i for i in self.instances if any(c.__name__ == owner for c in type(i).__mro__)]

    def tidy(self):
        """Ends a recording that a call with valid arguments started."""
        for controller in self.receivers("RecordingController"):
            if controller._recorder is not None:
                with contextlib.suppress(Exception):
                    controller.stop()

    def close(self):
        for close in self.closers:
            with contextlib.suppress(Exception):
                close()


@pytest.fixture(scope="module")
def kit(tmp_path_factory, request):
    from zavo_camera_sdk.cameras import web_api
    from zavo_camera_sdk.pipeline import depth_pipeline

    saved = {name: getattr(depth_pipeline, name) for name in ("_CMD_TIMEOUT_FAST_S", "_CMD_TIMEOUT_SLOW_S")}
    for name in saved:
        setattr(depth_pipeline, name, 0.05)  # a setter on a pipeline that is not running gives up at once
    web_api.set_base_url("https://127.0.0.1:9")  # nothing listens: a lookup fails at once
    made = Kit(tmp_path_factory.mktemp("wrong_types"))
    yield made
    made.close()
    for name, value in saved.items():
        setattr(depth_pipeline, name, value)
    web_api.set_base_url(None)
    zavo_camera_sdk.set_cache_dir(None)


# ------------------------------------------------------------------------------------------ the calls

def _target(module_name, owner, name):
    module = __import__(module_name, fromlist=["_"])
    return module if owner is None else getattr(module, owner)


def _calls(kit, module_name, owner, name, kind, params):
    """(label, thunk) for every wrong-typed call of one stub callable."""
    target = _target(module_name, owner, name)
    if kind == "method" or kind == "setter":
        receivers = kit.receivers(owner)
    elif kind == "init":
        receivers = [target]
    else:
        receivers = [target]
    for receiver in receivers:
        for index, (param, _annotation, _required, keyword_only) in enumerate(params):
            for wrong_name, wrong in WRONG.items():
                args, kwargs = [], {}
                for other, annotation, required, other_kw in params:
                    if other == param:
                        value = wrong
                    elif required:
                        value = kit.valid(annotation)
                    else:
                        continue
                    if other_kw:
                        kwargs[other] = value
                    elif not kwargs:
                        args.append(value)
                    else:
                        kwargs[other] = value
                shown = f"{type(receiver).__name__ if kind in ('method', 'setter') else ''}"
                label = f"{module_name}.{owner + '.' if owner else ''}{name}({param}={wrong_name}) on {shown}"
                if kind == "setter":
                    yield label, (lambda r=receiver, v=wrong: setattr(r, name, v))
                elif kind in ("method",):
                    yield label, (lambda r=receiver, a=args, k=kwargs: getattr(r, name)(*a, **k))
                elif kind == "init":
                    yield label, (lambda a=args, k=kwargs: target(*a, **k))
                else:
                    yield label, (lambda a=args, k=kwargs: getattr(target, name)(*a, **k))


CALLABLES = stub_callables()


@pytest.mark.parametrize("entry", CALLABLES, ids=lambda e: ".".join(p for p in e[:3] if p))
def test_wrong_types_are_refused_in_the_kits_own_words(kit, entry):
    generic, slow, made = [], [], 0
    for label, call in _calls(kit, *entry):
        made += 1
        started = time.monotonic()
        try:
            result = call()
        except BaseException as error:  # noqa: B036 - whatever it is, only its text matters
            if isinstance(error, KeyboardInterrupt):
                raise
            text = str(error)
            if any(g in text for g in GENERIC):
                generic.append(f"{label}: {type(error).__name__}: {text.splitlines()[0]}")
        else:
            stop = getattr(result, "stop", None)  # a recording or a source the call may have started
            if callable(stop) and type(result).__module__.startswith("zavo_camera_sdk"):
                with contextlib.suppress(Exception):
                    stop()
        kit.tidy()
        if time.monotonic() - started > SLOW_CALL_S:
            slow.append(label)
    assert made, "no call was made"
    assert not generic, "\n".join(generic)
    assert not slow, "calls that waited: " + ", ".join(slow)
