"""The calibration dict: exact round trips, merges, and clear errors for unusable dicts."""
import copy
import json
import math

import numpy as np
import pytest

from fixtures.calibration_dicts import fisheye_calibration_dict, pinhole_calibration_dict
from zavo_camera_sdk.calibration import Calibration, OpenCVBasicCalibration, OpenCVFisheyeCalibration

FIXTURES = [pinhole_calibration_dict, fisheye_calibration_dict]


def same_floats(a, b):
    return json.dumps(a, allow_nan=True) == json.dumps(b, allow_nan=True)


@pytest.mark.parametrize("make", FIXTURES)
def test_round_trip_is_bit_exact_and_independent(make):
    original = Calibration.from_dict(make())
    assert same_floats(original.to_dict(), make())
    original.adapt_to_resolution(1280, 720)  # scaled intrinsics are no longer round numbers
    copy_ = Calibration.from_dict(original.to_dict())
    assert type(copy_) is type(original)
    assert same_floats(copy_.to_dict(), original.to_dict())
    assert np.array_equal(copy_._K_left, original._K_left) and np.array_equal(copy_._R, original._R)
    name = copy_.SDK_PARAMS[0]
    before = original.control_get(name)
    copy_.control_set(name, 0.5)
    assert original.control_get(name) == before


@pytest.mark.parametrize("make", FIXTURES)
def test_adapting_twice_to_one_size_equals_once(make):
    cal = Calibration.from_dict(make())
    cal.adapt_to_resolution(1280, 720)
    once = (cal.image_size, cal._K_left.copy(), cal._maps[0].copy())
    cal.adapt_to_resolution(1280, 720)
    assert cal.image_size == once[0] == (1280, 720)
    assert np.array_equal(cal._K_left, once[1]) and np.array_equal(cal._maps[0], once[2])
    assert cal._K_left[0, 0] == pytest.approx(2 * make()["cameras"][0]["intrinsics"]["f"])


def without(d, *path):
    d = copy.deepcopy(d)
    node = d
    for key in path[:-1]:
        node = node[key]
    del node[path[-1]]
    return d


def with_value(d, value, *path):
    d = copy.deepcopy(d)
    node = d
    for key in path[:-1]:
        node = node[key]
    node[path[-1]] = value
    return d


