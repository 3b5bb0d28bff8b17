"""Every way a calibration changes goes through one check: what a constructor, a setter or a patch
accepts, the dict form carries and Calibration.from_dict reads back equal; what would leave no usable
geometry is refused at the call and changes nothing."""
import json
import math

import numpy as np
import pytest

from fixtures.calibration_dicts import fisheye_calibration_dict, pinhole_calibration_dict
from zavo_camera_sdk.calibration import Calibration, OpenCVBasicCalibration, OpenCVFisheyeCalibration

P, F = pinhole_calibration_dict, fisheye_calibration_dict


def same(a, b):
    return json.dumps(a, allow_nan=True) == json.dumps(b, allow_nan=True)


def control_set(name, value):
    return lambda c: c.control_set(name, value)


def attribute(name, value):
    return lambda c: setattr(c, name, value)


def patch(d):
    return lambda c: c.apply_update(d)


# (why, lens model, change, control, the value it then holds)
ACCEPTED = [
    ("alpha set in range", P, control_set("rectify_alpha", 0.25), "rectify_alpha", 0.25),
    ("alpha set to the rectifier's own scaling", P, control_set("rectify_alpha", "-1"), "rectify_alpha", -1.0),
    ("alpha set past its range is clamped", P, attribute("rectify_alpha", 7), "rectify_alpha", 1.0),
    ("alpha patched past its range is kept", P, patch({"rectify_alpha": 1.5}), "rectify_alpha", 1.5),
    ("alpha patched far past its range is kept", P, patch({"rectify_alpha": 9.0}), "rectify_alpha", 9.0),
    ("fit mode set", P, control_set("canvas_fit_mode", "crop"), "canvas_fit_mode", "crop"),
    ("field of view set past its range is clamped", F, control_set("horizontal_fov_rad", 10), "horizontal_fov_rad",
     2 * math.pi),
    ("field of view patched past its range is kept", F, patch({"horizontal_fov_rad": 10}), "horizontal_fov_rad",
     10.0),
    ("field of view set to 0 is clamped", F, control_set("vertical_fov_rad", 0), "vertical_fov_rad", 0.0001),
    ("resolution adapted", F, lambda c: c.adapt_to_resolution(1280, 720), None, None),
    ("intrinsics patched", P, patch({"cameras": [{"intrinsics": {"f": 900.0}}]}), None, None),
]


@pytest.mark.parametrize("why,make,change,name,value", ACCEPTED, ids=[a[0] for a in ACCEPTED])
def test_an_accepted_change_reads_back_equal_through_the_dict_form(why, make, change, name, value):
    cal = Calibration.from_dict(make())
    change(cal)
    if name is not None:
        assert cal.control_get(name) == value and cal.to_dict()[name] == value
    copy = Calibration.from_dict(cal.to_dict())
    assert same(copy.to_dict(), cal.to_dict())
    assert np.array_equal(copy._maps[0], cal._maps[0]) and copy._focal_px == cal._focal_px  # rectified alike


@pytest.mark.parametrize("make,kwargs", [
    (OpenCVBasicCalibration, {"rectify_alpha": 1.5}),
    (OpenCVBasicCalibration, {"rectify_alpha": -1}),
    (OpenCVFisheyeCalibration, {"horizontal_fov_rad": 10, "vertical_fov_rad": "7"}),
])
def test_a_constructor_value_past_the_range_is_used_and_loads_again(make, kwargs):
    """The constructor stores the value as given; a dict carrying it builds the same calibration."""
    d = (P if make is OpenCVBasicCalibration else F)()
    d.update({k: float(v) for k, v in kwargs.items()})
    cal = Calibration.from_dict(d)
    assert all(cal.control_get(k) == float(v) == make(**kwargs).control_get(k) for k, v in kwargs.items())
    if make is OpenCVFisheyeCalibration:  # the stored span is the one the rectification covers
        assert cal._focal_px == pytest.approx(640 / 10)
    assert same(Calibration.from_dict(cal.to_dict()).to_dict(), cal.to_dict())


