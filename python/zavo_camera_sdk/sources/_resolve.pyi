"""
resolve_source_arg: the pipeline's source argument as a frame source.
"""
from __future__ import annotations
import typing
__all__: list[str] = ['resolve_source_arg']
def resolve_source_arg(source: typing.Any) -> typing.Any:
    """
    A FrameSource as it is; a path (str, bytes or os.PathLike) as a realtime MkvSource; None as the first connected camera.
    """
