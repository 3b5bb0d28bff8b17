"""
FrameSource: the interface between frame sources and their users, with its defaults.
"""
from __future__ import annotations
import zavo_camera_sdk.platform.base
import zavo_camera_sdk.calibration.base
import collections.abc
import numpy
import typing
import zavo_camera_sdk.cameras.camera_spec
import zavo_camera_sdk.sources.types
__all__: list[str] = ['FrameSource']
class FrameSource:
    """
    Base of the frame sources. The base keeps no state, so a subclass need not call its __init__.
    
    A subclass defines:
      open() -> CameraInfo, close(), grab(timeout=1.0) -> RawFrame or None
      is_live, mode_slug, is_seekable, and when seekable seek_relative_us(us), step_one_forward(), step_one_backward() and duration_us
      t0_monotonic_ns, base_calibration, active_calibration
    and sets:
      _info: the CameraInfo its open() returns, when its frames are YUYV (fourcc "YUYV") and it keeps the base's decode_to_bgr, which reads the frame size from _info; without it no YUYV frame decodes, and a pipeline over the source stops with an error naming _info once the first frames of a run all failed.
    
    The base's defaults, which a subclass may override: fourcc ("MJPG"), decode_to_bgr, get_pump_stats, add_fanout, remove_fanout, is_pausable, is_paused, pause, resume, t0_utc_ns, pts_to_monotonic_ns, pts_to_utc_ns, camera_controls, list_camera_controls. Read with defaults when absent: camera_info, _embedded_camera_info, is_mono.
    """
    def open(self) -> zavo_camera_sdk.sources.types.CameraInfo:
        """Opens the source and returns what it delivers."""
    def close(self) -> None:
        """Closes the source; a second close does nothing."""
    def grab(self, timeout: float = 1.0) -> zavo_camera_sdk.sources.types.RawFrame | None:
        """The next frame, or None when none came within `timeout` seconds."""
    @property
    def is_live(self) -> bool:
        """True for a camera, False for a replay."""
    @property
    def mode_slug(self) -> str | None:
        """The capture mode's slug."""
    @property
    def is_seekable(self) -> bool:
        """True when seek_relative_us and the single-frame steps work."""
    @property
    def t0_monotonic_ns(self) -> int | None:
        """The host monotonic time of the first frame, in ns."""
    @property
    def base_calibration(self) -> zavo_camera_sdk.calibration.base.Calibration | None:
        """The calibration the source was opened with."""
    @property
    def active_calibration(self) -> zavo_camera_sdk.calibration.base.Calibration | None:
        """The calibration of the frame last delivered."""
    def __init__(self) -> None:
        ...
    def add_fanout(self, cb: collections.abc.Callable[[zavo_camera_sdk.sources.types.RawFrame], None]) -> None:
        ...
    def decode_to_bgr(self, raw: zavo_camera_sdk.sources.types.RawFrame) -> numpy.ndarray | None:
        """
        BGR image of a frame: packed YUYV at the size of self._info (the CameraInfo that open() returned, which a subclass sets), else a JPEG; None when decoding gives nothing, as for YUYV while _info is unset.
        """
    def get_pump_stats(self) -> tuple[int, int]:
        """
        (grabbed, dropped) since the last call.
        """
    def list_camera_controls(self) -> list[zavo_camera_sdk.cameras.camera_spec.CameraControl]:
        """
        The camera's controls as CameraControl records with their current values; [] (the default).
        """
    def pause(self) -> None:
        ...
    def pts_to_monotonic_ns(self, pts_us: typing.SupportsIndex) -> int | None:
        """
        The CLOCK_MONOTONIC time in nanoseconds of a frame's pts_us: t0_monotonic_ns + pts_us * 1000; None while t0_monotonic_ns is None.
        """
    def pts_to_utc_ns(self, pts_us: typing.SupportsIndex) -> int | None:
        """
        The UTC time in nanoseconds of a frame's pts_us: t0_utc_ns + pts_us * 1000; None while t0_utc_ns is None.
        """
    def remove_fanout(self, cb: collections.abc.Callable[[zavo_camera_sdk.sources.types.RawFrame], None]) -> None:
        ...
    def resume(self) -> None:
        ...
    @property
    def camera_controls(self) -> zavo_camera_sdk.platform.base.CameraControls | None:
        """
        The live camera's control handle (get(name), set(name, value)), or None (the default; a replay has none).
        """
    @property
    def fourcc(self) -> str:
        ...
    @property
    def is_pausable(self) -> bool:
        ...
    @property
    def is_paused(self) -> bool:
        ...
    @property
    def t0_utc_ns(self) -> int | None:
        """
        The UTC time in nanoseconds of pts_us 0, or None (the default).
        """
