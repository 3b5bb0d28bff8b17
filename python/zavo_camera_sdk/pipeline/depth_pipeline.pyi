"""
DepthPipeline: a frame source and a depth backend joined by a worker thread.

Settings (seconds; read at each use, so a host or a test may change them):
  _CMD_TIMEOUT_FAST_S = 2.0: how long a control, filter or stream-gate setter waits for the worker.
  _CMD_TIMEOUT_SLOW_S = 10.0: how long a calibration change, a seek or a step waits for the worker.
  _WORKER_STOP_GRACE_S = 5.0: how long stop() waits for the worker to end.
  _INFLIGHT_DRAIN_BUDGET_S = 2.0: how long the worker waits, in all, for the inferences in flight before a rebuild, a seek or a step.
  _EOF_POLL_INTERVAL_S = 0.05: how long the worker waits after a grab that gave no frame before the next.
"""
from __future__ import annotations
import collections.abc
import logging
import os
import types
import typing
import zavo_camera_sdk._controls
from zavo_camera_sdk._controls import BoolControl
from zavo_camera_sdk._controls import Control
from zavo_camera_sdk._controls import ControlOwner
from zavo_camera_sdk._controls import StrControl
import zavo_camera_sdk._log_util
from zavo_camera_sdk._log_util import log_step
import zavo_camera_sdk.calibration.base
from zavo_camera_sdk.calibration.base import Calibration
import zavo_camera_sdk.cameras.camera_spec
from zavo_camera_sdk.filters import Filter
from zavo_camera_sdk.filters import default_filter_chain
import zavo_camera_sdk.inference.base
from zavo_camera_sdk.inference.base import DepthInferenceBase
from zavo_camera_sdk.inference.inferences.rectify_only import RectifyOnlyInference
import zavo_camera_sdk.pipeline.commands
from zavo_camera_sdk.pipeline.commands import _Command
from zavo_camera_sdk.pipeline.commands import _InflightSlot
from zavo_camera_sdk.pipeline.commands import _SeekCommand
from zavo_camera_sdk.pipeline.commands import _SetCalibrationControlCommand
from zavo_camera_sdk.pipeline.commands import _SetFilterCommand
from zavo_camera_sdk.pipeline.commands import _SetInferenceControlCommand
from zavo_camera_sdk.pipeline.commands import _SetPipelineControlCommand
from zavo_camera_sdk.pipeline.commands import _SetStreamEnabledCommand
from zavo_camera_sdk.pipeline.commands import _StepReplayCommand
from zavo_camera_sdk.pipeline.commands import _TriggerSnapshotCommand
from zavo_camera_sdk.pipeline.commands import _UpdateCalibrationCommand
from zavo_camera_sdk.pipeline.metrics import MetricsCollector
from zavo_camera_sdk.pipeline.postprocessor import Postprocessor
from zavo_camera_sdk.pipeline.recording_controller import RecordingController
import zavo_camera_sdk.pipeline.types
from zavo_camera_sdk.pipeline.types import FramePacket
from zavo_camera_sdk.pipeline.types import PipelineMetrics
from zavo_camera_sdk.pipeline.types import RecordingResult
from zavo_camera_sdk.pipeline.types import RecordingStatus
from zavo_camera_sdk.sources._resolve import resolve_source_arg as _resolve_source_arg
import zavo_camera_sdk.sources.base
from zavo_camera_sdk.sources.base import FrameSource
import zavo_camera_sdk.sources.types
from zavo_camera_sdk.sources.types import CameraInfo
from zavo_camera_sdk.sources.types import RawFrame
__all__: list[str] = ['DepthPipeline']
class DepthPipeline(zavo_camera_sdk._controls.ControlOwner):
    """
    A frame source and a depth backend joined by a worker thread that emits FramePackets.
    
    DepthPipeline(source=None, *, inference=None, enable_raw=False, enable_rectified=False,
                  enable_disparity=False, enable_depth=True, enable_cloud=False, max_output_queue=4,
                  pipeline_depth=2, output_drop_policy="drop_oldest", photo_mode=False)
    
      source              a frame source (MkvSource, CameraSource or a FrameSource subclass), the path
                          of a recording (replayed in real time), or None for the first connected
                          camera. It must carry a calibration.
      inference           a depth backend (as zavo_camera_sdk.inference.build_inference makes one), a
                          (backend slug, variant) pair built on the spot, such as ("sgbm", "360x640"),
                          or None for DEFAULT_INFERENCE. A variant "HxW" names the model canvas in
                          pixels, height first.
      enable_*            the stream gates at start (see set_stream_enabled): by default depth only.
      max_output_queue    how many packets wait for the program; 0 or less: no bound.
      pipeline_depth      how many inferences may be in flight at once (at least 1).
      output_drop_policy  what a full output queue does: "drop_oldest" drops the oldest waiting packet
                          for the new one (counted in metrics.output_drops), also in an every-frame
                          replay; "block" makes the worker wait until the program takes a packet (a
                          live camera or a realtime replay then drops frames at the source, counted in
                          metrics.camera_drops). Use "block" where every frame matters.
      photo_mode          run inference only for snapshots armed by trigger_snapshot().
    
    Construction opens nothing and starts no thread. start() warms the backend up, opens the source
    and starts the worker "zavo-pipeline-worker"; stop() ends it. A with block does both. One
    pipeline serves one source: a new source means a new pipeline.
    
    Packets come from get(timeout), get_snapshot(timeout) or iteration. The worker does not end at
    the end of a replay: it waits for more frames (a seek or a step may bring some). get(timeout)
    then returns None once its time-out has passed, and `for packet in pipe:` waits for ever after
    the last frame. To stop at the end of a recording, stop at its last frame: packet.source_frame_idx
    is the frame's position in the recording, which has len(source._frame_pts) frames once start()
    has opened the source (the list is empty before). A realtime
    replay also pauses itself at the end of the file (is_paused turns True).
    
    Units: depth and point clouds in metres, disparity in canvas pixels, times in microseconds
    (pts_us) or nanoseconds (*_ns). Controls, stream gates and calibration can be changed from any
    thread while the pipeline runs; the change is applied by the worker between two frames.
    """
    DEFAULT_INFERENCE: typing.ClassVar[tuple[str, ...]]
    _COMMAND_HANDLERS: typing.ClassVar[dict[typing.Any, typing.Any]]
    def __enter__(self) -> typing.Self:
        """
        Starts the pipeline and returns it.
        """
    def __exit__(self, arg0: type[BaseException] | None, arg1: BaseException | None, arg2: types.TracebackType | None) -> None:
        """
        Stops the pipeline; an exception of the with block goes on.
        """
    def __init__(self, source: zavo_camera_sdk.sources.base.FrameSource | str | bytes | os.PathLike[str] | os.PathLike[bytes] | None = None, *, inference: zavo_camera_sdk.inference.base.DepthInferenceBase | tuple[str, str] | None = None, enable_raw: bool = False, enable_rectified: bool = False, enable_disparity: bool = False, enable_depth: bool = True, enable_cloud: bool = False, max_output_queue: typing.SupportsIndex = 4, pipeline_depth: typing.SupportsIndex = 2, output_drop_policy: typing.Literal['drop_oldest', 'block'] = 'drop_oldest', photo_mode: bool = False) -> None:
        """
        Resolves the source (a frame source, a recording's path, or None for the first camera) and takes or builds the backend (a depth backend, a (slug, variant) tuple such as ("sgbm", "360x640"), or None for DEFAULT_INFERENCE). max_output_queue 0 or less: no bound; output_drop_policy "drop_oldest" or "block" (see the class help). Opens nothing and starts no thread.
        """
    def __iter__(self) -> _PacketIterator:
        """
        Iterates the packets while the pipeline runs. A pipeline that is not running is started at the first packet asked for and stopped when the loop ends, breaks or raises. The loop ends only when the pipeline stops (stop() from another thread, or an error): over a replay it waits for ever after the last frame, so break at the recording's last frame (see the class help).
        """
    def _apply_stream_enabled(self, arg0: zavo_camera_sdk.pipeline.commands._SetStreamEnabledCommand) -> None:
        ...
    def _derive_camera_info_payload(self) -> typing.Any:
        ...
    def _drain_inflight_for_rebuild(self) -> None:
        ...
    def _exec_command(self, cmd: typing.Any) -> None:
        """
        Runs one command through _COMMAND_HANDLERS (worker side).
        """
    def _handle_seek(self, cmd: zavo_camera_sdk.pipeline.commands._Command) -> None:
        ...
    def _handle_set_calibration_control(self, cmd: zavo_camera_sdk.pipeline.commands._Command) -> None:
        ...
    def _handle_set_filter(self, cmd: zavo_camera_sdk.pipeline.commands._Command) -> None:
        ...
    def _handle_set_inference_control(self, cmd: zavo_camera_sdk.pipeline.commands._Command) -> None:
        ...
    def _handle_set_pipeline_control(self, cmd: zavo_camera_sdk.pipeline.commands._Command) -> None:
        ...
    def _handle_set_stream_enabled(self, cmd: zavo_camera_sdk.pipeline.commands._Command) -> None:
        ...
    def _handle_step_replay(self, cmd: zavo_camera_sdk.pipeline.commands._Command) -> None:
        ...
    def _handle_trigger_snapshot(self, cmd: zavo_camera_sdk.pipeline.commands._Command) -> None:
        ...
    def _handle_update_calibration(self, cmd: zavo_camera_sdk.pipeline.commands._Command) -> None:
        ...
    def _snapshot_camera_controls(self) -> dict[typing.Any, typing.Any]:
        ...
    def get(self, timeout: float | None = None) -> zavo_camera_sdk.pipeline.types.FramePacket | None:
        """
        The oldest packet of the output queue (a FramePacket), waiting up to `timeout` seconds; None once the time-out has passed without one. The end of a replay is not signalled: get() then returns None after its time-out. None or inf: waits while the pipeline runs. A pipeline that is not running (before start(), after stop() or a crash) is not waited for: get() returns a packet still queued, else None at once; call start() first, or use `with DepthPipeline(...) as pipe:`. RuntimeError on the pipeline's worker thread (a filter, the backend or the source), which cannot wait for its own packets; the same holds for get_snapshot() and iteration.
        """
    def get_camera_control(self, name: str) -> float | None:
        """
        One control's value: read from the camera, or as the source lists it when it has no handle.
        """
    def get_snapshot(self, timeout: float | None = None) -> zavo_camera_sdk.pipeline.types.FramePacket | None:
        """
        The first packet whose is_snapshot is true, dropping the others, within `timeout` seconds (an overall deadline; None: no limit); None when none came. Without a limit outside photo mode (or once it is turned off) RuntimeError, since no packet would ever come.
        """
    def inference_info(self) -> dict[str, typing.Any]:
        """
        The depth backend: {"slug", "label", "input_size" ([height, width] of the model canvas in pixels), "controls" (descriptor dicts), "state" (values now)}.
        """
    def list_camera_controls(self) -> list[zavo_camera_sdk.cameras.camera_spec.CameraControl]:
        """
        The source camera's controls as CameraControl records with their current values; a replay lists the values recorded at its position; [] for a source without controls.
        """
    def list_filters(self) -> list[dict[str, typing.Any]]:
        """
        One dict per filter of the chain, in order: {"slug", "label", "operates_on", "controls", "state"}; change a control with set_filter_control(slug, name, value).
        """
    def pause(self) -> None:
        """
        Pauses the source.
        """
    def pause_recording(self) -> None:
        """
        Pauses the running recording: frames are not written until resume_recording().
        """
    def pipeline_info(self) -> dict[str, typing.Any]:
        """
        {"controls": the pipeline's control descriptors as dicts, "state": their values now}.
        """
    def pts_to_monotonic_ns(self, pts_us: typing.SupportsIndex) -> int | None:
        """
        The source's CLOCK_MONOTONIC time in nanoseconds of a packet's pts_us (t0_monotonic_ns + pts_us * 1000); None when the source has no anchor yet.
        """
    def pts_to_utc_ns(self, pts_us: typing.SupportsIndex) -> int | None:
        """
        The UTC time in nanoseconds of a packet's pts_us (t0_utc_ns + pts_us * 1000); None when the source has no UTC anchor (a live camera).
        """
    def reset_camera_source(self) -> bool:
        """
        Closes and reopens a live camera in place; False (and nothing done) for any other source.
        """
    def resume(self) -> None:
        """
        Resumes the source.
        """
    def resume_recording(self) -> None:
        """
        Writes frames again after pause_recording().
        """
    def seek(self, *, monotonic_ns: typing.SupportsIndex | None = None, utc_ns: typing.SupportsIndex | None = None, relative_us: typing.SupportsIndex | None = None, fraction: float | None = None) -> None:
        """
        Moves the replay to a point given by one target (first given of relative_us, monotonic_ns, utc_ns, fraction) through the worker, waiting up to _CMD_TIMEOUT_SLOW_S seconds (10.0 by default) for it: queued packets are dropped, filters reset, numbering restarts at 0, and steps go on from the new position. A target before the start or past the end (any size, infinities too) goes to the first or the last frame; NaN is a ValueError. A call the worker does not answer in time (before start(), after stop(), or while it waits for room in a full output queue under output_drop_policy="block") returns None and the change stays queued: the worker applies it when it next takes commands. Called on the worker itself (from a filter, the backend or the source) it raises RuntimeError at once.
        """
    def set_calibration_control(self, name: str, value: bool | typing.SupportsIndex | float | str | None) -> bool | int | float | str | None:
        """
        Changes one control of the pipeline's calibration through the worker, waiting up to _CMD_TIMEOUT_SLOW_S seconds (10.0 by default) for it; returns the value applied. A call the worker does not answer in time (before start(), after stop(), or while it waits for room in a full output queue under output_drop_policy="block") returns the initial value None and the change stays queued: the worker applies it when it next takes commands. Called on the worker itself (from a filter, the backend or the source) it raises RuntimeError at once.
        """
    def set_camera_control(self, name: str, value: float) -> bool:
        """
        Writes one control on the source's camera; False when the source has no control handle.
        """
    def set_filter_control(self, filter_slug: str, name: str, value: bool | typing.SupportsIndex | float | str | None) -> bool | int | float | str | None:
        """
        Changes one control of the filter with SLUG filter_slug (see list_filters() for the filters and their controls) through the worker, waiting up to _CMD_TIMEOUT_FAST_S seconds (2.0 by default) for it; returns the value stored, converted to the control's type and clamped to its range. A call the worker does not answer in time (before start(), after stop(), or while it waits for room in a full output queue under output_drop_policy="block") returns the initial value None and the change stays queued: the worker applies it when it next takes commands. Called on the worker itself (from a filter, the backend or the source) it raises RuntimeError at once.
        """
    def set_inference_control(self, name: str, value: bool | typing.SupportsIndex | float | str | None) -> bool | int | float | str | None:
        """
        Changes one control of the depth backend (see inference_info() for its controls) through the worker, waiting up to _CMD_TIMEOUT_FAST_S seconds (2.0 by default) for it; returns the value stored, converted to the control's type and clamped to its range where the backend allows; a value the backend refuses (off the control's step, or one it cannot match with) raises ValueError saying what it takes. A call the worker does not answer in time (before start(), after stop(), or while it waits for room in a full output queue under output_drop_policy="block") returns the initial value None and the change stays queued: the worker applies it when it next takes commands. Called on the worker itself (from a filter, the backend or the source) it raises RuntimeError at once.
        """
    def set_pipeline_control(self, name: str, value: bool | typing.SupportsIndex | float | str | None) -> bool | int | float | str | None:
        """
        Sets photo_mode (bool), output_drop_policy ("drop_oldest" or "block") or replay_calibration_mode ("all", "exclude_controls" or "none"), through the worker while it runs (waiting up to _CMD_TIMEOUT_FAST_S seconds (2.0 by default)), at once otherwise; returns the value stored. A call the worker does not answer in time (before start(), after stop(), or while it waits for room in a full output queue under output_drop_policy="block") returns the initial value None and the change stays queued: the worker applies it when it next takes commands. Called on the worker itself (from a filter, the backend or the source) it raises RuntimeError at once.
        """
    def set_stream_enabled(self, name: str, enabled: bool, *, cascade: bool = False) -> tuple[bool, str]:
        """
        Switches one output stream on or off: "raw", "rectified", "disparity", "depth" (needs disparity) or "cloud" (needs disparity and depth). Switching on also switches on what it needs; switching off is refused while an enabled stream needs it, unless cascade=True switches those off too. Returns (applied, reason); the reason says why a switch was refused. While the worker runs the switch goes through it, waiting up to _CMD_TIMEOUT_FAST_S seconds (2.0 by default): a call it does not answer in time (while it waits for room in a full output queue under output_drop_policy="block") returns (False, '') and the switch is applied later; called on the worker itself it raises RuntimeError at once.
        """
    def start(self) -> None:
        """
        Warms the backend up, opens the source, rebuilds the geometry and starts the worker; RuntimeError "pipeline already running" while it runs or another start() is under way. A stop() from another thread during the start wins: start() raises RuntimeError with the pipeline stopped.
        """
    def start_recording(self, path: str | bytes | os.PathLike[str] | os.PathLike[bytes], camera_controls: collections.abc.Mapping[str, float] | None = None) -> None:
        """
        Starts recording the source's frames to an MKV file at path.
        """
    def step_replay(self, direction: typing.Literal['forward', 'backward'] = 'forward') -> None:
        """
        Moves the replay one frame "forward" or "backward" through the worker, waiting up to _CMD_TIMEOUT_SLOW_S seconds (10.0 by default) for it. A call the worker does not answer in time (before start(), after stop(), or while it waits for room in a full output queue under output_drop_policy="block") returns None and the change stays queued: the worker applies it when it next takes commands. Called on the worker itself (from a filter, the backend or the source) it raises RuntimeError at once.
        """
    def stop(self) -> None:
        """
        Stops the worker, aborts and shuts the backend down, closes the source and stops a running recording; each failing step is logged and the next still runs. While another thread's start() or stop() is under way it cancels that start or waits for that stop, and returns once the pipeline has stopped (within _WORKER_STOP_GRACE_S seconds (5.0 by default)).
        """
    def stop_recording(self) -> zavo_camera_sdk.pipeline.types.RecordingResult:
        """
        Stops the recording and returns its RecordingResult.
        """
    def trigger_snapshot(self) -> None:
        """
        Arms one inference for the next frame in photo mode; its packet has is_snapshot True (see get_snapshot).
        """
    def update_calibration(self, patch: collections.abc.Mapping[str, typing.Any]) -> None:
        """
        Applies a calibration patch (a dict, as Calibration.to_dict() gives it) through the worker, waiting up to _CMD_TIMEOUT_SLOW_S seconds (10.0 by default) for it; a running recording gets the calibration in force. A call the worker does not answer in time (before start(), after stop(), or while it waits for room in a full output queue under output_drop_policy="block") returns None and the change stays queued: the worker applies it when it next takes commands. Called on the worker itself (from a filter, the backend or the source) it raises RuntimeError at once.
        """
    @property
    def _filters(self) -> typing.Any:
        ...
    @property
    def _filters_by_slug(self) -> typing.Any:
        ...
    @property
    def _frame_number(self) -> int:
        ...
    @property
    def _inference(self) -> typing.Any:
        ...
    @property
    def _is_mono(self) -> bool:
        ...
    @property
    def _last_pts_us(self) -> int:
        """
        pts_us of the last frame grabbed, or the last seek's target.
        """
    @property
    def _output_queue_size(self) -> int:
        ...
    @property
    def _pipeline_depth(self) -> int:
        ...
    @property
    def _recording(self) -> typing.Any:
        ...
    @property
    def _rectify_only(self) -> bool:
        ...
    @property
    def _snapshot_pending(self) -> bool:
        ...
    @property
    def _source(self) -> typing.Any:
        ...
    @property
    def active_calibration(self) -> zavo_camera_sdk.calibration.base.Calibration:
        """
        The calibration in force: the override when one exists, else the base calibration.
        """
    @property
    def base_calibration(self) -> zavo_camera_sdk.calibration.base.Calibration:
        """
        The pipeline's own clone of the source's calibration.
        """
    @property
    def calibration_override(self) -> zavo_camera_sdk.calibration.base.Calibration | None:
        """
        The calibration changed through the pipeline, or None before the first change.
        """
    @property
    def camera_info(self) -> zavo_camera_sdk.sources.types.CameraInfo | None:
        """
        The CameraInfo that the source's open() returned at the last start(); None before the first start.
        """
    @property
    def canvas_fit_mode(self) -> str:
        """
        The canvas fit mode of the active calibration.
        """
    @property
    def is_pausable(self) -> bool:
        """
        The source's value of the same name.
        """
    @property
    def is_paused(self) -> bool:
        """
        The source's value of the same name.
        """
    @property
    def is_running(self) -> bool:
        """
        True from start() until stop(), or until an error ended the worker (see last_error). It stays True at the end of a replay: the worker waits for more frames.
        """
    @property
    def last_error(self) -> dict[str, str] | None:
        """
        None, or the error that ended the worker as {"message": "TypeName: text", "traceback": formatted traceback}; is_running is then False. start() clears it.
        """
    @property
    def metrics(self) -> zavo_camera_sdk.pipeline.types.PipelineMetrics:
        """
        A PipelineMetrics record of rates, drops and stage latencies (microseconds) now; readable from any thread in every state. While the source is paused, the record taken when it paused.
        """
    @property
    def recording_status(self) -> zavo_camera_sdk.pipeline.types.RecordingStatus | None:
        """
        The recording's RecordingStatus, or None without a recording.
        """
    @property
    def streams_enabled(self) -> dict[str, bool]:
        """
        A new dict of the five stream gates, name to bool: "raw" (FramePacket.left, right), "rectified" (rectified_left, rectified_right), "disparity", "depth" and "cloud" (point_cloud).
        """
    @property
    def t0_monotonic_ns(self) -> int | None:
        """
        The source's value of the same name.
        """
    @property
    def t0_utc_ns(self) -> int | None:
        """
        The source's value of the same name.
        """
class _PacketIterator:
    def __iter__(self) -> typing.Self:
        ...
    def __next__(self) -> zavo_camera_sdk.pipeline.types.FramePacket:
        ...
    def close(self) -> None:
        """
        Ends the iteration; stops the pipeline when the iteration started it.
        """
THROTTLE: zavo_camera_sdk._log_util.Throttle
_CMD_TIMEOUT_FAST_S: float = 2.0
_CMD_TIMEOUT_SLOW_S: float = 10.0
_EOF_POLL_INTERVAL_S: float = 0.05
_INFLIGHT_DRAIN_BUDGET_S: float = 2.0
_LOGGER: logging.Logger
_STREAM_DEPS: dict[str, tuple[()] | tuple[str, ...]]
_STREAM_NAMES: tuple[str, ...]
_WORKER_STOP_GRACE_S: float = 5.0
