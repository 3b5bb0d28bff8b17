"""Registration by slug, the factory, and Python backends driven like C++ ones."""
import subprocess
import sys

import numpy as np
import pytest

import zavo_camera_sdk.inference as inference
from zavo_camera_sdk._controls import IntControl
from zavo_camera_sdk.calibration import CanvasLayout
from zavo_camera_sdk.engines import EventFuture
from zavo_camera_sdk.inference import DepthInferenceBase, RectifyOnlyInference, build_inference, register_inference
from zavo_camera_sdk._testing import drive_from_kit_thread
from zavo_camera_sdk.inference.base import InferenceVariant, ModelFile
from zavo_camera_sdk.inference.inferences.sgbm import SgbmInference
from zavo_camera_sdk.inference.inferences.stereo_bm import StereoBMInference
from zavo_camera_sdk.inference.registry import _REGISTRY


@pytest.fixture
def registry():
    saved = dict(_REGISTRY)
    yield _REGISTRY
    _REGISTRY.clear()
    _REGISTRY.update(saved)


class ScaledEcho(DepthInferenceBase):
    """A Python backend: disparity = gain × left canvas's blue channel."""

    LABEL = "Scaled echo"
    gain = IntControl("number", default=2, label="Gain", min=1, max=10, step=1)

    def __init__(self, canvas_size):
        super().__init__()
        self._seed_control_defaults()
        self._size = tuple(canvas_size)
        self.intrinsics = None
        self.calls = []

    @classmethod
    def variants(cls):
        return (InferenceVariant(slug="tiny", label="tiny", inference_kwargs={"canvas_size": (4, 6)},
                                 configurations={"input_size": (4, 6)}),)

    @property
    def input_size(self):
        return self._size

    def warmup(self):
        self.calls.append("warmup")

    def set_intrinsics(self, fx, fy, cx, cy):
        self.intrinsics = (fx, fy, cx, cy)

    def submit(self, canvas_l, canvas_r):
        self.kept = canvas_l
        future = EventFuture()
        future.set_result(canvas_l[:, :, 0].astype(np.float32) * self.gain)
        return future

    def postprocess(self, raw_output, canvas_layout):
        y, x = canvas_layout.pad_y, canvas_layout.pad_x
        return np.ascontiguousarray(raw_output[y:y + canvas_layout.valid_h, x:x + canvas_layout.valid_w])

    def shutdown(self, abandon=False):
        self.calls.append(("shutdown", abandon))


def test_package_registers_every_classical_backend():
    assert {"rectify-only": RectifyOnlyInference, "sgbm": SgbmInference, "stereo-bm": StereoBMInference}.items() <= _REGISTRY.items()
    assert (RectifyOnlyInference.SLUG, SgbmInference.SLUG, StereoBMInference.SLUG) == ("rectify-only", "sgbm", "stereo-bm")
    assert inference.RectifyOnlyInference is RectifyOnlyInference
    assert inference.DepthInferenceBase is DepthInferenceBase


@pytest.mark.parametrize("slug, variant, cls, size", [
    ("rectify-only", "360x640", RectifyOnlyInference, (360, 640)),
    ("sgbm", "256x512", SgbmInference, (256, 512)),
    ("stereo-bm", "480x720", StereoBMInference, (480, 720)),
])
def test_factory_builds_a_fresh_backend_per_call(slug, variant, cls, size):
    first, second = build_inference(slug, variant), build_inference(slug, variant)
    assert type(first) is cls and first is not second
    assert first.input_size == size


def test_unknown_slugs_name_what_is_registered():
    with pytest.raises(KeyError) as info:
        build_inference("no-such-backend", "256x512")
    assert "'no-such-backend'" in str(info.value)
    assert "'rectify-only', 'sgbm', 'stereo-bm'" in str(info.value)
    with pytest.raises(KeyError) as info:
        build_inference("sgbm", "1x1")
    assert "'1x1'" in str(info.value) and "'256x512', '360x640', '480x720'" in str(info.value)


def test_a_pair_that_is_not_two_items_says_what_it_takes():
    from zavo_camera_sdk.inference.registry import _build_inference_pair

    assert type(_build_inference_pair(("sgbm", "360x640"))) is SgbmInference
    with pytest.raises(ValueError) as info:
        _build_inference_pair(("sgbm",))
    assert str(info.value) == ("inference takes a (backend slug, variant slug) pair such as ('sgbm', '360x640'); "
                               "got ('sgbm',), which names no variant — the variants of 'sgbm': '256x512', "
                               "'360x640', '480x720'")
    for pair in [(), ("sgbm", "360x640", "extra"), ([],), ("nope",)]:
        with pytest.raises(ValueError, match=r"registered backends: .*'rectify-only', 'sgbm', 'stereo-bm'"):
            _build_inference_pair(pair)

    class InterruptedHash:
        def __hash__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):  # only an unhashable item names no backend
        _build_inference_pair((InterruptedHash(),))


def test_python_backend_registers_and_builds(registry):
    cls = register_inference("scaled-echo")(ScaledEcho)
    assert cls is ScaledEcho and ScaledEcho.SLUG == "scaled-echo"
    assert register_inference("scaled-echo")(ScaledEcho) is ScaledEcho  # the same class again is fine
    backend = build_inference("scaled-echo", "tiny")
    assert isinstance(backend, ScaledEcho)
    assert backend.input_size == (4, 6) and backend.label == "Scaled echo"
    assert backend.controls_to_dict() == {"gain": 2}
    assert backend.control_set("gain", 99) == 10 and backend.gain == 10


