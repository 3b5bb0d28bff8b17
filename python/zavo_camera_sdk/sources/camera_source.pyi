"""
CameraSource: a frame source over an attached camera (capture through libav on a pump thread).
"""
from __future__ import annotations
import logging
import typing
from zavo_camera_sdk._log_util import log_step
from zavo_camera_sdk.cameras.camera_spec import CameraControl
from zavo_camera_sdk.cameras.camera_spec import CaptureMode
from zavo_camera_sdk.platform._select import current_backend
from zavo_camera_sdk.platform.base import CameraControls
from zavo_camera_sdk.platform.base import CameraSerialMismatch
import zavo_camera_sdk.sources.base
from zavo_camera_sdk.sources.base import FrameSource
from zavo_camera_sdk.sources.types import CameraInfo
from zavo_camera_sdk.sources.types import RawFrame
__all__: tuple = ('CameraSource')
class CameraSource(zavo_camera_sdk.sources.base.FrameSource):
    """
    A frame source over one attached camera, resolved by discovery into a ZavoCameraInfo.
    """
    def __init__(self, camera_info: typing.Any, mode: typing.Any = None, initial_controls: typing.Any = None, output_eye: typing.Any = None) -> None:
        ...
    def add_fanout(self, cb: typing.Any) -> None:
        ...
    def close(self) -> None:
        """
        Stops the pump (joined for at most _PUMP_JOIN_S seconds), releases the device and the control handle.
        """
    def decode_to_bgr(self, raw: typing.Any) -> typing.Any:
        """
        The frame as a BGR image at the delivered size; None when a JPEG cannot be decoded.
        """
    def get_pump_stats(self) -> tuple[int, int]:
        ...
    def grab(self, timeout: typing.Any = 1.0) -> typing.Any:
        """
        The newest frame, waiting up to `timeout` seconds (None or math.inf: no limit; 0 or less: no wait); None on time-out.
        """
    def list_camera_controls(self) -> list:
        """
        The spec's platform controls of this unit, each with its current value read from the control handle.
        """
    def open(self) -> typing.Any:
        """
        Opens the device (three attempts), the control handle and the pump thread; returns the CameraInfo.
        """
    def remove_fanout(self, cb: typing.Any) -> None:
        ...
    @property
    def _backend(self) -> typing.Any:
        ...
    @property
    def _capture_h(self) -> int:
        ...
    @property
    def _capture_w(self) -> int:
        ...
    @property
    def _info(self) -> typing.Any:
        ...
    @property
    def _initial_controls(self) -> typing.Any:
        ...
    @property
    def _is_open(self) -> bool:
        ...
    @property
    def _os_id(self) -> str:
        ...
    @property
    def _output_eye(self) -> typing.Any:
        ...
    @property
    def _output_size(self) -> typing.Any:
        ...
    @property
    def _pump_alive(self) -> bool:
        ...
    @property
    def _sequence(self) -> int:
        ...
    @property
    def _was_opened(self) -> bool:
        ...
    @property
    def active_calibration(self) -> typing.Any:
        ...
    @property
    def base_calibration(self) -> typing.Any:
        ...
    @property
    def camera_controls(self) -> typing.Any:
        ...
    @property
    def camera_info(self) -> typing.Any:
        ...
    @property
    def duration_us(self) -> None:
        """
        None: a live source has no length.
        """
    @property
    def fourcc(self) -> str:
        ...
    @property
    def is_live(self) -> bool:
        ...
    @property
    def is_mono(self) -> bool:
        """
        True for a capture mode that is not stereo.
        """
    @property
    def is_seekable(self) -> bool:
        ...
    @property
    def mode(self) -> typing.Any:
        ...
    @property
    def mode_slug(self) -> str:
        ...
    @property
    def os_id(self) -> str:
        ...
    @property
    def t0_monotonic_ns(self) -> int | None:
        ...
_LOGGER: logging.Logger
_PUMP_JOIN_S: float = 5.0
