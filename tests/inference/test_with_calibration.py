"""Classical backends behind a real calibration: its canvas layout crops, and no unmatched pixel gets a depth."""
import copy

import numpy as np
import pytest

from fixtures.backends import classical_matcher_slugs
from fixtures.calibration_dicts import EYE_SIZE, pinhole_calibration_dict
from stereo_pairs import shifted_pair
from zavo_camera_sdk.calibration import DISPARITY_VALID_PX, Calibration
from zavo_camera_sdk.inference import build_inference


def ideal_rig():
    """Identical distortion-free eyes side by side: a horizontal shift of the eyes stays one on the canvas."""
    d = pinhole_calibration_dict()
    d["cameras"][1] = copy.deepcopy(d["cameras"][0])
    for camera in d["cameras"]:
        for coefficient in camera["model"]["ptr_wrapper"]["data"]["parameters"].values():
            coefficient["val"] = 0.0
    d["extrinsics"] = {"rotation": [0.0, 0.0, 0.0], "translation": [0.06, 0.0, 0.0]}
    return d


@pytest.fixture
def calibration():
    calib = Calibration.from_dict(ideal_rig())
    calib.compute_canvas_remap(512, 256)  # letterboxed: the 16:9 eye leaves padded columns on the 2:1 canvas
    return calib


def matched(future):
    assert future.wait(timeout=60)
    return future.result()


@pytest.mark.parametrize("slug", classical_matcher_slugs())
def test_disparity_covers_the_layout_and_unmatched_pixels_get_no_depth(slug, calibration):
    layout = calibration.canvas_layout
    assert layout.pad_x > 0 and layout.valid_w < 512
    eye_w, eye_h = EYE_SIZE
    left_eye, right_eye = shifted_pair(eye_h, eye_w, 10)
    canvas_l, canvas_r = calibration.canvas_remap(left_eye, right_eye)

    backend = build_inference(slug, "256x512")
    backend.control_set("min_disparity", 48)  # far beyond the scene's disparity: nothing can match
    backend.control_set("num_disparities", 64)
    disparity = backend.postprocess(matched(backend.submit(canvas_l, canvas_r)), layout)
    assert disparity.shape == (layout.valid_h, layout.valid_w)
    depth = calibration.disparity_to_depth(disparity)
    # OpenCV's own no-match marker would read 47 px here; only real matches (48 px and up) may get a depth.
    assert (disparity <= DISPARITY_VALID_PX).mean() > 0.5
    assert np.all(disparity[depth > 0] >= 48)

    backend.control_set("min_disparity", 0)
    disparity = backend.postprocess(matched(backend.submit(canvas_l, canvas_r)), layout)
    depth = calibration.disparity_to_depth(disparity)
    assert depth.any()
    assert np.all(depth[disparity <= 0.0] == 0.0)
