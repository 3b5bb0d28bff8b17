"""The depth pipeline, its packets and metrics, and recording."""
from zavo_camera_sdk.pipeline.depth_pipeline import DepthPipeline
from zavo_camera_sdk.pipeline.metrics import MetricsCollector
from zavo_camera_sdk.pipeline.recorder import MkvRecorder
from zavo_camera_sdk.pipeline.recording_controller import RecordingController
from zavo_camera_sdk.pipeline.types import FramePacket, PipelineMetrics, RecordingResult, RecordingStatus

__all__ = [
    "DepthPipeline",
    "FramePacket",
    "MetricsCollector",
    "MkvRecorder",
    "PipelineMetrics",
    "RecordingController",
    "RecordingResult",
    "RecordingStatus",
]
