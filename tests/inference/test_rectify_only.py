"""The rectify-only backend: canvas-size checks and its refusals."""
import numpy as np
import pytest

from zavo_camera_sdk.calibration import CanvasLayout
from zavo_camera_sdk.inference import RectifyOnlyInference, build_inference

SUBMIT_MESSAGE = (
    "RectifyOnlyInference.submit() called — pipeline should have taken the bypass branch. This usually means "
    "the worker's rectify-only check is wired wrong; file a bug."
)
POSTPROCESS_MESSAGE = "RectifyOnlyInference.postprocess() called — same bug."


@pytest.mark.parametrize("size, expected", [((360, 640), (360, 640)), ([480, 720], (480, 720)), ((True, 5), (1, 5))])
def test_canvas_size(size, expected):
    backend = RectifyOnlyInference(size)
    assert backend.input_size == expected and type(backend.input_size) is tuple
    assert backend.label == f"rectify-only ({expected[0]}x{expected[1]})"
    assert RectifyOnlyInference(canvas_size=size).input_size == expected


@pytest.mark.parametrize("size", [
    (360, 0), (0, 640), (-1, 640), (360,), (360, 640, 3), (360.0, 640), ("360", "640"), (np.int64(360), 640),
    [360], (False, 640), (2**40, 640),
])
def test_bad_canvas_sizes_are_refused_with_their_repr(size):
    with pytest.raises(ValueError) as info:
        RectifyOnlyInference(size)
    assert str(info.value) == "canvas_size must be (H, W) of positive ints; got " + repr(size)


def test_a_bare_int_has_no_length():
    with pytest.raises(TypeError):
        RectifyOnlyInference(360)


def test_every_run_is_refused():
    backend = RectifyOnlyInference((256, 512))
    canvas = np.zeros((256, 512, 3), np.uint8)
    layout = CanvasLayout(scale=1.0, valid_w=512, valid_h=256, pad_x=0, pad_y=0, eye_w=512, eye_h=256)
    for args in [(), (canvas, canvas), (canvas, None)]:
        with pytest.raises(RuntimeError) as info:
            backend.submit(*args)
        assert str(info.value) == SUBMIT_MESSAGE
    for args in [(None, None), (np.zeros((2, 2)), layout)]:
        with pytest.raises(RuntimeError) as info:
            backend.postprocess(*args)
        assert str(info.value) == POSTPROCESS_MESSAGE
    with pytest.raises(TypeError):
        backend.postprocess()


def test_factory_instance_and_inherited_defaults():
    backend = build_inference("rectify-only", "256x512")
    assert type(backend) is RectifyOnlyInference
    assert (backend.SLUG, backend.LABEL, backend.NEURAL, backend.input_size) == (
        "rectify-only", "Rectify only (no inference)", False, (256, 512))
    assert backend.warmup() is None
    assert backend.set_intrinsics(fx=1.0, fy=2.0, cx=3.0, cy=4.0) is None
    assert backend.abort() is None and backend.shutdown(abandon=True) is None
    assert list(backend.controls()) == [] and backend.controls_to_dict() == {}
