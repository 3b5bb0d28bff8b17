"""
Records reported by the recorder and the pipeline.
"""
from __future__ import annotations
import builtins
import numpy
import os
import typing
__all__: list[str] = ['FramePacket', 'PipelineMetrics', 'RecordingResult', 'RecordingStatus']
class RecordingStatus:
    """
    Snapshot of a running recorder.
    """
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]
    def __eq__(self, arg0: typing.Any) -> bool:
        ...
    def __init__(self, *, is_recording: bool, path: str | builtins.bytes | os.PathLike[str] | os.PathLike[builtins.bytes], frames_written: typing.SupportsIndex, bytes_written: typing.SupportsIndex, dropped: typing.SupportsIndex, duration_s: float, is_paused: bool, error: str | None = None) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def bytes_written(self) -> int:
        ...
    @property
    def dropped(self) -> int:
        ...
    @property
    def duration_s(self) -> float:
        ...
    @property
    def error(self) -> str | None:
        ...
    @property
    def frames_written(self) -> int:
        ...
    @property
    def is_paused(self) -> bool:
        ...
    @property
    def is_recording(self) -> bool:
        ...
    @property
    def path(self) -> str | builtins.bytes | os.PathLike[str] | os.PathLike[builtins.bytes]:
        ...
class RecordingResult:
    """
    What a stopped recording wrote.
    """
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]
    def __eq__(self, arg0: typing.Any) -> bool:
        ...
    def __init__(self, *, path: str | builtins.bytes | os.PathLike[str] | os.PathLike[builtins.bytes], frames: typing.SupportsIndex, bytes: typing.SupportsIndex, duration_s: float, dropped: typing.SupportsIndex, error: str | None = None) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def bytes(self) -> int:
        ...
    @property
    def dropped(self) -> int:
        ...
    @property
    def duration_s(self) -> float:
        ...
    @property
    def error(self) -> str | None:
        ...
    @property
    def frames(self) -> int:
        ...
    @property
    def path(self) -> str | builtins.bytes | os.PathLike[str] | os.PathLike[builtins.bytes]:
        ...
class PipelineMetrics:
    """
    Rates, drops and stage latencies of a pipeline at one moment, as DepthPipeline.metrics gives them.
    
    Rates are smoothed events per second. Latencies are whole microseconds: the median (p50) or
    95th percentile (p95) of the newest 256 samples of a stage, 0 before the first sample. Drop
    totals count since the last reset: a replay that plays again after a pause (its own pause at
    the end of the file included) starts from zero. While the source is paused the pipeline reports
    the record taken when it paused.
    """
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]
    def __eq__(self, arg0: typing.Any) -> bool:
        ...
    def __init__(self, *, camera_fps: float, inference_fps: float, camera_drops: typing.SupportsIndex, output_drops: typing.SupportsIndex, camera_drops_per_s: float, output_drops_per_s: float, decode_p50_us: typing.SupportsIndex, rectify_p50_us: typing.SupportsIndex, inference_p50_us: typing.SupportsIndex, inference_p95_us: typing.SupportsIndex, postprocess_p50_us: typing.SupportsIndex, worker_loop_p50_us: typing.SupportsIndex, worker_loop_p95_us: typing.SupportsIndex, inference_in_flight: typing.SupportsIndex, frames_skipped: typing.SupportsIndex = 0, last_skip_reason: str | None = None) -> None:
        """
        Builds a record from every field by keyword (the pipeline's MetricsCollector makes the ones it reports).
        """
    def __repr__(self) -> str:
        ...
    @property
    def camera_drops(self) -> int:
        """
        Frames lost before the worker took them: a realtime replay or a live camera replaced a frame nobody grabbed. A total since the last reset.
        """
    @property
    def camera_drops_per_s(self) -> float:
        """
        camera_drops per second (smoothed rate).
        """
    @property
    def camera_fps(self) -> float:
        """
        Frames per second that reached the worker from the source (smoothed rate).
        """
    @property
    def decode_p50_us(self) -> int:
        """
        Median time to decode a frame to a BGR image, in microseconds.
        """
    @property
    def frames_skipped(self) -> int:
        """
        Frames of the current run that could not be used and were skipped: a payload that did not decode, or a decode_to_bgr that failed or gave an image that is not 8-bit BGR at the calibration's size. Counted since start(), also while paused.
        """
    @property
    def inference_fps(self) -> float:
        """
        Depth results per second harvested from the backend (smoothed rate); 0 while no inference runs (a rectify-only backend, photo mode without a snapshot).
        """
    @property
    def inference_in_flight(self) -> int:
        """
        Inferences submitted and not yet harvested at the moment of the read (at most the pipeline's pipeline_depth).
        """
    @property
    def inference_p50_us(self) -> int:
        """
        Median time from a frame's submit to the backend until its result was harvested, in microseconds (includes the wait behind earlier frames in flight).
        """
    @property
    def inference_p95_us(self) -> int:
        """
        95th percentile of the same time, in microseconds.
        """
    @property
    def last_skip_reason(self) -> str | None:
        """
        Why the latest skipped frame could not be used, naming the member that produced it ("decode_to_bgr returned float32, the pipeline needs uint8 BGR"); None while no frame was skipped.
        """
    @property
    def output_drops(self) -> int:
        """
        Depth packets dropped from the output queue: under output_drop_policy "drop_oldest" a full queue drops its oldest packet for the new one. Always 0 under "block". A total since the last reset.
        """
    @property
    def output_drops_per_s(self) -> float:
        """
        output_drops per second (smoothed rate).
        """
    @property
    def postprocess_p50_us(self) -> int:
        """
        Median time to turn a result into a packet (filters, depth, point cloud), in microseconds.
        """
    @property
    def rectify_p50_us(self) -> int:
        """
        Median time to rectify an eye pair onto the model canvases, in microseconds.
        """
    @property
    def worker_loop_p50_us(self) -> int:
        """
        Median time of one worker pass for a frame, from its grab to the end of its harvest, in microseconds.
        """
    @property
    def worker_loop_p95_us(self) -> int:
        """
        95th percentile of the same time, in microseconds.
        """
