"""
The Linux platform backend: V4L2 enumeration, capture arguments, camera controls, CUDA preload.
"""
from __future__ import annotations
import logging
import types
import typing
import zavo_camera_sdk._log_util
from zavo_camera_sdk._log_util import log_once
from zavo_camera_sdk._log_util import log_step
import zavo_camera_sdk.platform.base
from zavo_camera_sdk.platform.base import CameraControls
from zavo_camera_sdk.platform.base import PlatformBackend
from zavo_camera_sdk.platform.base import VideoDeviceInfo
from zavo_camera_sdk.platform.base import parse_zavo_iproduct
__all__: list[str] = ['LinuxBackend', 'V4L2_CAP_VIDEO_CAPTURE', 'VIDIOC_G_CTRL', 'VIDIOC_QUERYCAP', 'VIDIOC_S_CTRL']
class _LinuxCameraControls(zavo_camera_sdk.platform.base.CameraControls):
    """
    V4L2 ioctl-based control handle on a parallel fd.
    """
    @staticmethod
    def __init__(*args: typing.Any, **kwargs: typing.Any) -> None:
        ...
    @staticmethod
    def close(*args: typing.Any, **kwargs: typing.Any) -> typing.Any:
        ...
    @staticmethod
    def get(*args: typing.Any, **kwargs: typing.Any) -> typing.Any:
        ...
    @staticmethod
    def set(*args: typing.Any, **kwargs: typing.Any) -> typing.Any:
        ...
    @property
    def _fd(*args: typing.Any, **kwargs: typing.Any) -> typing.Any:
        ...
    @property
    def _os_id(*args: typing.Any, **kwargs: typing.Any) -> typing.Any:
        ...
class LinuxBackend(zavo_camera_sdk.platform.base.PlatformBackend):
    """
    The platform backend of Linux: V4L2 capture nodes found by USB product string.
    """
    av_input_format: typing.ClassVar[str] = 'v4l2'
    clock_domain: typing.ClassVar[str] = 'linux_monotonic'
    @staticmethod
    def __init__(*args: typing.Any, **kwargs: typing.Any) -> None:
        ...
    @staticmethod
    def av_open_args(*args: typing.Any, **kwargs: typing.Any) -> typing.Any:
        """
        (os_id, "v4l2", {input_format, video_size, framerate}) for libav's V4L2 input.
        """
    @staticmethod
    def list_cameras(*args: typing.Any, **kwargs: typing.Any) -> typing.Any:
        """
        The kit's cameras among the V4L2 capture nodes, in node order.
        """
    @staticmethod
    def open_controls(*args: typing.Any, **kwargs: typing.Any) -> typing.Any:
        """
        A control handle on a second descriptor of the node; the serial is not checked.
        """
def _IOC(*args: typing.Any, **kwargs: typing.Any) -> typing.Any:
    """
    Linux ioctl request number: direction << 30 | size << 16 | ord(type_) << 8 | nr, unmasked.
    """
def __getattr__(*args: typing.Any, **kwargs: typing.Any) -> typing.Any:
    ...
def _querycap(*args: typing.Any, **kwargs: typing.Any) -> typing.Any:
    """
    Return (driver, card, capabilities).
    """
def _read_usb_iproduct(*args: typing.Any, **kwargs: typing.Any) -> typing.Any:
    """
    Read the USB iProduct descriptor for a /dev/videoN device.
    
    Returns the raw product string (stripped), or None when the device is not on a USB bus or sysfs is unavailable. Telling the kit's devices from others is the caller's job.
    """
def _setup_cuda_linux_preload(*args: typing.Any, **kwargs: typing.Any) -> typing.Any:
    """
    Has ONNX Runtime preload the CUDA and cuDNN libraries when a site-packages folder nvidia/cudnn/lib exists; a failure is logged as a warning.
    """
THROTTLE: zavo_camera_sdk._log_util.Throttle
V4L2_CAP_VIDEO_CAPTURE: int = 1
VIDIOC_G_CTRL: int = 3221771803
VIDIOC_QUERYCAP: int = 2154321408
VIDIOC_S_CTRL: int = 3221771804
_CANONICAL_TO_V4L2_ID: types.MappingProxyType[typing.Any, typing.Any]
_FOURCC_TO_FFMPEG: dict[str, str]
_IOC_NONE: int = 0
_IOC_READ: int = 2
_IOC_WRITE: int = 1
_LOGGER: logging.Logger
_SIZE_CONTROL: int = 8
_SIZE_QUERYCAP: int = 104
