"""Fisheye ERP rectification, slant range and point cloud checked against known rays."""
import math

import numpy as np
import pytest

from fixtures.calibration_dicts import fisheye_calibration_dict
from lens_projection import dot_centre, project_fisheye, render_dot, to_right_camera
from zavo_camera_sdk.calibration import DISPARITY_VALID_PX, Calibration


def worked_example_calibration():
    d = fisheye_calibration_dict()
    d["extrinsics"] = {"rotation": [0.0, 0.0, 0.0], "translation": [0.12, 0.0, 0.0]}
    d["horizontal_fov_rad"] = math.pi
    d["vertical_fov_rad"] = math.pi / 2
    cal = Calibration.from_dict(d)
    cal.compute_canvas_remap(1000, 500)
    return cal


def test_worked_ranges_and_points():
    cal = worked_example_calibration()
    disparity = np.zeros((500, 1000), np.float32)
    disparity[250, 500] = 10
    disparity[125, 750] = 10
    depth = cal.disparity_to_depth(disparity)
    assert depth.dtype == np.float32 and depth.shape == (500, 1000)
    assert depth[250, 500] == pytest.approx(3.818, abs=1e-3)
    assert depth[125, 750] == pytest.approx(3.014, abs=1e-3)
    cloud = cal.depth_to_point_cloud(depth)
    assert cloud.shape == (500, 1000, 3) and cloud.dtype == np.float32
    assert cloud[250, 500] == pytest.approx([0.0, 0.0, 3.818], abs=1e-3)
    assert cloud[125, 750] == pytest.approx([1.969, -1.154, 1.969], abs=1e-3)
    without = depth == 0
    assert np.all(cloud[without] == 0)
    assert np.linalg.norm(cloud[~without], axis=1) == pytest.approx(depth[~without], rel=1e-5)


@pytest.mark.parametrize("row,col,value,why", [
    (250, 500, DISPARITY_VALID_PX, "at the threshold"),
    (250, 500, DISPARITY_VALID_PX / 2, "below the threshold"),
    (250, 500, -5.0, "negative"),
    (250, 500, float("nan"), "NaN"),
    (250, 500, 1000.0, "half a turn: sin is zero"),
    (250, 20, 40.0, "rays diverge: the range would be negative"),
    (0, 600, 10.0, "top row of a pi-high canvas: the range would be huge or negative"),
])
def test_pixels_without_a_positive_finite_range_get_zero(row, col, value, why):
    cal = worked_example_calibration()
    if row == 0:
        cal.control_set("vertical_fov_rad", math.pi)
        cal.compute_canvas_remap(1000, 500)
    disparity = np.zeros((500, 1000), np.float64)
    disparity[row, col] = value
    depth = cal.disparity_to_depth(disparity)
    assert depth[row, col] == 0.0, why
    assert np.all(cal.depth_to_point_cloud(depth)[row, col] == 0.0)


@pytest.mark.parametrize("dtype", [np.int16, np.int32, np.int64, np.float64, np.uint8, np.longdouble, ">f4", ">i2"])
def test_any_real_dtype_gives_float32_and_leaves_the_input(dtype):
    cal = worked_example_calibration()
    disparity = np.zeros((500, 1000), dtype)
    disparity[250, 500] = 10
    before = disparity.copy()
    depth = cal.disparity_to_depth(disparity)
    assert depth.dtype == np.float32 and depth[250, 500] == pytest.approx(3.818, abs=1e-3)
    assert np.array_equal(disparity, before)


def test_depth_needs_the_canvas_and_the_cloud_cache_follows_the_map_size():
    cal = worked_example_calibration()
    small = cal.depth_to_point_cloud(np.ones((50, 100), np.float32))
    uu = cal._pc_uu
    cal.depth_to_point_cloud(np.ones((50, 100), np.float32))
    assert cal._pc_uu is not None and np.array_equal(cal._pc_uu, uu) and cal._pc_grid_size == (50, 100)
    cal.depth_to_point_cloud(np.ones((20, 40), np.float64))
    assert cal._pc_grid_size == (20, 40)
    assert small[25, 50] == pytest.approx([0.0, 0.0, 1.0], abs=1e-6)
    cal.compute_canvas_remap(1000, 500)
    assert cal._pc_grid_size is None and cal._pc_uu is None and cal._pc_vv is None and cal._pc_zz is not None
    cal.control_set("horizontal_fov_rad", 2.0)
    assert cal.canvas_layout is None and cal.P_left_canvas is None
    with pytest.raises(RuntimeError, match="compute_canvas_remap not called yet"):
        cal.disparity_to_depth(np.zeros((500, 1000)))


