"""
The platform-backend interface: the backend base, the control-handle base and their records.
"""
from __future__ import annotations
import dataclasses
import typing
__all__: list[str] = ['CameraControls', 'CameraSerialMismatch', 'CodecContext', 'PlatformBackend', 'VideoDeviceInfo', 'parse_zavo_iproduct']
class CodecContext:
    """
    The decoder parameters of an opened capture stream, as detect_fourcc sees them.
    """
    def __init__(self, *, codec_name: str, pix_fmt: str = '', width: typing.SupportsIndex = 0, height: typing.SupportsIndex = 0) -> None:
        ...
    def __repr__(self) -> str:
        ...
    @property
    def codec_name(self) -> str:
        ...
    @property
    def height(self) -> int:
        ...
    @property
    def pix_fmt(self) -> str:
        ...
    @property
    def width(self) -> int:
        ...
class CameraControls:
    """
    Base of camera-control handles: get(name) -> float or None, set(name, value) -> bool, close(). The base offers no control.
    """
    def __delattr__(self, name: typing.Any) -> typing.Any:
        """
        Implement delattr(self, name).
        """
    def __getattribute__(self, name: typing.Any) -> typing.Any:
        """
        Return getattr(self, name).
        """
    def __init__(self) -> None:
        ...
    def __setattr__(self, name: typing.Any, value: typing.Any) -> typing.Any:
        """
        Implement setattr(self, name, value).
        """
    def close(self) -> None:
        """
        Releases the handle.
        """
    def get(self, name: str) -> float | None:
        """
        The current device value of a canonical control, or None when unavailable.
        """
    def set(self, name: str, value: typing.Any) -> typing.Any:
        """
        Writes a canonical control; True when the device took the value.
        """
class PlatformBackend:
    """
    Base of platform backends: enumeration, capture arguments, control handles, fourcc detection and payload trim.
    """
    def __init__(self) -> None:
        ...
    def av_open_args(self, os_id: typing.Any, mode: typing.Any) -> typing.Any:
        ...
    def detect_fourcc(self, requested: str, codec_context: typing.Any) -> str:
        """
        "MJPG" for an mjpeg stream, "YUYV" for raw yuyv422, otherwise the requested fourcc.
        """
    def list_cameras(self) -> typing.Any:
        ...
    def open_controls(self, os_id: typing.Any, serial: typing.Any = None) -> typing.Any:
        ...
    def trim_payload(self, payload: bytes, width: typing.SupportsIndex, height: typing.SupportsIndex) -> bytes:
        """
        A raw payload longer than width x height x 2 cut to exactly that; anything else unchanged.
        """
@dataclasses.dataclass(init=False, frozen=True)
class VideoDeviceInfo:
    """
    One recognised camera: os_id (the device identifier every backend call takes; on Linux the V4L2 node path), name (product name) and serial, both from the USB product string.
    """
    os_id: str
    name: str
    serial: str
    __match_args__: typing.ClassVar[tuple[str, ...]]
    __slots__: typing.ClassVar[tuple[str, ...]]
    def __init__(self, *, os_id: str, name: str, serial: str) -> None:
        ...
class CameraSerialMismatch(RuntimeError):
    """
    The device at os_id is not the unit with the requested serial.
    """
def parse_zavo_iproduct(iproduct: str) -> typing.Any:
    """
    (product name, serial) when the USB product string names a kit camera, else None.
    
    The rule: "ZAVO <product words...> <serial>", words separated by whitespace, the first word exactly "ZAVO", at least one product word, the serial the last word made of ASCII letters, digits, '-' and '_'. The name is "ZAVO" and the product words joined by single spaces.
    """
_FOURCC_TO_FFMPEG: dict[str, str]
