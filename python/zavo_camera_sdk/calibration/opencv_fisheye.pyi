"""
Kannala-Brandt fisheye lens model, rectified onto longitude/latitude (ERP) canvases.
"""
from __future__ import annotations
import numpy
import typing
import zavo_camera_sdk.calibration.base
__all__: list[str] = ['OpenCVFisheyeCalibration']
class OpenCVFisheyeCalibration(zavo_camera_sdk.calibration.base.Calibration):
    """
    Kannala–Brandt fisheye, lon/lat-rectified.
    """
    POLYMORPHIC_NAME: typing.ClassVar[str] = 'LENSMODEL_OPENCV_FISHEYE'
    SDK_PARAMS: typing.ClassVar[tuple[str, ...]]
    def __init__(self, *, horizontal_fov_rad: typing.Any = None, vertical_fov_rad: typing.Any = None, canvas_fit_mode: typing.Any = None) -> None:
        ...
    def _build_erp_maps(self, out_w: typing.SupportsInt | typing.SupportsIndex, out_h: typing.SupportsInt | typing.SupportsIndex) -> tuple[typing.Any, ...]:
        ...
    def depth_to_point_cloud(self, range_m: numpy.ndarray) -> numpy.ndarray:
        """
        Points r * ray(u, v) as an (H, W, 3) float32 array in the rectified-left frame: X right along the baseline, Y down, Z forward.
        """
    def disparity_to_depth(self, disparity_canvas_px: numpy.ndarray) -> numpy.ndarray:
        """
        Slant range in metres (float32) from a horizontal disparity map on the lon/lat canvas.
        
        Spherical triangulation: r = b * cos(theta_R) / (cos(phi) * sin(dtheta)), with dtheta = d * hfov / W,
        theta_R = theta_L - dtheta and b the baseline. The result is the distance from the rectified-left origin
        along each pixel's ray, not z-forward depth; forward depth is r * cos(theta_L) * cos(phi). Pixels whose
        disparity does not exceed DISPARITY_VALID_PX, or whose range is not finite and positive, are 0.0.
        Requires compute_canvas_remap.
        """
    @property
    def _R_rect_left(self) -> typing.Any:
        ...
    @property
    def _R_rect_right(self) -> typing.Any:
        ...
    @property
    def _focal_canvas_px(self) -> float:
        ...
    @property
    def _pc_grid_size(self) -> typing.Any:
        ...
    @property
    def _pc_uu(self) -> typing.Any:
        ...
    @property
    def _pc_vv(self) -> typing.Any:
        ...
    @property
    def _pc_zz(self) -> typing.Any:
        ...
