"""
CameraSource: a frame source over an attached camera (capture through libav on a pump thread).

Settings (seconds; read at each use, so a host or a test may change them):
  _PUMP_JOIN_S = 5.0: how long close() waits for the pump thread.
"""
from __future__ import annotations
import collections.abc
import logging
import numpy
import typing
from zavo_camera_sdk._log_util import log_step
import zavo_camera_sdk.calibration.base
import zavo_camera_sdk.cameras.camera_info
import zavo_camera_sdk.cameras.camera_spec
from zavo_camera_sdk.cameras.camera_spec import CameraControl
from zavo_camera_sdk.cameras.camera_spec import CaptureMode
from zavo_camera_sdk.platform._select import current_backend
import zavo_camera_sdk.platform.base
from zavo_camera_sdk.platform.base import CameraControls
from zavo_camera_sdk.platform.base import CameraSerialMismatch
import zavo_camera_sdk.sources.base
from zavo_camera_sdk.sources.base import FrameSource
import zavo_camera_sdk.sources.types
from zavo_camera_sdk.sources.types import CameraInfo
from zavo_camera_sdk.sources.types import RawFrame
__all__: list[str] = ['CameraSource']
class CameraSource(zavo_camera_sdk.sources.base.FrameSource):
    """
    A frame source over one attached camera, resolved by discovery into a ZavoCameraInfo.
    """
    def __init__(self, camera_info: zavo_camera_sdk.cameras.camera_info.ZavoCameraInfo, mode: zavo_camera_sdk.cameras.camera_spec.CaptureMode | None = None, initial_controls: collections.abc.Mapping[str, float] | None = None, output_eye: tuple[typing.SupportsIndex, typing.SupportsIndex] | None = None) -> None:
        ...
    def add_fanout(self, cb: collections.abc.Callable[[zavo_camera_sdk.sources.types.RawFrame], None]) -> None:
        ...
    def close(self) -> None:
        """
        Stops the pump (joined for at most _PUMP_JOIN_S seconds (5.0 by default)), releases the device and the control handle.
        """
    def decode_to_bgr(self, raw: zavo_camera_sdk.sources.types.RawFrame) -> numpy.ndarray | None:
        """
        The frame as a BGR image at the delivered size; None when a JPEG cannot be decoded.
        """
    def get_pump_stats(self) -> tuple[int, int]:
        ...
    def grab(self, timeout: float | None = 1.0) -> zavo_camera_sdk.sources.types.RawFrame | None:
        """
        The newest frame, waiting up to `timeout` seconds (None or math.inf: no limit; 0 or less: no wait); None on time-out.
        """
    def list_camera_controls(self) -> list[zavo_camera_sdk.cameras.camera_spec.CameraControl]:
        """
        The spec's platform controls of this unit, each with its current value read from the control handle.
        """
    def open(self) -> zavo_camera_sdk.sources.types.CameraInfo:
        """
        Opens the device (three attempts), the control handle and the pump thread; returns the CameraInfo.
        """
    def remove_fanout(self, cb: collections.abc.Callable[[zavo_camera_sdk.sources.types.RawFrame], None]) -> None:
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
    def _info(self) -> zavo_camera_sdk.sources.types.CameraInfo | None:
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
    def active_calibration(self) -> zavo_camera_sdk.calibration.base.Calibration | None:
        ...
    @property
    def base_calibration(self) -> zavo_camera_sdk.calibration.base.Calibration | None:
        ...
    @property
    def camera_controls(self) -> zavo_camera_sdk.platform.base.CameraControls | None:
        ...
    @property
    def camera_info(self) -> zavo_camera_sdk.cameras.camera_info.ZavoCameraInfo:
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
    def mode(self) -> zavo_camera_sdk.cameras.camera_spec.CaptureMode:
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
