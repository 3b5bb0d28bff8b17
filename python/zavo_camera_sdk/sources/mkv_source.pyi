"""
MkvSource: replay of a kit recording as a frame source (realtime or every frame).

Settings (seconds; read at each use, so a host or a test may change them):
  _PUMP_JOIN_S = 2.0: how long close() waits for the pump thread.
  _PAUSE_POLL_S = 0.05: how long the pump waits while gated, holding or parked, and a paused every-frame grab at most.
  _MAX_PACE_SLEEP_S = 0.5: the longest single pacing sleep.
"""
from __future__ import annotations
import collections.abc
import logging
import os
import typing
from zavo_camera_sdk._log_util import log_once
from zavo_camera_sdk._log_util import log_step
import zavo_camera_sdk.calibration.base
import zavo_camera_sdk.cameras.camera_spec
import zavo_camera_sdk.sources.base
from zavo_camera_sdk.sources.base import FrameSource
import zavo_camera_sdk.sources.types
from zavo_camera_sdk.sources.types import CameraInfo
from zavo_camera_sdk.sources.types import RawFrame
__all__: list[str] = ['MkvSource']
class _Container:
    """
    An open recording for the reader functions.
    """
    def __enter__(self) -> typing.Any:
        ...
    def __exit__(self, *args: typing.Any) -> None:
        ...
    def __init__(self, path: typing.Any) -> None:
        ...
    def close(self) -> None:
        ...
