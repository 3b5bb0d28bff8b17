"""
Postprocessor: one finished inference to a FramePacket (disparity, filters, depth, point cloud).
"""
from __future__ import annotations
import collections.abc
import numpy
import typing
import zavo_camera_sdk.calibration.base
import zavo_camera_sdk.filters
import zavo_camera_sdk.inference.base
import zavo_camera_sdk.pipeline.types
__all__: list[str] = ['Postprocessor']
class Postprocessor:
    """
    Built with calibration_provider (a callable returning the calibration in effect), inference (the depth backend), filters (the filter chain, applied in order to the disparity) and stream_enabled (the gate dict, read at every call). process() returns a FramePacket carrying a disparity, depth and point cloud only for the gates that are on, or None while no canvas layout is known.
    """
    def __init__(self, *, calibration_provider: typing.Callable[[], zavo_camera_sdk.calibration.base.Calibration], inference: zavo_camera_sdk.inference.base.DepthInferenceBase, filters: list[zavo_camera_sdk.filters.Filter], stream_enabled: collections.abc.Mapping[str, bool]) -> None:
        ...
    def process(self, *, raw_output: typing.Any, left_raw: numpy.ndarray | None, right_raw: numpy.ndarray | None, rect_l: numpy.ndarray | None, rect_r: numpy.ndarray | None, capture_pts_us: typing.SupportsIndex, frame_number: typing.SupportsIndex, source_frame_idx: typing.SupportsIndex | None, is_snapshot: bool = False) -> zavo_camera_sdk.pipeline.types.FramePacket | None:
        ...