def test_point_cloud_axes():
    cal = worked_example_calibration()
    cloud = cal.depth_to_point_cloud(np.full((500, 1000), 2.0, np.float32))
    assert cloud[250, 500] == pytest.approx([0, 0, 2], abs=1e-6)
    assert cloud[250, 800][0] > 0 and cloud[250, 200][0] < 0     # X to the right
    assert cloud[100, 500][1] < 0 and cloud[400, 500][1] > 0     # Y down
    assert cloud[250, 700][2] > 0 and cloud[250, 999][2] < 0.1   # Z forward, sideways at +-90 deg


def rectified_basis(translation):
    """Rows e1 (along the baseline), e2 (closest to camera +Y), e3 = e1 x e2, in left-camera coordinates."""
    e1 = np.asarray(translation, float) / np.linalg.norm(translation)
    up = np.array([0.0, 1.0, 0.0])
    e2 = up - up.dot(e1) * e1
    e2 /= np.linalg.norm(e2)
    return np.stack([e1, e2, np.cross(e1, e2)])


@pytest.mark.parametrize("lon_deg,lat_deg", [(0, 0), (30, 10), (-45, -20), (70, 25), (-80, 5)])
def test_erp_remap_puts_a_point_at_its_longitude_and_latitude(lon_deg, lat_deg):
    d = fisheye_calibration_dict()
    cal = Calibration.from_dict(d)
    W, H = 720, 360
    cal.compute_canvas_remap(W, H)
    basis = rectified_basis(d["extrinsics"]["translation"])
    lon, lat = math.radians(lon_deg), math.radians(lat_deg)
    ray = np.array([math.sin(lon) * math.cos(lat), -math.sin(lat), math.cos(lon) * math.cos(lat)])
    point_left = (basis.T @ ray) * 1000.0  # far enough for both eyes to see one direction
    uv_l = project_fisheye(point_left[None], d["cameras"][0])[0]
    uv_r = project_fisheye(to_right_camera(point_left[None], d), d["cameras"][1])[0]
    canvas_l, canvas_r = cal.canvas_remap(render_dot(d["image_size"], uv_l), render_dot(d["image_size"], uv_r))
    step_lon, step_lat = cal.horizontal_fov_rad / W, cal.vertical_fov_rad / H
    for canvas in (canvas_l, canvas_r):
        u, v = dot_centre(canvas)
        assert (u / W - 0.5) * cal.horizontal_fov_rad == pytest.approx(lon, abs=0.5 * step_lon)
        assert (0.5 - v / H) * cal.vertical_fov_rad == pytest.approx(lat, abs=0.5 * step_lat)


def test_rectified_frame_of_a_plain_rig_is_the_left_camera_frame():
    d = fisheye_calibration_dict()
    d["extrinsics"] = {"rotation": [0.0, 0.0, 0.0], "translation": [0.06, 0.0, 0.0]}
    cal = Calibration.from_dict(d)
    assert cal._R_rect_left == pytest.approx(np.eye(3)) and cal._R_rect_right == pytest.approx(np.eye(3))
    assert cal._baseline_m == pytest.approx(0.06)
    assert cal._focal_px == pytest.approx(640 / math.pi)
    cal.compute_canvas_remap(512, 256)
    assert cal.canvas_layout.scale == 1.0 and (cal.canvas_layout.valid_w, cal.canvas_layout.valid_h) == (512, 256)
    assert cal._focal_canvas_px == pytest.approx(512 / math.pi) and cal.P_left_canvas is None
    assert cal._canvas_maps[0].shape[:2] == (256, 512) and cal._canvas_buf_l.shape == (256, 512, 3)
    # the canvas centre looks along each eye's optical axis: its principal point
    m1 = cal._canvas_maps[0]
    assert m1[128, 256] == pytest.approx([d["cameras"][0]["intrinsics"]["cx"], d["cameras"][0]["intrinsics"]["cy"]],
                                         abs=1)


