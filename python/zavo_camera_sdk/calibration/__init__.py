"""Calibration models: the Calibration interface and the built-in lens models."""
from zavo_camera_sdk.calibration.base import (
    DISPARITY_VALID_PX,
    MAP_TYPE,
    Calibration,
    CanvasLayout,
    register_calibration,
)
from zavo_camera_sdk.calibration.opencv_basic import OpenCVBasicCalibration
from zavo_camera_sdk.calibration.opencv_fisheye import OpenCVFisheyeCalibration

__all__ = [
    "Calibration",
    "CanvasLayout",
    "DISPARITY_VALID_PX",
    "MAP_TYPE",
    "OpenCVBasicCalibration",
    "OpenCVFisheyeCalibration",
    "register_calibration",
]
