"""Frame sources: the FrameSource interface, its records, replay of recordings, live cameras, source resolution."""
from zavo_camera_sdk.sources._resolve import resolve_source_arg
from zavo_camera_sdk.sources.base import FrameSource
from zavo_camera_sdk.sources.camera_source import CameraSource
from zavo_camera_sdk.sources.mkv_source import MkvSource
from zavo_camera_sdk.sources.types import CameraInfo, RawFrame

__all__ = ["CameraInfo", "CameraSource", "FrameSource", "MkvSource", "RawFrame", "resolve_source_arg"]