class FramePacket:
    """
    One output of a DepthPipeline: a frame's numbers and the images its stream gates ask for.
    
    Each image is a NumPy array owned by the packet, or None while its stream is off
    (DepthPipeline.set_stream_enabled, or the constructor's enable_* keywords): "raw" fills left and
    right, "rectified" fills rectified_left and rectified_right, "disparity" fills disparity, "depth"
    fills depth and "cloud" fills point_cloud. Packets of frames that run no inference (a
    rectify-only backend, photo mode without an armed snapshot) carry only the raw and rectified
    images.
    
    The rectified images, disparity, depth and point cloud cover the valid region of the model
    canvas, not the whole canvas: the variant "256x512" (height x width) fits a 16:9 eye into the
    canvas as 256 x 455 pixels, so depth has the shape (256, 455). Invalid pixels: depth 0.0,
    disparity 0 or below, point (0.0, 0.0, 0.0) (X and Y may be negative zeros).
    """
    def __init__(self, *, frame_number: typing.SupportsIndex, pts_us: typing.SupportsIndex, source_frame_idx: typing.SupportsIndex | None = None, left: numpy.ndarray | None = None, right: numpy.ndarray | None = None, rectified_left: numpy.ndarray | None = None, rectified_right: numpy.ndarray | None = None, disparity: numpy.ndarray | None = None, depth: numpy.ndarray | None = None, point_cloud: numpy.ndarray | None = None, is_snapshot: bool = False) -> None:
        """
        Builds a packet by keyword; the arrays given are copied into it (the pipeline makes the packets it emits).
        """
    def __repr__(self) -> str:
        ...
    @property
    def depth(self) -> numpy.ndarray | None:
        """
        Depth in metres, float32 (height x width of the valid region), when the "depth" stream is on; else None. 0.0 marks a pixel without depth. With a fisheye calibration it is the slant range along each pixel's ray.
        """
    @depth.setter
    def depth(self, arg1: numpy.ndarray | None) -> None:
        ...
    @property
    def disparity(self) -> numpy.ndarray | None:
        """
        Disparity in pixels of the model canvas, float32 (height x width of the valid region), when the "disparity" stream is on; else None. A value of 0 or below marks a pixel without a match.
        """
    @disparity.setter
    def disparity(self, arg1: numpy.ndarray | None) -> None:
        ...
    @property
    def frame_number(self) -> int:
        """
        The pipeline's count of frames decoded and passed on, from 0; a seek restarts it at 0, a step does not.
        """
    @frame_number.setter
    def frame_number(self, arg1: typing.SupportsIndex) -> None:
        ...
    @property
    def is_snapshot(self) -> bool:
        """
        True for the packet of a snapshot: an inference run while photo_mode was on, armed by DepthPipeline.trigger_snapshot().
        """
    @is_snapshot.setter
    def is_snapshot(self, arg1: bool) -> None:
        ...
    @property
    def left(self) -> numpy.ndarray | None:
        """
        The raw left eye as the source delivered it, BGR uint8 (height x width x 3), when the "raw" stream is on; else None.
        """
    @left.setter
    def left(self, arg1: numpy.ndarray | None) -> None:
        ...
    @property
    def point_cloud(self) -> numpy.ndarray | None:
        """
        Points in metres, float32 (height x width x 3: X, Y, Z in the rectified left camera's frame, X towards the right camera, Y down, Z forward), when the "cloud" stream is on; else None. A pixel without depth holds (0.0, 0.0, 0.0), X and Y possibly negative zeros.
        """
    @point_cloud.setter
    def point_cloud(self, arg1: numpy.ndarray | None) -> None:
        ...
    @property
    def pts_us(self) -> int:
        """
        The frame's timestamp in microseconds. A live camera counts from its first frame; a replay gives the recorded time from the recording's first frame, which the file stores in whole milliseconds (a frame recorded at 66666 us replays at 67000).
        """
    @pts_us.setter
    def pts_us(self, arg1: typing.SupportsIndex) -> None:
        ...
    @property
    def rectified_left(self) -> numpy.ndarray | None:
        """
        The valid region of the rectified left canvas, BGR uint8, when the "rectified" stream is on; else None. It has the shape of depth and disparity.
        """
    @rectified_left.setter
    def rectified_left(self, arg1: numpy.ndarray | None) -> None:
        ...
    @property
    def rectified_right(self) -> numpy.ndarray | None:
        """
        The valid region of the rectified right canvas, BGR uint8, when the "rectified" stream is on; else None (always None for a mono source).
        """
    @rectified_right.setter
    def rectified_right(self, arg1: numpy.ndarray | None) -> None:
        ...
    @property
    def right(self) -> numpy.ndarray | None:
        """
        The raw right eye, BGR uint8, when the "raw" stream is on; else None (always None for a mono source).
        """
    @right.setter
    def right(self, arg1: numpy.ndarray | None) -> None:
        ...
    @property
    def source_frame_idx(self) -> int | None:
        """
        The frame's position in the recording (0 for its first frame) during a replay with a frame index; None for a live camera.
        """
    @source_frame_idx.setter
    def source_frame_idx(self, arg1: typing.SupportsIndex | None) -> None:
        ...