def test_baseline_along_y_uses_the_fallback_hint():
    d = fisheye_calibration_dict()
    d["extrinsics"] = {"rotation": [0.0, 0.0, 0.0], "translation": [0.0, 0.06, 0.0]}
    cal = Calibration.from_dict(d)
    assert cal._R_rect_left == pytest.approx(np.array([[0, 1, 0], [0, 0, 1], [1, 0, 0]], float))


@pytest.mark.parametrize("kwargs,expected", [
    ({}, (math.pi, math.pi)),
    ({"horizontal_fov_rad": 2}, (2.0, math.pi)),
    ({"horizontal_fov_rad": "1.5"}, (1.5, math.pi)),
    ({"horizontal_fov_rad": 10, "vertical_fov_rad": 0.5}, (10.0, 0.5)),
])
def test_constructor_stores_field_of_view_unclamped(kwargs, expected):
    from zavo_camera_sdk.calibration import OpenCVFisheyeCalibration
    cal = OpenCVFisheyeCalibration(**kwargs)
    assert (cal.horizontal_fov_rad, cal.vertical_fov_rad) == expected
    assert type(cal.horizontal_fov_rad) is float


def test_constructor_and_control_errors():
    from zavo_camera_sdk.calibration import OpenCVFisheyeCalibration
    with pytest.raises(ValueError):
        OpenCVFisheyeCalibration(vertical_fov_rad="wide")
    with pytest.raises(TypeError):
        OpenCVFisheyeCalibration(1.0)
    cal = Calibration.from_dict(fisheye_calibration_dict())
    assert cal.control_set("horizontal_fov_rad", 10) == 2 * math.pi


@pytest.mark.parametrize("D,expected", [
    ([0.1, -0.02], [0.1, -0.02, 0.0, 0.0]),
    ([1, 2, 3, 4, 5, 6], [1.0, 2.0, 3.0, 4.0]),
    (np.array([[0.1, 0.2, 0.3, 0.4]]), [0.1, 0.2, 0.3, 0.4]),
    (np.array([]), [0.0, 0.0, 0.0, 0.0]),
])
def test_fisheye_coefficient_records(D, expected):
    cal = Calibration.from_dict(fisheye_calibration_dict())
    params = cal._distortion_params_dict(D)
    assert list(params) == ["k1", "k2", "k3", "k4"]
    assert [params[k]["val"] for k in params] == expected
    assert all(type(rec["state"]) is int and rec["state"] == 0 for rec in params.values())
    extra = {"model": {"ptr_wrapper": {"data": {"parameters": dict(params, k5={"val": 9.0, "state": 0})}}}}
    assert list(cal._extract_distortion(extra)) == expected
    del params["k4"]
    with pytest.raises(KeyError):
        cal._extract_distortion({"model": {"ptr_wrapper": {"data": {"parameters": params}}}})


def test_mono_fisheye_is_refused():
    d = fisheye_calibration_dict()
    d["cameras"] = d["cameras"][:1]
    del d["extrinsics"]
    with pytest.raises(NotImplementedError, match="does not support mono yet"):
        Calibration.from_dict(d)


def test_full_turn_canvas_marks_the_rear_half_invalid_in_both_eyes():
    cal = Calibration.from_dict(fisheye_calibration_dict())
    cal.control_set("horizontal_fov_rad", 2 * math.pi)
    cal.compute_canvas_remap(512, 256)
    m1l, _, m1r, _ = cal._canvas_maps
    for m1 in (m1l, m1r):
        assert np.all(m1[8:248, [0, 50, 460, 511]] == -1)  # azimuths beyond +-pi/2 (off the poles)
        assert np.all(m1[64:192, 256] >= 0)            # straight ahead