class MkvSource(zavo_camera_sdk.sources.base.FrameSource):
    """
    Replays a recording made by the kit's MkvRecorder as a frame source.
    
    MkvSource(path, replay_mode="realtime", loop=False, build_frame_index=True)
    
    "realtime" replays at the recorded speed on the pump thread "zavo-mkv-pump": every frame goes to the fan-out callbacks, and grab() returns the newest one (frames nobody took count as drops). "every_frame" starts no thread: each grab() demuxes the next frame, so the source drops none, and the fan-out is not called. Whether a DepthPipeline then delivers every frame is decided by its output_drop_policy: the default "drop_oldest" drops packets the program has not taken when its output queue is full; "block" delivers every one.
    
    Timestamps (RawFrame.pts_us) are microseconds from the recording's first frame, stored in whole milliseconds: a frame recorded at 66666 us replays at 67000. A DepthPipeline does not end at the end of the file; see DepthPipeline's help for stopping at the last frame.
    
    At the end of the file a realtime replay with loop=False pauses itself: is_paused turns True and grab() waits out its time-out and returns None. resume() alone brings no further frame; a seek or a step shows the frame at the new position (one frame while still paused, playing on after resume()). With loop=True it starts again at the first frame, without a pacing delay; sequence numbers keep counting. An every-frame replay returns None from grab() at the end of the file, or the first frame again with loop=True.
    """
    def __init__(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], replay_mode: typing.Literal['realtime', 'every_frame'] = 'realtime', loop: bool = False, build_frame_index: bool = True) -> None:
        """
        Reads the recording's calibration at once (a file that cannot be read is reported when a pipeline is built on it or at open()); replay_mode "realtime" or "every_frame"; loop=True starts again at the first frame at the end; build_frame_index=False skips the frame index (no steps, no source_frame_idx).
        """
    def _advance_calibration_to(self, pts_us: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def _advance_camera_state_to(self, pts_us: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def _seek_to_frame_idx(self, idx: typing.SupportsInt | typing.SupportsIndex) -> None:
        ...
    def add_fanout(self, cb: collections.abc.Callable[[zavo_camera_sdk.sources.types.RawFrame], None]) -> None:
        """
        Registers cb(raw_frame), called on the pump thread with every frame of a realtime replay (never in every-frame mode); an exception it raises is logged and the next callback still runs.
        """
    def close(self) -> None:
        """
        Stops the pump (joined for at most _PUMP_JOIN_S seconds (2.0 by default)) and releases the recording; any number of times.
        """
    def get_pump_stats(self) -> tuple[int, int]:
        """
        (grabbed, dropped) frames since the last call: dropped counts realtime frames replaced before anybody took them. Always (1, 0) in every-frame mode.
        """
    def grab(self, timeout: float | None = 1.0) -> zavo_camera_sdk.sources.types.RawFrame | None:
        """
        The next frame, or None: realtime mode waits up to `timeout` seconds for the newest frame (None or an infinite time-out: no limit; 0 or less: no wait; NaN is a ValueError); every-frame mode demuxes the next one.
        """
    def list_camera_controls(self) -> list[zavo_camera_sdk.cameras.camera_spec.CameraControl]:
        """
        The camera's platform controls with the values recorded at the replay position; [] without a known SKU.
        """
    def open(self) -> zavo_camera_sdk.sources.types.CameraInfo:
        """
        Opens the recording (tags, histories, frame index), starts the pump in realtime mode and returns the CameraInfo. A second call starts again from a clean state.
        """
    def pause(self) -> None:
        """
        Pauses the replay: grab() gives no frame until resume(), a seek or a step.
        """
    def remove_fanout(self, cb: collections.abc.Callable[[zavo_camera_sdk.sources.types.RawFrame], None]) -> None:
        """
        Unregisters one registration of cb; unknown cb: nothing.
        """
    def resume(self) -> None:
        """
        Plays on from the current position after a pause.
        """
    def seek_relative_us(self, pts_us: float) -> None:
        """
        Moves to a point of the recording's timeline (microseconds from its first frame); a paused replay shows one frame there, and steps go on from there. A target before the start or past the end (any size, infinities too) goes to the first or the last frame; NaN is a ValueError. A move the demuxer refuses is logged as "seek failed" and changes nothing.
        """
    def step_one_backward(self) -> None:
        """
        One frame back through the frame index (needs build_frame_index=True).
        """
    def step_one_forward(self) -> None:
        """
        One frame forward through the frame index (needs build_frame_index=True).
        """
    @property
    def _build_frame_index(self) -> bool:
        ...
    @property
    def _cal_history(self) -> list[typing.Any]:
        ...
    @property
    def _camera_name(self) -> str:
        ...
    @property
    def _camera_serial(self) -> str:
        ...
    @property
    def _camera_state_history(self) -> list[typing.Any]:
        ...
    @property
    def _current_camera_state(self) -> typing.Any:
        ...
    @property
    def _current_idx(self) -> int:
        ...
    @property
    def _demux_generation(self) -> int:
        ...
    @property
    def _embedded_camera_controls(self) -> typing.Any:
        ...
    @property
    def _embedded_camera_info(self) -> typing.Any:
        ...
    @property
    def _fps_target(self) -> float:
        ...
    @property
    def _frame_pts(self) -> list[int]:
        ...
    @property
    def _info(self) -> zavo_camera_sdk.sources.types.CameraInfo | None:
        ...
    @property
    def _last_emitted_pts_us(self) -> int:
        ...
    @property
    def _loop(self) -> bool:
        ...
    @property
    def _patch_calibration_cache_size(self) -> int:
        ...
    @property
    def _path(self) -> str:
        ...
    @property
    def _preload_error(self) -> typing.Any:
        """
        Why the constructor found no calibration in the file (it could not read it, or the camera_info.json attachment or its base_calibration is missing or invalid), or None.
        """
    @property
    def _pump_alive(self) -> bool:
        ...
    @property
    def _pump_exited(self) -> bool:
        ...
    @property
    def _pump_thread(self) -> typing.Any:
        ...
    @property
    def _replay_mode(self) -> str:
        ...
    @property
    def _sequence(self) -> int:
        ...
    @property
    def active_calibration(self) -> zavo_camera_sdk.calibration.base.Calibration | None:
        """
        The calibration in force at the replay position: the base calibration with the recorded calibration changes up to there.
        """
    @property
    def base_calibration(self) -> zavo_camera_sdk.calibration.base.Calibration | None:
        """
        The calibration stored with the recording (a Calibration), or None when the file has none or could not be read.
        """
    @property
    def camera_controls_snapshot(self) -> dict[str, typing.Any] | None:
        """
        The camera controls recorded at the start (a dict of name to value), or None.
        """
    @property
    def clock_domain(self) -> str:
        """
        The clock of the recorded timestamps, "linux_monotonic" unless the file names another.
        """
    @property
    def duration_us(self) -> int:
        """
        The recording's length in microseconds, known from construction; 0 when the file gives none.
        """
    @property
    def fourcc(self) -> str:
        """
        The recorded frames' pixel format: "MJPG" (JPEG) or "YUYV"; "MJPG" before open(). Another codec is reported by its name (such as "H264") and refused by open().
        """
    @property
    def is_live(self) -> bool:
        """
        Always False: a replay.
        """
    @property
    def is_mono(self) -> bool:
        """
        True when the recorded capture mode is not stereo: each frame holds one eye. Known from construction.
        """
    @property
    def is_pausable(self) -> bool:
        """
        Always True.
        """
    @property
    def is_paused(self) -> bool:
        """
        True after pause(), and when a realtime replay paused itself at the end of the file.
        """
    @property
    def is_seekable(self) -> bool:
        """
        Always True.
        """
    @property
    def mode_slug(self) -> str | None:
        """
        The recorded capture mode, such as "1280x720@30/MJPG/stereo" (per-eye size); None when the recording names none.
        """
    @property
    def t0_monotonic_ns(self) -> int:
        """
        The recording camera's CLOCK_MONOTONIC time in nanoseconds of pts_us 0; 0 before open() or when the file has none.
        """
    @property
    def t0_utc_ns(self) -> int:
        """
        The UTC time in nanoseconds (since the Unix epoch) at which the first frame was written; 0 before open() or when the file has none.
        """
def _parse_attachment_json(blobs: dict[typing.Any, typing.Any], filename: str) -> typing.Any:
    """
    The decoded JSON of one attachment; None when absent or malformed.
    """
def _read_attachment_blobs(container: _Container) -> dict[typing.Any, typing.Any]:
    """
    Attachment name -> bytes.
    """
def _read_subtitle_tracks(container: _Container, titles: collections.abc.Sequence[str]) -> dict[typing.Any, typing.Any]:
    """
    Titled JSON subtitle tracks as {title: [(rel_us, payload), ...]} in file order (one demux pass).
    """
_LOGGER: logging.Logger
_MAX_PACE_SLEEP_S: float = 0.5
_PAUSE_POLL_S: float = 0.05
_PUMP_JOIN_S: float = 2.0
_VALID_REPLAY_MODES: tuple[str, ...]
