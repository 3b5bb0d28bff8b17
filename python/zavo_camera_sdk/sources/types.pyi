"""
Records that frame sources hand out: RawFrame and CameraInfo.
"""
from __future__ import annotations
import os
import typing
__all__: list[str] = ['CameraInfo', 'RawFrame']
class RawFrame:
    """
    One captured or replayed packet, as the source delivered it.
    """
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]
    def __eq__(self, arg0: typing.Any) -> bool:
        ...
    def __init__(self, *, payload: bytes | bytearray | memoryview, pts_us: typing.SupportsIndex, sequence: typing.SupportsIndex, source_frame_idx: typing.SupportsIndex | None = None) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def payload(self) -> bytes:
        ...
    @property
    def payload_size(self) -> int:
        ...
    @property
    def pts_us(self) -> int:
        ...
    @property
    def sequence(self) -> int:
        ...
    @property
    def source_frame_idx(self) -> int | None:
        ...
class CameraInfo:
    """
    What a frame source's open() returns.
    """
    __hash__: typing.ClassVar[None]  # type: ignore[assignment]
    def __eq__(self, arg0: typing.Any) -> bool:
        ...
    def __init__(self, *, os_id: str | bytes | os.PathLike[str] | os.PathLike[bytes], camera_name: str, camera_serial: str, width: typing.SupportsIndex, height: typing.SupportsIndex, fps: float, is_live: bool, clock_domain: str, sku: str | None = None) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def camera_name(self) -> str:
        ...
    @property
    def camera_serial(self) -> str:
        ...
    @property
    def clock_domain(self) -> str:
        ...
    @property
    def fps(self) -> float:
        ...
    @property
    def height(self) -> int:
        ...
    @property
    def is_live(self) -> bool:
        ...
    @property
    def os_id(self) -> str:
        ...
    @property
    def sku(self) -> str | None:
        ...
    @property
    def width(self) -> int:
        ...
