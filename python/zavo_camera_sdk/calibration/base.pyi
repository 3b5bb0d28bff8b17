"""
Calibration interface of the kit: the base of every lens model.

A calibration describes one camera unit's lenses and stereo geometry and turns raw eye images
into rectified canvases of a depth backend's input size. Lens models derive from `Calibration`,
declare `POLYMORPHIC_NAME` and their control descriptors, implement the hooks
`_extract_distortion(cam)`, `_distortion_params_dict(D)` and `_compute_rectification()`, and are
decorated with `register_calibration`.

Calibration dict (the storage and wire form; every value is a JSON value):

    {
      "polymorphic_name": "LENSMODEL_OPENCV8",        # lens-model kind, the registry key
      "image_size": [640, 360],                        # eye width, height in pixels
      "cameras": [                                     # left first; one entry for a single eye
        {"intrinsics": {"f": 470.0, "ar": 1.0, "cx": 320.0, "cy": 180.0},
         "model": {"ptr_wrapper": {"data": {"parameters": {
             "k1": {"val": -0.05, "state": 0}, ...}}}}},
        {...}
      ],
      "extrinsics": {"rotation": [rx, ry, rz],         # right camera's pose in the left camera's
                     "translation": [x, y, z]},        # frame: Rodrigues vector, metres; stereo only
      "rectify_alpha": 0.0,                            # each name in SDK_PARAMS, top-level
      "canvas_fit_mode": "letterbox"
    }

K = [[f, 0, cx], [0, f*ar, cy], [0, 0, 1]]. `_R` and `_T` hold the extrinsics in the dict's pose
form, x_left = _R . x_right + _T. `apply_update(patch)` merges the keys the patch holds (dicts key
by key, camera entries item by item) and keeps the rest; control keys it lacks keep their values.

`canvas_fit_mode`: "letterbox" (default) scales the rectified eye to fit the canvas, keeps its
aspect ratio and pads the rest (the whole eye stays visible); "crop" scales it to fill the canvas,
keeps the aspect ratio and cuts what overflows. Every state change is all-or-nothing: an
operation that fails leaves the previous state whole.
"""
from __future__ import annotations
import zavo_camera_sdk.calibration.base
import numpy
import collections.abc
import typing
import zavo_camera_sdk._controls
__all__: list[str] = ['Calibration', 'CanvasLayout', 'DISPARITY_VALID_PX', 'MAP_TYPE', 'register_calibration']
class CanvasLayout:
    """
    Where the rectified eye lies inside a canvas.
    """
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]
    eye_h: int
    eye_w: int
    pad_x: int
    pad_y: int
    scale: float
    valid_h: int
    valid_w: int
    def __eq__(self, arg0: typing.Any) -> bool:
        ...
    def __init__(self, *, scale: float, valid_w: typing.SupportsIndex, valid_h: typing.SupportsIndex, pad_x: typing.SupportsIndex, pad_y: typing.SupportsIndex, eye_w: typing.SupportsIndex, eye_h: typing.SupportsIndex) -> None:
        ...
    def __repr__(self) -> str:
        ...