NAN, INF = math.nan, math.inf
# (why, lens model, change, error, text in the message)
REFUSED = [
    ("alpha NaN set", P, control_set("rectify_alpha", NAN), ValueError, "finite"),
    ("alpha infinite through the descriptor", P, attribute("rectify_alpha", INF), ValueError, "finite"),
    ("alpha NaN patched", P, patch({"rectify_alpha": NAN}), ValueError, "finite"),
    ("alpha bool patched", P, patch({"rectify_alpha": True}), ValueError, "not a bool"),
    ("unknown fit mode patched", P, patch({"canvas_fit_mode": "stretch"}), ValueError, "canvas_fit_mode"),
    ("field of view 0 patched", F, patch({"horizontal_fov_rad": 0}), ValueError, "positive, finite angle"),
    ("field of view NaN set", F, control_set("vertical_fov_rad", NAN), ValueError, "finite"),
    ("misspelt control patched", P, patch({"rectify_alfa": 0.5}), KeyError,
     "unknown key 'rectify_alfa'; known keys: ['polymorphic_name', 'image_size', 'cameras', 'extrinsics', "
     "'rectify_alpha', 'canvas_fit_mode']"),
    ("misspelt intrinsic patched", P, patch({"cameras": [{"intrinsics": {"fx": 1.0}}]}), KeyError,
     "unknown key 'fx' in ['cameras'][0]['intrinsics']; known keys: ['f', 'ar', 'cx', 'cy']"),
    ("misspelt coefficient patched", F, patch({"cameras": [{}, {"model": {"ptr_wrapper": {"data": {
        "parameters": {"k5": {"val": 0.1}}}}}}]}), KeyError, "known keys: ['k1', 'k2', 'k3', 'k4']"),
    ("image size 1x1 patched", P, patch({"image_size": [1, 1]}), ValueError, "at least 8 pixels"),
    ("zero baseline patched", F, patch({"extrinsics": {"translation": [0, 0, 0]}}), ValueError, "zero baseline"),
    ("negative focal length patched", P, patch({"cameras": [{"intrinsics": {"f": -470.0}}]}), ValueError,
     "must be positive"),
    ("principal point out of reach patched", P, patch({"cameras": [{"intrinsics": {"cx": 1e9}}]}), ValueError,
     "['cx'] must lie between"),
    ("image size 1x1", P, attribute("image_size", (1, 1)), ValueError, "at least 8 pixels a side, got 1x1"),
    ("image size 0x0", P, attribute("image_size", (0, 0)), ValueError, "got 0x0"),
    ("image size -5x5", F, attribute("image_size", (-5, 5)), ValueError, "got -5x5"),
    ("image size 10**6 a side", P, attribute("image_size", (10**6, 10**6)), ValueError, "at most 64 megapixels"),
    ("image size None", P, attribute("image_size", None), TypeError, "(width, height) pair of ints, got None"),
    ("image size of one number", P, attribute("image_size", (640,)), TypeError, "got tuple"),
    ("image size of a bool", P, attribute("image_size", (True, 360)), TypeError, "image_size: width"),
    ("image size the principal point is far outside", P, attribute("image_size", (100, 60)), ValueError,
     "['cx'] must lie between"),
]


@pytest.mark.parametrize("why,make,change,error,text", REFUSED, ids=[r[0] for r in REFUSED])
def test_a_refused_change_says_why_and_changes_nothing(why, make, change, error, text):
    cal = Calibration.from_dict(make())
    cal.compute_canvas_remap(320, 180)
    before = cal.to_dict()
    with pytest.raises(error) as info:
        change(cal)
    assert text in str(info.value)
    assert cal.to_dict() == before and cal.canvas_layout is not None


@pytest.mark.parametrize("make,kwargs", [
    (OpenCVBasicCalibration, {"rectify_alpha": NAN}),
    (OpenCVFisheyeCalibration, {"horizontal_fov_rad": INF}),
])
def test_constructors_refuse_values_that_are_not_finite(make, kwargs):
    with pytest.raises(ValueError, match="finite"):
        make(**kwargs)


def test_a_lens_model_filling_its_state_may_set_a_size_before_its_intrinsics():
    cal = OpenCVBasicCalibration()
    cal.image_size = (64, 48)
    assert cal.image_size == (64, 48)
    with pytest.raises(ValueError, match="at least 8 pixels"):
        cal.image_size = (4, 4)
