"""All-or-nothing state changes, and lens models written in Python."""
import numpy as np
import pytest

from fixtures.calibration_dicts import fisheye_calibration_dict, pinhole_calibration_dict
from zavo_camera_sdk._controls import FloatControl
from zavo_camera_sdk.calibration import (
    Calibration,
    OpenCVBasicCalibration,
    OpenCVFisheyeCalibration,
    base,
    register_calibration,
)


def state_of(cal):
    layout = cal.canvas_layout
    return (cal.to_dict(), cal._baseline_m, cal._focal_px, [None if m is None else m.copy() for m in cal._maps],
            None if layout is None else repr(layout))


def assert_same_state(a, b):
    assert a[0] == b[0] and a[1] == b[1] and a[2] == b[2] and a[4] == b[4]
    for x, y in zip(a[3], b[3]):
        assert (x is None and y is None) or np.array_equal(x, y)


@pytest.mark.parametrize("make", [pinhole_calibration_dict, fisheye_calibration_dict])
@pytest.mark.parametrize("patch,error", [
    ({"extrinsics": {"translation": [0.0, 0.0, 0.0]}}, ValueError),            # zero baseline
    ({"extrinsics": {"translation": [float("nan"), 0.0, 0.0]}}, ValueError),  # non-finite values
    ({"cameras": [{"intrinsics": {"f": float("inf")}}, {}]}, ValueError),
])
def test_failed_rebuild_leaves_the_previous_state_whole(make, patch, error):
    cal = Calibration.from_dict(make())
    cal.compute_canvas_remap(320, 160)
    before = state_of(cal)
    eye = np.full((360, 640, 3), 200, np.uint8)
    frame_before = cal.canvas_remap(eye, eye)[0].copy()
    with pytest.raises(error):
        cal.apply_update(patch)
    assert_same_state(state_of(cal), before)
    assert np.array_equal(cal.canvas_remap(eye, eye)[0], frame_before)


@register_calibration
class PythonPinhole(Calibration):
    """A lens model written in Python: pinhole without distortion, tilted by `tilt_rad`."""

    POLYMORPHIC_NAME = "TEST_PYTHON_PINHOLE"
    tilt_rad = FloatControl("number", default=0.0, label="Tilt", min=-1.0, max=1.0, step=0.01, unit="rad")

    def __init__(self, *, tilt_rad=None, canvas_fit_mode=None):
        super().__init__(canvas_fit_mode=canvas_fit_mode)
        if tilt_rad is not None:
            self._store_control_raw("tilt_rad", float(tilt_rad))
        self.rectifications = 0

    def _extract_distortion(self, cam):
        return np.array([cam["model"]["ptr_wrapper"]["data"]["parameters"]["k1"]["val"]], dtype=np.float64)

    def _distortion_params_dict(self, D):
        return {"k1": {"val": float(np.ravel(D)[0]), "state": 0}}

    def _compute_rectification(self):
        assert self.image_size is not None
        if self.tilt_rad > 0.9:
            self._baseline_m = -1.0  # half-written state that the failure must not leave behind
            self.last_error = RuntimeError("tilt too large — calibration invalid")
            raise self.last_error
        self.rectifications += 1
        c, s = np.cos(self.tilt_rad), np.sin(self.tilt_rad)
        R1 = np.array([[1, 0, 0], [0, c, -s], [0, s, c]])
        P = np.zeros((3, 4))
        P[:, :3] = self._K_left
        D = np.zeros(5)
        D[0] = self._D_left[0]
        m1, m2 = self._init_undistort_rectify_map(self._K_left, D, R1, P, self.image_size)
        self._maps = (m1, m2, None, None)
        self._R1, self._P_left = R1, P
        self._baseline_m = 0.0
        self._focal_px = float(P[0, 0])
        self._invalidate_canvas_state()