P = pinhole_calibration_dict()
F = fisheye_calibration_dict()
BAD_DICTS = [
    ("not a dict", [P], TypeError),
    ("unknown kind", with_value(P, "LENSMODEL_NOPE", "polymorphic_name"), ValueError),
    ("kind not a str", with_value(P, 8, "polymorphic_name"), TypeError),
    ("no kind", without(P, "polymorphic_name"), KeyError),
    ("no image size", without(P, "image_size"), KeyError),
    ("no cameras", without(P, "cameras"), KeyError),
    ("no extrinsics for two eyes", without(P, "extrinsics"), KeyError),
    ("no intrinsics", without(P, "cameras", 0, "intrinsics"), KeyError),
    ("no cx", without(P, "cameras", 1, "intrinsics", "cx"), KeyError),
    ("no lens block", without(P, "cameras", 0, "model"), KeyError),
    ("missing coefficient", without(P, "cameras", 0, "model", "ptr_wrapper", "data", "parameters", "k6"), KeyError),
    ("coefficient without val", without(P, "cameras", 0, "model", "ptr_wrapper", "data", "parameters", "k1", "val"),
     KeyError),
    ("camera not a dict", with_value(P, "left", "cameras", 0), TypeError),
    ("cameras not a list", with_value(P, {"left": 1}, "cameras"), TypeError),
    ("f a string", with_value(P, "470", "cameras", 0, "intrinsics", "f"), TypeError),
    ("image size of floats", with_value(P, [640.0, 360.0], "image_size"), TypeError),
    ("NaN focal length", with_value(P, float("nan"), "cameras", 0, "intrinsics", "f"), ValueError),
    ("infinite cx", with_value(P, float("inf"), "cameras", 1, "intrinsics", "cx"), ValueError),
    ("NaN coefficient", with_value(P, float("nan"), "cameras", 0, "model", "ptr_wrapper", "data", "parameters", "k2",
                                   "val"), ValueError),
    ("NaN translation", with_value(P, [0.06, float("nan"), 0.0], "extrinsics", "translation"), ValueError),
    ("zero focal length", with_value(P, 0.0, "cameras", 0, "intrinsics", "f"), ValueError),
    ("zero image width", with_value(P, [0, 360], "image_size"), ValueError),
    ("one number as image size", with_value(P, [640], "image_size"), ValueError),
    ("no cameras at all", with_value(P, [], "cameras"), ValueError),
    ("three cameras", with_value(P, P["cameras"] * 2 + P["cameras"][:1], "cameras"), ValueError),
    ("rotation of two values", with_value(P, [0.0, 0.0], "extrinsics", "rotation"), ValueError),
    ("unknown fit mode", with_value(P, "stretch", "canvas_fit_mode"), ValueError),
    ("fit mode not a str", with_value(P, 3, "canvas_fit_mode"), TypeError),
    ("alpha not a number", with_value(P, "wide", "rectify_alpha"), ValueError),
    ("extrinsics with one camera entry", with_value(P, P["cameras"][:1], "cameras"), ValueError),
    ("eye of 100000 x 100000", with_value(P, [100000, 100000], "image_size"), ValueError),
    ("eye of 20000 x 8", with_value(P, [20000, 8], "image_size"), ValueError),
    ("fisheye horizontal field of view 0", with_value(F, 0, "horizontal_fov_rad"), ValueError),
    ("fisheye vertical field of view below 0", with_value(F, -1.0, "vertical_fov_rad"), ValueError),
    ("fisheye field of view NaN", with_value(F, float("nan"), "horizontal_fov_rad"), ValueError),
]


@pytest.mark.parametrize("why,d,error", BAD_DICTS, ids=[b[0] for b in BAD_DICTS])
def test_unusable_dicts_raise_value_key_or_type_error(why, d, error):
    with pytest.raises(error) as info:
        Calibration.from_dict(d)
    assert type(info.value) in (ValueError, KeyError, TypeError)


def test_mono_calibration_without_extrinsics_still_loads():
    mono = without(with_value(P, P["cameras"][:1], "cameras"), "extrinsics")
    assert Calibration.from_dict(mono).is_stereo is False


@pytest.mark.parametrize("wrong, name, hint", [
    ([P], "list", ""), (json.dumps(P), "str", ""), (None, "NoneType", ""),
    (Calibration.from_dict(P), "OpenCVBasicCalibration", "; pass its dict form, OpenCVBasicCalibration.to_dict()"),
])
def test_from_dict_of_something_else_says_what_it_takes(wrong, name, hint):
    with pytest.raises(TypeError) as info:
        Calibration.from_dict(wrong)
    assert str(info.value) == (
        f"Calibration.from_dict: d must be a calibration dict (as to_dict() returns), got {name}{hint}")


def test_a_calibration_where_its_dict_belongs_says_to_pass_the_dict():
    cal = Calibration.from_dict(P)
    with pytest.raises(TypeError, match=r"^apply_update: patch must be a dict .*got OpenCVBasicCalibration; pass its "
                                        r"dict form, OpenCVBasicCalibration\.to_dict\(\)$"):
        cal.apply_update(cal)
    with pytest.raises(TypeError, match=r"^patch: Object of type OpenCVBasicCalibration is not JSON serializable: "
                                        r"pass its dict form"):
        cal.apply_update({"extrinsics": cal})
    assert cal.to_dict() == P


def test_unknown_kind_names_the_registered_ones():
    with pytest.raises(ValueError, match="LENSMODEL_OPENCV8"):
        Calibration.from_dict(with_value(P, "LENSMODEL_NOPE", "polymorphic_name"))


