"""A small host program with full annotations, written against the shipped stubs only.

It is type-checked (mypy --strict), never run: it names every public class and passes the kinds
of values a host passes (NumPy integers, dicts of ints for dicts of floats, path objects).
"""
from __future__ import annotations

import dataclasses
import pathlib

import numpy as np
import numpy.typing as npt

import zavo_camera_sdk
from zavo_camera_sdk.calibration import Calibration, CanvasLayout, OpenCVBasicCalibration, OpenCVFisheyeCalibration
from zavo_camera_sdk.cameras import (CameraControl, CameraSpec, CaptureMode, ZavoCameraInfo, get_first_connected_zavo_camera,
                                     list_connected_zavo_cameras, spec_by_sku)
from zavo_camera_sdk.engines import AbortedInference, EventFuture, InferenceEngine, OnnxEngine, OpenVINOEngine
from zavo_camera_sdk.filters import Filter, SpeckleFilter, TemporalFilter
from zavo_camera_sdk.inference import DepthInferenceBase, RectifyOnlyInference, build_inference
from zavo_camera_sdk.inference.inferences.sgbm import SgbmInference
from zavo_camera_sdk.inference.inferences.stereo_bm import StereoBMInference
from zavo_camera_sdk.pipeline import (DepthPipeline, FramePacket, MetricsCollector, MkvRecorder, PipelineMetrics,
                                      RecordingController, RecordingResult, RecordingStatus)
from zavo_camera_sdk.platform.base import CameraControls, PlatformBackend, VideoDeviceInfo
from zavo_camera_sdk.sources import CameraInfo, CameraSource, FrameSource, MkvSource, RawFrame

VERSION: str = zavo_camera_sdk.__version__


class HalfFilter(Filter):
    def apply(self, disparity: npt.NDArray[np.float32]) -> npt.NDArray[np.float32]:
        return disparity * np.float32(0.5)


class StillSource(FrameSource):
    def __init__(self, info: CameraInfo, frame: RawFrame) -> None:
        self._info_kept = info
        self._frame = frame

    def open(self) -> CameraInfo:
        return self._info_kept

    def close(self) -> None:
        pass

    def grab(self, timeout: float = 1.0) -> RawFrame | None:
        return self._frame

    @property
    def is_live(self) -> bool:
        return False


def replay(path: pathlib.Path) -> list[int]:
    source = MkvSource(path, replay_mode="every_frame")
    seen: list[int] = []
    duration: int = source.duration_us
    with DepthPipeline(source, inference=("sgbm", "360x640"), output_drop_policy="block",
                       max_output_queue=np.int64(4)) as pipe:
        packet: FramePacket | None = pipe.get(timeout=10.0)
        if packet is not None and packet.depth is not None:
            seen.append(packet.frame_number)
        pipe.step_replay("backward")
        pipe.seek(relative_us=np.int64(duration // 2))
        pipe.set_inference_control("block_size", np.int32(7))
        pipe.update_calibration({"rectify_alpha": 0})
        enabled: dict[str, bool] = pipe.streams_enabled
        applied, why = pipe.set_stream_enabled("cloud", True, cascade=True)
        info: dict[str, object] = pipe.inference_info()
        metrics: PipelineMetrics = pipe.metrics
        pipe.start_recording(path.with_suffix(".copy.mkv"), camera_controls={"exposure": 100})
        status: RecordingStatus | None = pipe.recording_status
        result: RecordingResult = pipe.stop_recording()
        seen.extend([len(enabled), int(applied), len(why), len(info), metrics.camera_drops, result.frames,
                     0 if status is None else status.frames_written])
    return seen


def calibrations(d: dict[str, object]) -> tuple[int, int] | None:
    cal: Calibration = Calibration.from_dict(d)
    copy = OpenCVBasicCalibration.from_dict(cal.to_dict())
    cal.adapt_to_resolution(np.int64(640), 360)
    cal.compute_canvas_remap(640, np.int16(360))
    layout: CanvasLayout | None = cal.canvas_layout
    eye = np.zeros((360, 640, 3), np.uint8)
    left, right = cal.canvas_remap(eye, eye)
    depth = cal.disparity_to_depth(np.ones((360, 640), np.float32))
    cloud: npt.NDArray[np.float32] = cal.depth_to_point_cloud(depth)
    fisheye: type[Calibration] = OpenCVFisheyeCalibration
    print(layout, left.shape, right is None, cloud.shape, fisheye, copy.image_size)
    return cal.image_size


def backends() -> list[str]:
    classic: list[DepthInferenceBase] = [SgbmInference((np.int64(360), 640)), StereoBMInference((360, 640)),
                                         RectifyOnlyInference((360, 640)), build_inference("sgbm", "360x640")]
    return [v.slug for b in classic for v in b.variants()] + [str(b.input_size) for b in classic]


def engines(model: pathlib.Path) -> list[object]:
    onnx: InferenceEngine = OnnxEngine(model, num_threads=np.int64(1))
    ov: InferenceEngine = OpenVINOEngine(model, nireq=2)
    future: EventFuture = onnx.submit(np.zeros((1, 3, 8, 8), np.float32))
    try:
        return [future.result(), ov.input_shapes]
    except AbortedInference:
        return []


def cameras() -> list[str]:
    mode = CaptureMode(np.int64(1280), 720, 30.0, "MJPG", True)
    smaller = dataclasses.replace(mode, width=640)
    spec: CameraSpec | None = spec_by_sku("x")
    first: ZavoCameraInfo | None = get_first_connected_zavo_camera()
    found: list[ZavoCameraInfo] = list_connected_zavo_cameras()
    controls: list[CameraControl] = [] if first is None else CameraSource(first, mode=smaller).list_camera_controls()
    return [smaller.slug, str(spec), str(len(found)), str(len(controls))]


def recorder(path: pathlib.Path, frame: RawFrame) -> int:
    rec = MkvRecorder(path, np.int64(1280), 720, "monotonic", {}, lambda: np.int64(0), lambda: {"exposure": 1},
                      "1280x720@30/MJPG/stereo", camera_controls={"gain": 2})
    rec.start()
    rec.feed(frame)
    return rec.stop().frames


def platform_names(backend: PlatformBackend, controls: CameraControls, device: VideoDeviceInfo) -> str:
    return f"{backend} {controls} {device}"


FILTERS: list[Filter] = [SpeckleFilter(), TemporalFilter(), HalfFilter()]
SERVICES: tuple[type, ...] = (MetricsCollector, RecordingController)
FRAME = RawFrame(payload=b"", pts_us=np.int64(0), sequence=1)