def test_a_taken_slug_is_refused_for_another_class(registry):
    class Impostor(DepthInferenceBase):
        pass

    with pytest.raises(ValueError, match="'sgbm' is already registered to SgbmInference"):
        register_inference("sgbm")(Impostor)
    assert _REGISTRY["sgbm"] is SgbmInference
    with pytest.raises(TypeError, match="DepthInferenceBase subclasses"):
        register_inference("not-a-backend")(dict)
    with pytest.raises(TypeError):
        register_inference(42)


def test_python_backend_driven_through_the_core_on_a_kit_thread(registry):
    backend = ScaledEcho((4, 6))
    canvas = np.arange(4 * 6 * 3, dtype=np.uint8).reshape(4, 6, 3)
    layout = CanvasLayout(scale=1.0, valid_w=4, valid_h=2, pad_x=1, pad_y=1, eye_w=6, eye_h=4)
    label, size, out = drive_from_kit_thread(backend, canvas, None, layout)
    assert (label, size) == ("Scaled echo", (4, 6))
    np.testing.assert_array_equal(out, canvas[1:3, 1:5, 0].astype(np.float32) * 2)
    assert backend.intrinsics == (500.0, 500.0, 320.0, 180.0)
    assert backend.calls == ["warmup", ("shutdown", True)]
    # The core refills its canvases every frame: a Python backend gets arrays of its own.
    assert not np.shares_memory(backend.kept, canvas)
    np.testing.assert_array_equal(backend.kept, canvas)


@pytest.mark.parametrize("size, error, message", [
    ((float("nan"), 64), ValueError, "input_size must be (H, W) of positive ints; got (nan, 64)"),
    ((4.0, 6), ValueError, "input_size must be (H, W) of positive ints; got (4.0, 6)"),
    ((0, 6), ValueError, "input_size must be (H, W) of positive ints; got (0, 6)"),
    ((4, 6, 3), ValueError, "input_size must be (H, W) of positive ints; got (4, 6, 3)"),
    (None, ValueError, "input_size must be (H, W) of positive ints; got None"),
    ((4, 2**64), ValueError, "input_size must be (H, W) of positive ints; got (4, 18446744073709551616)"),
])
def test_a_python_backends_input_size_is_checked_by_the_core(size, error, message):
    backend = ScaledEcho((4, 6))
    backend._size = size
    with pytest.raises(error) as info:
        drive_from_kit_thread(backend, np.zeros((4, 6, 3), np.uint8), None,
                              CanvasLayout(scale=1.0, valid_w=6, valid_h=4, pad_x=0, pad_y=0, eye_w=6, eye_h=4))
    assert str(info.value).startswith(message)


def test_classical_backend_driven_through_the_core_on_a_kit_thread():
    from stereo_pairs import shifted_pair

    backend = build_inference("stereo-bm", "256x512")
    layout = CanvasLayout(scale=1.0, valid_w=512, valid_h=256, pad_x=0, pad_y=0, eye_w=512, eye_h=256)
    label, size, out = drive_from_kit_thread(backend, *shifted_pair(256, 512, 9), layout)
    assert (label, size) == ("StereoBM (256x512)", (256, 512))
    assert np.median(out[:, 120:]) == pytest.approx(9.0, abs=0.25)


def test_base_defaults_work_when_the_base_constructor_never_ran():
    class Bare(DepthInferenceBase):
        def __init__(self, canvas_size):  # deliberately skips DepthInferenceBase.__init__
            self._canvas_h, self._canvas_w = canvas_size

    bare = Bare((2, 3))
    assert bare.warmup() is None and bare.abort() is None and bare.shutdown(abandon=True) is None
    assert bare.set_intrinsics(fx=1.0, fy=1.0, cx=0.5, cy=0.5) is None
    assert list(bare.controls()) == [] and bare.controls_to_dict() == {}
    assert bare.label == "Bare" and Bare.variants() == ()
    assert (bare._canvas_h, bare._canvas_w) == (2, 3)
    with pytest.raises(NotImplementedError):
        bare.input_size


_BROKEN_RUNTIME = """
import sys, logging
logging.basicConfig(level=logging.WARNING)

class BrokenRuntime:
    def find_spec(self, name, path=None, target=None):
        if name == "zavo_camera_sdk.inference.inferences.lightstereo":
            raise ImportError("No module named 'onnxruntime'", name="onnxruntime")
        return None

sys.meta_path.insert(0, BrokenRuntime())
from zavo_camera_sdk.inference import build_inference
from zavo_camera_sdk.inference.registry import _REGISTRY
print(sorted(_REGISTRY))
print(build_inference("sgbm", "256x512").label)
"""


def test_a_backend_whose_runtime_is_missing_does_not_stop_the_others():
    result = subprocess.run([sys.executable, "-c", _BROKEN_RUNTIME], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert "'rectify-only', 'sgbm', 'stereo-bm'" in result.stdout and "SGBM (256x512)" in result.stdout
    assert "lightstereo" in result.stderr and "non-fatal" in result.stderr and "onnxruntime" in result.stderr


def test_records():
    variant = InferenceVariant(slug="a", label="A")
    assert variant.inference_kwargs == {} and variant.files_to_download == () and variant.configurations == {}
    assert InferenceVariant(slug="b", label="B").inference_kwargs is not variant.inference_kwargs
    with pytest.raises(TypeError):
        InferenceVariant("a", "A")  # keyword only
    model = ModelFile(slug="m", filename="model.onnx")
    assert model.archive_member is None
    assert ModelFile(slug="m", filename="model.onnx", archive_member="m.onnx").archive_member == "m.onnx"