def test_coefficient_state_is_ignored_on_read_and_written_as_zero():
    d = with_value(P, 7, "cameras", 0, "model", "ptr_wrapper", "data", "parameters", "k1", "state")
    out = Calibration.from_dict(d).to_dict()
    assert out["cameras"][0]["model"]["ptr_wrapper"]["data"]["parameters"]["k1"] == {"val": -0.052, "state": 0}


def test_snapshot_without_controls_changes_geometry_and_keeps_controls():
    cal = Calibration.from_dict(pinhole_calibration_dict())
    cal.control_set("rectify_alpha", 0.4)
    cal.control_set("canvas_fit_mode", "crop")
    other = pinhole_calibration_dict()
    other["cameras"][0]["intrinsics"]["f"] = 480.0
    other["extrinsics"]["translation"] = [0.065, 0.0, 0.0]
    snapshot = Calibration.from_dict(other).to_dict()
    for name in cal.SDK_PARAMS:
        snapshot.pop(name, None)
    cal.apply_update(snapshot)
    assert cal._K_left[0, 0] == 480.0
    assert cal.to_dict()["extrinsics"]["translation"] == [0.065, 0.0, 0.0]
    assert cal.controls_to_dict() == {"rectify_alpha": 0.4, "canvas_fit_mode": "crop"}


def test_partial_patch_merges_into_the_state():
    cal = Calibration.from_dict(fisheye_calibration_dict())
    cal.apply_update({"cameras": [{"intrinsics": {"f": 210.0}}, {}], "horizontal_fov_rad": 3.0})
    out = cal.to_dict()
    expected = fisheye_calibration_dict()
    expected["cameras"][0]["intrinsics"]["f"] = 210.0
    expected["horizontal_fov_rad"] = 3.0
    assert out == expected
    assert cal.horizontal_fov_rad == 3.0 and cal._focal_px == pytest.approx(640 / 3.0)


@pytest.mark.parametrize("make", FIXTURES)
@pytest.mark.parametrize("cameras", [
    [{"intrinsics": {"f": 200.0}}],  # shorter than the state: the right eye is kept whole
    [{}, {"intrinsics": {"cx": 300.0}}],
])
def test_camera_entries_merge_item_by_item(make, cameras):
    cal = Calibration.from_dict(make())
    cal.apply_update({"cameras": cameras})
    expected = make()
    for i, patch in enumerate(cameras):
        expected["cameras"][i]["intrinsics"].update(patch.get("intrinsics", {}))
    assert cal.to_dict() == expected
    assert cal.is_stereo and cal._K_left[0, 0] == expected["cameras"][0]["intrinsics"]["f"]


@pytest.mark.parametrize("patch,error", [
    ({"polymorphic_name": "LENSMODEL_OPENCV8"}, ValueError),
    ({"cameras": "all"}, TypeError),
    ({"image_size": [640, -1]}, ValueError),
    ([("f", 1.0)], TypeError),
])
def test_bad_patches_raise_and_change_nothing(patch, error):
    cal = Calibration.from_dict(fisheye_calibration_dict())
    with pytest.raises(error):
        cal.apply_update(patch)
    assert cal.to_dict() == fisheye_calibration_dict()


def test_constructors_take_keywords_only():
    with pytest.raises(TypeError):
        OpenCVBasicCalibration(0.5)
    with pytest.raises(TypeError):
        OpenCVFisheyeCalibration(canvas_fit_mode=3)
    with pytest.raises(ValueError, match="canvas_fit_mode"):
        OpenCVBasicCalibration(canvas_fit_mode="stretch")
    cal = OpenCVBasicCalibration(rectify_alpha=1.5)
    assert cal.rectify_alpha == 1.5 and cal.canvas_fit_mode == "letterbox"
    assert OpenCVFisheyeCalibration.SDK_PARAMS == ("horizontal_fov_rad", "vertical_fov_rad", "canvas_fit_mode")
    assert OpenCVBasicCalibration.SDK_PARAMS == ("rectify_alpha", "canvas_fit_mode")


