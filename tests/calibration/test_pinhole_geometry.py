"""Pinhole rectification checked against a synthetic rig: known 3-D points rendered as dots."""
import numpy as np
import pytest

from fixtures.calibration_dicts import pinhole_calibration_dict
from lens_projection import dot_centre, project_pinhole, render_dot, to_right_camera
from zavo_camera_sdk.calibration import Calibration

POINTS_LEFT = np.array([
    [0.0, 0.0, 1.0],
    [0.35, -0.2, 1.5],
    [-0.5, 0.25, 2.0],
    [0.8, 0.4, 3.0],
    [-1.0, -0.5, 4.0],
    [0.1, 0.15, 0.7],
])


@pytest.mark.parametrize("fit_mode,alpha,canvas", [
    ("letterbox", 0.0, (512, 256)),
    ("letterbox", 1.0, (640, 480)),
    ("crop", 0.0, (480, 320)),
    ("letterbox", -1.0, (320, 320)),
])
def test_dots_land_on_one_row_and_triangulate_to_their_depth(fit_mode, alpha, canvas):
    d = pinhole_calibration_dict()
    d["canvas_fit_mode"] = fit_mode
    d["rectify_alpha"] = alpha
    cal = Calibration.from_dict(d)
    cal.compute_canvas_remap(*canvas)
    layout = cal.canvas_layout
    uv_left = project_pinhole(POINTS_LEFT, d["cameras"][0])
    uv_right = project_pinhole(to_right_camera(POINTS_LEFT, d), d["cameras"][1])
    for point, ul, ur in zip(POINTS_LEFT, uv_left, uv_right):
        canvas_l, canvas_r = cal.canvas_remap(render_dot(d["image_size"], ul), render_dot(d["image_size"], ur))
        (xl, yl), (xr, yr) = dot_centre(canvas_l), dot_centre(canvas_r)
        assert layout.pad_x <= xl < layout.pad_x + layout.valid_w
        assert layout.pad_y <= yl < layout.pad_y + layout.valid_h
        assert abs(yl - yr) < 0.5, (point, yl, yr)
        disparity = np.zeros((canvas[1], canvas[0]), np.float32)
        u, v = int(round(xl)), int(round(yl))
        disparity[v, u] = xl - xr
        depth = cal.disparity_to_depth(disparity)
        assert depth[v, u] == pytest.approx(point[2], rel=0.01)
        cloud = cal.depth_to_point_cloud(depth)
        assert np.linalg.norm(cloud[v, u]) == pytest.approx(np.linalg.norm(point), rel=0.02)
        assert np.sign(cloud[v, u][0]) == np.sign(point[0]) or abs(point[0]) < 0.05


def test_letterbox_pads_with_black_and_keeps_the_whole_eye():
    d = pinhole_calibration_dict()
    d["rectify_alpha"] = 1.0
    cal = Calibration.from_dict(d)
    cal.compute_canvas_remap(512, 512)
    layout = cal.canvas_layout
    assert (layout.eye_w, layout.eye_h) == (640, 360)
    assert layout.scale == pytest.approx(0.8)
    assert (layout.valid_w, layout.valid_h, layout.pad_x) == (512, 288, 0)
    assert layout.pad_y == (512 - 288) // 2
    white = np.full((360, 640, 3), 255, np.uint8)
    canvas_l, _ = cal.canvas_remap(white, white)
    assert canvas_l[: layout.pad_y].max() == 0
    assert canvas_l[layout.pad_y + layout.valid_h:].max() == 0
    # alpha 1 keeps every source pixel: the eye's corners show up near the region's corners.
    region = canvas_l[layout.pad_y: layout.pad_y + layout.valid_h]
    assert region[layout.valid_h // 2, layout.valid_w // 2].min() == 255


def test_single_eye_undistorts_with_its_own_intrinsics():
    d = pinhole_calibration_dict()
    d["cameras"] = d["cameras"][:1]
    del d["extrinsics"]
    cal = Calibration.from_dict(d)
    assert cal.is_stereo is False
    assert cal._maps[2] is None and cal._maps[3] is None
    assert cal._R2 is None and cal._P_right is None and cal._Q is None
    assert cal._baseline_m == 0.0
    assert cal._focal_px == cal._K_left[0, 0]
    cal.compute_canvas_remap(320, 180)
    eye = render_dot(d["image_size"], project_pinhole(np.array([[0.2, 0.1, 1.0]]), d["cameras"][0])[0])
    canvas_l, canvas_r = cal.canvas_remap(eye, None)
    assert canvas_r is None
    x, y = dot_centre(canvas_l)
    P = cal.P_left_canvas
    assert (x, y) == pytest.approx((P[0, 0] * 0.2 + P[0, 2], P[1, 1] * 0.1 + P[1, 2]), abs=0.3)
    with pytest.raises(ValueError, match="one eye"):
        cal.canvas_remap(eye, eye)


def test_right_eye_along_plus_x_gives_positive_baseline():
    d = pinhole_calibration_dict()
    d["cameras"][1] = d["cameras"][0]
    d["extrinsics"] = {"rotation": [0.0, 0.0, 0.0], "translation": [0.1, 0.0, 0.0]}
    cal = Calibration.from_dict(d)
    assert cal._baseline_m == pytest.approx(0.1)
    assert cal._focal_px > 0
    assert cal._P_left[:, 2] == pytest.approx(cal._P_right[:, 2])
