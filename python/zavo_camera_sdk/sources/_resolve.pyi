"""
resolve_source_arg: the pipeline's source argument as a frame source.
"""
from __future__ import annotations
import os
import typing
import zavo_camera_sdk.sources.base
__all__: list[str] = ['resolve_source_arg']
def resolve_source_arg(source: zavo_camera_sdk.sources.base.FrameSource | str | bytes | os.PathLike[str] | os.PathLike[bytes] | None) -> zavo_camera_sdk.sources.base.FrameSource:
    """
    A FrameSource as it is; a path (str, bytes or os.PathLike) as a realtime MkvSource; None as the first connected camera.
    """