def python_dict(**controls):
    d = pinhole_calibration_dict()
    d["polymorphic_name"] = "TEST_PYTHON_PINHOLE"
    d["cameras"] = d["cameras"][:1]
    d["cameras"][0]["model"]["ptr_wrapper"]["data"]["parameters"] = {"k1": {"val": 0.0, "state": 0}}
    del d["extrinsics"], d["rectify_alpha"]
    d.update(controls)
    return d


def test_python_lens_model_registers_and_works_like_the_built_in_ones():
    assert PythonPinhole.SDK_PARAMS == ("canvas_fit_mode", "tilt_rad")
    cal = Calibration.from_dict(python_dict(tilt_rad=0.1))
    assert type(cal) is PythonPinhole and cal.tilt_rad == 0.1 and cal.rectifications == 1
    assert Calibration.from_dict(cal.to_dict()).to_dict() == cal.to_dict() == python_dict(tilt_rad=0.1)
    cal.compute_canvas_remap(320, 180)
    eye = np.zeros((360, 640, 3), np.uint8)
    eye[170:190, 300:340] = 255
    canvas_l, canvas_r = cal.canvas_remap(eye, None)
    assert canvas_r is None and canvas_l.shape == (180, 320, 3) and canvas_l.max() == 255
    assert cal.control_set("tilt_rad", -5) == -1.0  # clamped to the descriptor's range
    assert cal.canvas_layout is None and cal.rectifications == 2
    cal.compute_canvas_remap(320, 180)
    depth = cal.disparity_to_depth(np.ones((180, 320)))
    assert depth.dtype == np.float32 and not depth.any()  # one eye: no baseline, no depth


@pytest.mark.parametrize("make,kind", [
    (python_dict, PythonPinhole),
    (pinhole_calibration_dict, OpenCVBasicCalibration),
    (fisheye_calibration_dict, OpenCVFisheyeCalibration),
])
def test_core_registry_builds_every_registered_kind(make, kind):
    cal = base._from_dict_native(make())
    assert type(cal) is kind and cal.to_dict() == Calibration.from_dict(make()).to_dict()


def test_failed_control_write_restores_value_and_state_and_reraises():
    cal = Calibration.from_dict(python_dict(tilt_rad=0.1))
    cal.compute_canvas_remap(320, 180)
    before = state_of(cal)
    with pytest.raises(RuntimeError, match="tilt too large") as info:
        cal.control_set("tilt_rad", 0.95)
    assert info.value is cal.last_error
    assert cal.tilt_rad == 0.1
    assert_same_state(state_of(cal), before)
    assert cal.canvas_layout is not None


def test_canvas_remap_reuses_its_buffers_and_checks_its_input():
    cal = Calibration.from_dict(pinhole_calibration_dict())
    cal.compute_canvas_remap(512, 256)
    eye = np.zeros((360, 640, 3), np.uint8)
    first = cal.canvas_remap(eye, eye)
    second = cal.canvas_remap(eye, eye)
    for a, b in zip(first, second):
        assert a.__array_interface__["data"][0] == b.__array_interface__["data"][0]
    cal.compute_canvas_remap(512, 256)
    assert cal.canvas_remap(eye, eye)[0].__array_interface__["data"][0] == first[0].__array_interface__["data"][0]
    frame = np.random.default_rng(3).integers(0, 256, (360, 1280, 3), dtype=np.uint8)
    from_halves = [c.copy() for c in cal.canvas_remap(frame[:, :640], frame[:, 640:])]
    from_copies = cal.canvas_remap(np.ascontiguousarray(frame[:, :640]), np.ascontiguousarray(frame[:, 640:]))
    assert all(np.array_equal(a, b) for a, b in zip(from_halves, from_copies))
    for bad in (np.zeros((720, 1280, 3), np.uint8), np.zeros((360, 640), np.uint8), np.zeros((360, 640, 3), np.float32)):
        with pytest.raises(ValueError):
            cal.canvas_remap(bad, None)
