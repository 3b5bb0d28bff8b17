"""
Pinhole lens model with OpenCV's eight-coefficient rational radial-tangential distortion.
"""
from __future__ import annotations
import typing
import zavo_camera_sdk.calibration.base
__all__: list[str] = ['OpenCVBasicCalibration']
class OpenCVBasicCalibration(zavo_camera_sdk.calibration.base.Calibration):
    """
    Pinhole lenses with coefficients k1, k2, p1, p2, k3, k4, k5, k6, stereo-rectified into row-aligned pinhole views (or undistorted, for one eye).
    """
    POLYMORPHIC_NAME: typing.ClassVar[str] = 'LENSMODEL_OPENCV8'
    SDK_PARAMS: typing.ClassVar[tuple[str, ...]]
    def __init__(self, *, rectify_alpha: typing.Any = None, canvas_fit_mode: typing.Any = None) -> None:
        ...
    def control_set(self, key: str, value: typing.Any) -> typing.Any:
        """
        Sets a control and rectifies again; returns the applied value. rectify_alpha -1 (also '-1') selects the rectifier's default scaling; other values are clamped to 0..1.
        """
