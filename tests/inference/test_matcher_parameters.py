"""What each control write hands to OpenCV's matchers (OpenCV's factory takes its own argument order)."""
import pytest

from zavo_camera_sdk.inference.inferences.sgbm import SgbmInference
from zavo_camera_sdk.inference.inferences.stereo_bm import StereoBMInference


def sgbm_params(backend):
    m = backend._matcher
    return dict(min_disparity=m.getMinDisparity(), num_disparities=m.getNumDisparities(), block_size=m.getBlockSize(),
                P1=m.getP1(), P2=m.getP2(), disp12_max_diff=m.getDisp12MaxDiff(),
                uniqueness_ratio=m.getUniquenessRatio(), speckle_window_size=m.getSpeckleWindowSize(),
                speckle_range=m.getSpeckleRange(), pre_filter_cap=m.getPreFilterCap(), mode=m.getMode())


def bm_params(backend):
    m = backend._matcher
    return dict(min_disparity=m.getMinDisparity(), num_disparities=m.getNumDisparities(), block_size=m.getBlockSize(),
                pre_filter_type=m.getPreFilterType(), pre_filter_size=m.getPreFilterSize(),
                pre_filter_cap=m.getPreFilterCap(), texture_threshold=m.getTextureThreshold(),
                uniqueness_ratio=m.getUniquenessRatio(), speckle_window_size=m.getSpeckleWindowSize(),
                speckle_range=m.getSpeckleRange(), disp12_max_diff=m.getDisp12MaxDiff())


SGBM_DEFAULTS = dict(min_disparity=0, num_disparities=128, block_size=5, P1=200, P2=800, disp12_max_diff=1,
                     uniqueness_ratio=10, speckle_window_size=100, speckle_range=2, pre_filter_cap=63, mode=2)
BM_DEFAULTS = dict(min_disparity=0, num_disparities=96, block_size=9, pre_filter_type=1, pre_filter_size=9,
                   pre_filter_cap=31, texture_threshold=10, uniqueness_ratio=15, speckle_window_size=100,
                   speckle_range=2, disp12_max_diff=-1)


def test_new_matchers_get_every_default():
    assert sgbm_params(SgbmInference((256, 512))) == SGBM_DEFAULTS
    assert bm_params(StereoBMInference((256, 512))) == BM_DEFAULTS


@pytest.mark.parametrize("writes, p1, p2", [
    ({}, 200, 800),
    ({"block_size": 3}, 72, 288),
    ({"block_size": 21}, 3528, 14112),
    ({"block_size": 7}, 392, 1568),
    ({"P1": 1000}, 1000, 1001),
    ({"P2": 150}, 200, 201),
    ({"P1": 300, "P2": 300}, 300, 301),
    ({"P1": 100, "P2": 4000}, 100, 4000),
])
def test_sgbm_smoothness(writes, p1, p2):
    backend = SgbmInference((256, 512))
    for name, value in writes.items():
        backend.control_set(name, value)
    assert (backend._matcher.getP1(), backend._matcher.getP2()) == (p1, p2)


@pytest.mark.parametrize("name, value", [
    ("min_disparity", -16), ("num_disparities", 64), ("disp12_max_diff", -1), ("uniqueness_ratio", 33),
    ("speckle_window_size", 7), ("speckle_range", 9), ("pre_filter_cap", 17), ("mode", 3),
])
def test_each_sgbm_control_reaches_its_own_parameter(name, value):
    backend = SgbmInference((256, 512))
    backend.control_set(name, value)
    assert sgbm_params(backend) == {**SGBM_DEFAULTS, name: value}


@pytest.mark.parametrize("name, value", [
    ("pre_filter_type", 0), ("min_disparity", 8), ("num_disparities", 64), ("block_size", 15),
    ("pre_filter_size", 21), ("pre_filter_cap", 50), ("texture_threshold", 500), ("uniqueness_ratio", 40),
    ("speckle_window_size", 3), ("speckle_range", 30), ("disp12_max_diff", 4),
])
def test_each_bm_control_reaches_its_own_parameter(name, value):
    backend = StereoBMInference((256, 512))
    backend.control_set(name, value)
    assert bm_params(backend) == {**BM_DEFAULTS, name: value}
