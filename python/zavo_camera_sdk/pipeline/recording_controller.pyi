"""
RecordingController: the pipeline's recording handle.
"""
from __future__ import annotations
import logging
import typing
from zavo_camera_sdk.pipeline.recorder import MkvRecorder
import zavo_camera_sdk.sources.base
__all__: list[str] = ['RecordingController']
class _RecordingControllerCore:
    pass
class RecordingController(_RecordingControllerCore):
    """
    The pipeline's recording handle: one recording at a time, each with a fresh MkvRecorder over the source. Frames reach the recorder through the source's fan-out (live camera, realtime replay) or, for a source whose fan-out delivers nothing (every-frame replay), through feed_worker_rate.
    """
    def __init__(self, *, source: zavo_camera_sdk.sources.base.FrameSource, info_provider: typing.Any, camera_controls_provider: typing.Any) -> None:
        ...
    def _on_pump_frame(self, raw: typing.Any) -> None:
        """
        The fan-out callback.
        """
    def feed_worker_rate(self, raw: typing.Any) -> None:
        """
        The worker's road: feeds only a source whose fan-out delivers no frames.
        """
    def pause(self) -> None:
        ...
    def resume(self) -> None:
        ...
    def start(self, path: typing.Any, *, camera_controls: typing.Any = None, camera_info_payload: typing.Any) -> None:
        """
        Starts a new recording at path. RuntimeError while one runs or before the pipeline opened its source.
        """
    def status(self) -> typing.Any:
        """
        The recorder's RecordingStatus, or None without a recorder.
        """
    def stop(self) -> typing.Any:
        """
        Stops the recording and returns its RecordingResult. RuntimeError "not recording".
        """
    def write_calibration_update(self, calibration_dict: typing.Any, pts_us: typing.Any) -> None:
        """
        Adds the calibration in force to the recording's calibration track at the source time pts_us.
        """
    @property
    def _camera_controls_provider(self) -> typing.Any:
        ...
    @property
    def _info_provider(self) -> typing.Any:
        ...
    @property
    def _recorder(self) -> typing.Any:
        ...
    @property
    def _source(self) -> typing.Any:
        ...
    @property
    def _source_fans_out(self) -> bool:
        ...
    @property
    def is_paused(self) -> bool:
        ...
    @property
    def is_running(self) -> bool:
        ...
_LOGGER: logging.Logger
