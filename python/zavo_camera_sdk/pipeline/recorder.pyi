"""
MkvRecorder: records a frame source into an MKV file on its writer thread.

Settings (seconds; read at each use, so a host or a test may change them):
  _QUEUE_WAIT_S = 0.5: how long the writer waits for a frame before it looks round.
  _CAMERA_STATE_PERIOD_S = 1.0: how often the writer records the camera's state.
  _STOP_JOIN_S = 10.0: how long stop() waits for the writer to finish the file.
"""
from __future__ import annotations
import collections.abc
import dataclasses
import logging
import os
import typing
import typing_extensions
import zavo_camera_sdk.pipeline.types
import zavo_camera_sdk.sources.types
__all__: list[str] = ['MkvRecorder']
@dataclasses.dataclass(init=False)
class _MetadataEvent:
    """
    _MetadataEvent(*, pts_us: int, payload: bytes, track: str)
    """
    pts_us: int
    payload: bytes
    track: str
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]
    __match_args__: typing.ClassVar[tuple[str, ...]]
    def __init__(self, *, pts_us: typing.SupportsIndex, payload: bytes, track: str) -> None:
        ...
class MkvRecorder:
    """
    Records one frame source into one MKV file.
    
    One recorder serves one recording: construct it, start(), feed(raw) every RawFrame and
    write_calibration_update(dict, pts_us) every calibration change, then stop(), which returns a
    RecordingResult. Every call but stop() returns at once: a writer thread "zavo-mkv-writer" opens,
    writes and closes the file. Feeding never waits; a frame that finds the queue full is dropped
    and counted in `dropped`.
    
    Required parameters (by position or keyword, in this order):
      path                      str or path object of the .mkv file; start() creates its parent folders.
                                A FIFO, a device, a socket or a folder there is refused (ValueError),
                                and so is the file a replay of this process reads or another
                                recording of this process writes.
                                status().path and the result's path are this object as passed.
      width, height             pixel size of the whole frame in each payload (both eyes side by side
                                for a stereo camera), for example 2560 and 720; both must be positive.
      clock_domain              clock of the source's timestamps, written as the CAPTURE_CLOCK_DOMAIN
                                tag: "linux_monotonic" for a camera on Linux (a replay passes on the
                                value it recorded).
      camera_info_payload       dict written as the attachment "camera_info.json": "serial_number",
                                "sku", "model_name" and "base_calibration" (a calibration dict, as
                                Calibration.to_dict() gives it). A replay of the file takes its
                                calibration from camera_info_payload["base_calibration"].
      t0_monotonic_ns_provider  callable without arguments, called once on the writer thread at the
                                first frame: returns the source's CLOCK_MONOTONIC time in nanoseconds
                                of its pts_us 0 (a source's t0_monotonic_ns), as an int; None fails
                                the recording.
      camera_controls_provider  callable without arguments, called on the writer thread at the first
                                frame and then at most once a second: returns a dict from camera-control
                                name to number (the camera state), or None / {} for nothing to write.
      capture_mode_slug         the source's capture-mode slug, such as "1280x720@30/MJPG/stereo"
                                (per-eye size, frame rate, fourcc, "/stereo" for stereo modes), or
                                None / "" when the source names no mode.
    
    Optional: camera_controls (dict written as the camera state at time 0), camera_name,
    camera_serial, fps_target (30.0; only the FPS_TARGET tag), max_queue (64; 0 or less: no bound),
    source_fourcc ("MJPG" or "YUYV"; YUYV fed for an MJPG capture mode is encoded to JPEG) and
    jpeg_quality (90; 1 to 100). Every value a replay could not read back is refused here: text
    fields must be str, fps_target a finite number above 0, camera_controls numbers.
    
    Timestamps are kept in whole milliseconds: a replay gives each pts_us rounded to the nearest
    millisecond (66666 comes back as 67000).
    
    Frames need increasing pts_us (equal values are kept and replay one by one; an exact copy of the
    frame before, same pts_us and payload, is not written again); a frame whose pts_us goes back, or
    lies too far from the first frame for the file's timestamps, is refused and counted in `dropped`,
    never in `frames`; so is every other
    frame fed and not written (a YUYV payload of the wrong length, a failed JPEG encode, frames still
    queued when the writer fails). A recording that ends before anything was written (stopped before
    its first frame, or its writer failed first) leaves no file at path, and a file that was already
    there stays as it was: the recording grows under a hidden name beside it and takes its place with
    its first frame. The result then says frames == 0 (a Matroska file without any packet could not be
    read back). Once the writer has failed, every frame fed is counted in `dropped`.
    
    A calibration update stamped before the first frame, or before an update already written, goes in
    at the latest offset of its track: the file keeps no time before its first frame, and the track
    keeps the written order, so the last update written is the one in effect there. A writer failure is not
    raised: status().error and the result's error hold "TypeName: message". A failed write (a full
    disk) shows there at once; the recording keeps what reached the disk, and the result counts only
    the frames the file holds.
    """
    def __init__(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], width: typing.SupportsIndex, height: typing.SupportsIndex, clock_domain: str, camera_info_payload: collections.abc.Mapping[str, typing.Any], t0_monotonic_ns_provider: typing.Callable[[], typing.SupportsIndex | None], camera_controls_provider: typing.Callable[[], collections.abc.Mapping[str, float] | None], capture_mode_slug: str | None, camera_controls: collections.abc.Mapping[str, float] | None = None, camera_name: str = '', camera_serial: str = '', fps_target: float = 30.0, max_queue: typing.SupportsIndex = 64, source_fourcc: str = 'MJPG', jpeg_quality: typing.SupportsIndex = 90) -> None:
        """
        Checks and keeps the arguments (see the class help); opens no file and starts no thread.
        """
    def feed(self, raw: zavo_camera_sdk.sources.types.RawFrame) -> None:
        """
        Queues one RawFrame without waiting; a full queue drops it and counts it.
        """
    def pause(self) -> None:
        """
        Sets the paused flag (is_paused, status().is_paused). The recorder still writes what it is fed: its feeders (a pipeline's recording) skip frames while it is set.
        """
    def resume(self) -> None:
        """
        Clears the paused flag.
        """
    def start(self) -> None:
        """
        Starts the writer thread, which opens the file.
        """
    def status(self) -> zavo_camera_sdk.pipeline.types.RecordingStatus:
        """
        A RecordingStatus now: is_recording, path, frames_written, bytes_written, dropped, duration_s, is_paused and error.
        """
    def stop(self) -> zavo_camera_sdk.pipeline.types.RecordingResult:
        """
        Drains the queue, closes the file and returns the RecordingResult. Waits for the writer up to the module's _STOP_JOIN_S seconds (10.0 by default) (None or inf: without limit; 0 or less: not at all); a writer still busy then leaves the file unfinished and the result's error says so.
        """
    def write_calibration_update(self, calibration_dict: collections.abc.Mapping[str, typing.Any], pts_us: typing.SupportsIndex) -> None:
        """
        Queues a calibration dict for the calibration track at the source time pts_us.
        """
    @property
    def _camera_controls(self) -> typing.Any:
        ...
    @property
    def _camera_controls_provider(self) -> typing.Any:
        ...
    @property
    def _camera_info_payload(self) -> typing.Any:
        ...
    @property
    def _camera_name(self) -> typing.Any:
        ...
    @property
    def _camera_serial(self) -> typing.Any:
        ...
    @property
    def _capture_mode_slug(self) -> str:
        ...
    @property
    def _clock_domain(self) -> typing.Any:
        ...
    @property
    def _error(self) -> str | None:
        ...
    @property
    def _first_pts_us(self) -> int | None:
        ...
    @property
    def _fps_target(self) -> float:
        ...
    @property
    def _height(self) -> int:
        ...
    @property
    def _jpeg_quality(self) -> int:
        ...
    @property
    def _metadata_dropped(self) -> int:
        ...
    @property
    def _native_recorder(self) -> typing_extensions.CapsuleType:
        ...
    @property
    def _path(self) -> typing.Any:
        ...
    @property
    def _record_started_iso(self) -> str:
        ...
    @property
    def _source_fourcc(self) -> str:
        ...
    @property
    def _t0_monotonic_ns(self) -> int | None:
        ...
    @property
    def _t0_provider(self) -> typing.Any:
        ...
    @property
    def _t0_utc_ns(self) -> int | None:
        ...
    @property
    def _thread(self) -> typing.Any:
        ...
    @property
    def _transcode_yuyv_to_mjpeg(self) -> bool:
        ...
    @property
    def _width(self) -> int:
        ...
    @property
    def _writer_alive(self) -> bool:
        ...
    @property
    def is_paused(self) -> bool:
        """
        The paused flag.
        """
    @property
    def is_running(self) -> bool:
        """
        True from start() until stop(), or until the writer failed (status().error then says why).
        """
_CAL_TRACK_TITLE: str = 'calibration'
_CAMERA_STATE_PERIOD_S: float = 1.0
_LOGGER: logging.Logger
_QUEUE_WAIT_S: float = 0.5
_RECORDING_SCHEMA_VERSION: int = 3
_STATE_TRACK_TITLE: str = 'camera_state'
_STOP_JOIN_S: float = 10.0
_TIME_BASE: int = 1000000
