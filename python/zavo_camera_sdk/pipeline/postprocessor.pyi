"""
Postprocessor: one finished inference to a FramePacket (disparity, filters, depth, point cloud).
"""
from __future__ import annotations
import typing
__all__: tuple = ('Postprocessor')
class Postprocessor:
    """
    Built with calibration_provider (a callable returning the calibration in effect), inference (the depth backend), filters (the filter chain, applied in order to the disparity) and stream_enabled (the gate dict, read at every call). process() returns a FramePacket carrying a disparity, depth and point cloud only for the gates that are on, or None while no canvas layout is known.
    """
    def __init__(self, *, calibration_provider: typing.Any, inference: typing.Any, filters: typing.Any, stream_enabled: typing.Any) -> None:
        ...
    def process(self, *, raw_output: typing.Any, left_raw: typing.Any, right_raw: typing.Any, rect_l: typing.Any, rect_r: typing.Any, capture_pts_us: typing.SupportsInt | typing.SupportsIndex, frame_number: typing.SupportsInt | typing.SupportsIndex, source_frame_idx: typing.SupportsInt | typing.SupportsIndex | None, is_snapshot: bool = False) -> typing.Any:
        ...
