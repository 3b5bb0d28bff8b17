"""Calibration dicts whose numbers are finite but absurd are refused by name, as are sizes the
calibration cannot be adapted or fitted to; plausible dicts keep loading."""
import copy

import numpy as np
import pytest

from fixtures.calibration_dicts import fisheye_calibration_dict, pinhole_calibration_dict
from zavo_camera_sdk.calibration import Calibration, OpenCVBasicCalibration


def changed(make, value, *keys):
    d = make()
    node = d
    for key in keys[:-1]:
        node = node[key]
    node[keys[-1]] = value
    return d


P, F = pinhole_calibration_dict, fisheye_calibration_dict
LEFT = ("cameras", 0, "intrinsics")
K1 = ("cameras", 0, "model", "ptr_wrapper", "data", "parameters", "k1", "val")

ABSURD = [
    ("focal length 1e6 on a 640-pixel eye", changed(P, 1e6, *LEFT, "f"), "focal length f"),
    ("focal length 2**64", changed(P, float(2**64), *LEFT, "f"), "focal length f"),
    ("focal length 1e-6", changed(P, 1e-6, *LEFT, "f"), "focal length f"),
    ("aspect ratio 1e30", changed(P, 1e30, *LEFT, "ar"), "f * ar"),
    ("cx 1e9", changed(P, 1e9, *LEFT, "cx"), "['cx']"),
    ("cx -1e9", changed(P, -1e9, *LEFT, "cx"), "['cx']"),
    ("cy 1e9", changed(P, 1e9, *LEFT, "cy"), "['cy']"),
    ("k1 1e30", changed(P, 1e30, *K1), "distortion coefficients"),
    ("image size 1x1", changed(P, [1, 1], "image_size"), "at least 8 pixels"),
    ("translation 1e300", changed(P, [1e300, 0.0, 0.0], "extrinsics", "translation"), "metres"),
    ("zero translation", changed(P, [0.0, 0.0, 0.0], "extrinsics", "translation"), "zero baseline"),
    ("fisheye focal length 1e300", changed(F, 1e300, *LEFT, "f"), "focal length f"),
    ("fisheye translation 1e300", changed(F, [0.0, 1e300, 0.0], "extrinsics", "translation"), "metres"),
    ("fisheye zero translation", changed(F, [0.0, 0.0, 0.0], "extrinsics", "translation"), "zero baseline"),
]


@pytest.mark.parametrize("why,d,text", ABSURD, ids=[a[0] for a in ABSURD])
def test_absurd_dicts_raise_value_error_naming_the_value(why, d, text):
    with pytest.raises(ValueError) as info:
        Calibration.from_dict(d)
    assert text in str(info.value)


@pytest.mark.parametrize("why,d,text", ABSURD[:4], ids=[a[0] for a in ABSURD[:4]])
def test_absurd_patch_leaves_the_calibration_whole(why, d, text):
    cal = Calibration.from_dict(P())
    with pytest.raises(ValueError, match="focal length"):
        cal.apply_update({"cameras": copy.deepcopy(d["cameras"])})
    assert cal.to_dict() == P()


@pytest.mark.parametrize("value,key,make", [
    (-1.0, "rectify_alpha", P),       # OpenCV's default scaling
    (1.0, "rectify_alpha", P),
    (0.0001, "horizontal_fov_rad", F),
    (9.0, "rectify_alpha", P),         # past the range: kept, as the constructor keeps it
    (7.0, "vertical_fov_rad", F),
])
def test_control_values_at_and_past_the_edges_of_their_range_load(value, key, make):
    assert Calibration.from_dict(changed(make, value, key)).control_get(key) == value


def test_plausible_extremes_still_load():
    # A long lens on a large eye, a principal point off the image, a 2 m rig.
    d = changed(P, [4096, 3072], "image_size")
    for camera in d["cameras"]:
        camera["intrinsics"].update(f=20000.0, cx=-1000.0)
    d["extrinsics"]["translation"] = [2.0, 0.0, 0.0]
    assert Calibration.from_dict(d).image_size == (4096, 3072)


@pytest.mark.parametrize("call,error,text", [
    (lambda c: c.adapt_to_resolution(100000, 100), ValueError, "adapt_to_resolution(eye_w, eye_h) must be an eye size"),
    (lambda c: c.adapt_to_resolution(2**40, 100), OverflowError, "eye_w out of range"),
    (lambda c: c.adapt_to_resolution(None, 100), TypeError, "eye_w must be an integer; got 'NoneType'"),
    (lambda c: c.adapt_to_resolution(640, True), TypeError, "eye_h must be an integer, not bool"),
    (lambda c: c.compute_canvas_remap(100000, 100), ValueError, "compute_canvas_remap(canvas_w, canvas_h) takes a canvas"),
    (lambda c: c.compute_canvas_remap(0, 100), ValueError, "got 0x100"),
    (lambda c: c.compute_canvas_remap(320, "240"), TypeError, "canvas_h must be an integer, not str"),
])
@pytest.mark.parametrize("make", [P, F])
def test_sizes_are_refused_by_name(make, call, error, text):
    cal = Calibration.from_dict(make())
    before = cal.to_dict()
    with pytest.raises(error) as info:
        call(cal)
    assert text in str(info.value)
    assert cal.to_dict() == before


def test_calibration_without_geometry_says_so():
    with pytest.raises(AssertionError, match="no geometry loaded|holds no geometry"):
        OpenCVBasicCalibration().adapt_to_resolution(640, 360)


def test_missing_key_names_the_key_and_where():
    d = P()
    del d["cameras"]
    with pytest.raises(KeyError) as info:
        Calibration.from_dict(d)
    assert "has no key 'cameras'" in str(info.value)


@pytest.mark.parametrize("dtype", ["float16", "float32", "uint16"])
def test_eyes_of_another_dtype_are_told_what_an_eye_takes(dtype):
    cal = Calibration.from_dict(P())
    cal.compute_canvas_remap(320, 180)
    eye = np.zeros((360, 640, 3), dtype=dtype)
    with pytest.raises(ValueError, match=r"8-bit BGR .*uint8\); got " + dtype):
        cal.canvas_remap(eye, eye)