class Calibration(zavo_camera_sdk._controls.ControlOwner):
    """
    Base of every lens model (see the module documentation for the calibration dict).
    """
    SDK_PARAMS: typing.ClassVar[tuple[str, ...]]
    _D_left: typing.Any
    _D_right: typing.Any
    _K_left: typing.Any
    _K_right: typing.Any
    _P_left: typing.Any
    _P_right: typing.Any
    _Q: typing.Any
    _R: typing.Any
    _R1: typing.Any
    _R2: typing.Any
    _T: typing.Any
    is_stereo: bool
    @staticmethod
    def _init_undistort_rectify_map(K: typing.Any, D: typing.Any, R: typing.Any, P: typing.Any, size: tuple[typing.SupportsInt | typing.SupportsIndex, typing.SupportsInt | typing.SupportsIndex]) -> tuple[typing.Any, typing.Any]:
        ...
    @classmethod
    def from_dict(cls, d: collections.abc.Mapping[str, typing.Any]) -> zavo_camera_sdk.calibration.base.Calibration:
        """
        (cls: object, d: object) -> object
        
        A new, loaded and rectified calibration of the lens model the dict names.
        """
    def __init__(self, *, canvas_fit_mode: typing.Any = None) -> None:
        """
        Calibration(*, canvas_fit_mode=None)
        """
    def _compute_rectification(self) -> None:
        ...
    def _distortion_params_dict(self, D: typing.Any) -> typing.Any:
        ...
    def _extract_distortion(self, cam: typing.Any) -> typing.Any:
        ...
    def _invalidate_canvas_state(self) -> None:
        ...
    def adapt_to_resolution(self, eye_w: typing.SupportsIndex, eye_h: typing.SupportsIndex) -> None:
        """
        Rescales the intrinsics to the delivered eye size and rectifies again.
        """
    def apply_update(self, patch: collections.abc.Mapping[str, typing.Any]) -> None:
        """
        Merges the keys the patch holds into the state and rectifies again.
        """
    def canvas_remap(self, left: numpy.ndarray, right: numpy.ndarray | None) -> tuple[numpy.ndarray, numpy.ndarray | None]:
        """
        Rectifies the eyes onto the canvas buffers and returns them (canvas_l, canvas_r); canvas_r is None for right=None. The buffers are overwritten by the next call.
        """
    def compute_canvas_remap(self, canvas_w: typing.SupportsIndex, canvas_h: typing.SupportsIndex) -> None:
        """
        Builds the canvas tables, layout and buffers for one canvas size. Takes the WIDTH first: compute_canvas_remap(canvas_w, canvas_h), whereas a backend's input_size is (H, W), so pass input_size[1], input_size[0]; a swapped pair is not detected.
        """
    def control_set(self, name: str, value: bool | typing.SupportsIndex | float | str) -> bool | int | float | str:
        """
        Resolves (KeyError), coerces (ValueError), clamps a number into [min, max], stores and rectifies again; returns the stored value. When the rectification fails the previous value and state stay.
        """
    def depth_to_point_cloud(self, depth: numpy.ndarray) -> numpy.ndarray:
        """
        Points X, Y, Z (float32, metres) in the rectified-left frame (X right, Y down, Z forward).
        """
    def disparity_to_depth(self, disparity_canvas_px: numpy.ndarray) -> numpy.ndarray:
        """
        Forward depth in metres (float32) from a disparity map in canvas pixels; 0.0 where the disparity does not exceed DISPARITY_VALID_PX.
        """
    def to_dict(self) -> dict[str, typing.Any]:
        """
        A new calibration dict of the complete state, control values included.
        """
    @property
    def P_left_canvas(self) -> typing.Any:
        """
        3x4 projection of the left canvas in canvas pixels, or None.
        """
    @property
    def _P_left_canvas(self) -> typing.Any:
        ...
    @property
    def _P_right_canvas(self) -> typing.Any:
        ...
    @property
    def _baseline_m(self) -> float:
        ...
    @_baseline_m.setter
    def _baseline_m(self, arg1: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def _canvas_buf_l(self) -> typing.Any:
        ...
    @property
    def _canvas_buf_r(self) -> typing.Any:
        ...
    @property
    def _canvas_layout(self) -> typing.Any:
        ...
    @property
    def _canvas_maps(self) -> typing.Any:
        ...
    @property
    def _focal_px(self) -> float:
        ...
    @_focal_px.setter
    def _focal_px(self, arg1: typing.SupportsFloat | typing.SupportsIndex) -> None:
        ...
    @property
    def _maps(self) -> tuple[typing.Any, ...]:
        ...
    @_maps.setter
    def _maps(self, arg1: typing.Any) -> None:
        ...
    @property
    def canvas_layout(self) -> zavo_camera_sdk.calibration.base.CanvasLayout | None:
        """
        The CanvasLayout of the last compute_canvas_remap, or None.
        """
    @property
    def image_size(self) -> tuple[int, int] | None:
        ...
    @image_size.setter
    def image_size(self, arg1: tuple[typing.SupportsIndex, typing.SupportsIndex]) -> None:
        ...
def _from_dict_native(d: typing.Any) -> typing.Any:
    """
    Builds a calibration through the core's registry, as C++ callers do.
    """
def _registered_kinds() -> list[typing.Any]:
    ...
def register_calibration(cls: typing.Any) -> typing.Any:
    """
    Class decorator: registers a lens model under its POLYMORPHIC_NAME and returns the class.
    """
DISPARITY_VALID_PX: float = 0.5
MAP_TYPE: int = 11