@pytest.mark.parametrize("value,applied", [(-1, -1.0), ("-1", -1.0), ("-1.0", -1.0), (1.5, 1.0), (0.25, 0.25)])
def test_rectify_alpha_writes(value, applied):
    cal = Calibration.from_dict(pinhole_calibration_dict())
    cal.compute_canvas_remap(320, 180)
    assert cal.control_set("rectify_alpha", value) == applied
    assert cal.rectify_alpha == applied
    assert cal.canvas_layout is None and cal.P_left_canvas is None


@pytest.mark.parametrize("value,error", [(object(), TypeError), ([0.5], TypeError), ("wide", ValueError)])
def test_rectify_alpha_lets_the_float_conversion_error_propagate(value, error):
    cal = Calibration.from_dict(pinhole_calibration_dict())
    cal.compute_canvas_remap(320, 180)
    with pytest.raises(error) as info:
        cal.control_set("rectify_alpha", value)
    with pytest.raises(error) as through_descriptor:
        cal.rectify_alpha = value
    try:
        float(value)
    except Exception as host:  # the host's own conversion error, message included
        assert type(info.value) is type(host) and str(info.value) == str(host) == str(through_descriptor.value)
    assert cal.rectify_alpha == 0.0 and cal.canvas_layout is not None


@pytest.mark.parametrize("D,expected", [
    ([0.1, 0.2, 0.3, 0.4, 0.5], {"k1": 0.1, "k2": 0.2, "p1": 0.3, "p2": 0.4, "k3": 0.5, "k4": 0.0, "k5": 0.0,
                                 "k6": 0.0}),
    (list(range(1, 11)), {"k1": 1.0, "k2": 2.0, "p1": 3.0, "p2": 4.0, "k3": 5.0, "k4": 6.0, "k5": 7.0, "k6": 8.0}),
    (np.arange(1, 9, dtype=float).reshape(8, 1), {"k1": 1.0, "k2": 2.0, "p1": 3.0, "p2": 4.0, "k3": 5.0, "k4": 6.0,
                                                  "k5": 7.0, "k6": 8.0}),
])
def test_pinhole_coefficient_records(D, expected):
    cal = Calibration.from_dict(pinhole_calibration_dict())
    params = cal._distortion_params_dict(D)
    assert list(params) == ["k1", "k2", "k3", "k4", "k5", "k6", "p1", "p2"]
    assert {k: v["val"] for k, v in params.items()} == expected
    read = cal._extract_distortion({"model": {"ptr_wrapper": {"data": {"parameters": params}}}})
    assert read.dtype == np.float64
    assert list(read) == [expected[k] for k in ("k1", "k2", "p1", "p2", "k3", "k4", "k5", "k6")]


def test_canvas_state_is_empty_after_loading_and_after_control_writes():
    cal = Calibration.from_dict(pinhole_calibration_dict())
    assert cal.canvas_layout is None and cal.P_left_canvas is None
    cal.compute_canvas_remap(512, 256)
    assert cal.canvas_layout is not None and cal.P_left_canvas.shape == (3, 4)
    cal.control_set("canvas_fit_mode", "crop")
    assert cal.canvas_layout is None and cal.P_left_canvas is None
    with pytest.raises(RuntimeError, match="compute_canvas_remap not called yet"):
        cal.canvas_remap(np.zeros((360, 640, 3), np.uint8), None)
    cal.compute_canvas_remap(512, 256)
    layout = cal.canvas_layout
    assert (layout.pad_x, layout.pad_y, layout.valid_w, layout.valid_h) == (0, 0, 512, 256)
    assert layout.scale == pytest.approx(0.8)
    assert math.isclose(cal.P_left_canvas[0, 0], 0.8 * cal._P_left[0, 0])
