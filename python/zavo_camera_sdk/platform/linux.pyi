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
__all__: tuple = ('LinuxBackend', 'V4L2_CAP_VIDEO_CAPTURE', 'VIDIOC_G_CTRL', 'VIDIOC_QUERYCAP', 'VIDIOC_S_CTRL')
class _LinuxCameraControls(zavo_camera_sdk.platform.base.CameraControls):
    """
    V4L2 ioctl-based control handle on a parallel fd.
    """
    @staticmethod
    def __init__(*args, **kwargs):
        ...
    @staticmethod
    def close(*args, **kwargs):
        ...
    @staticmethod
    def get(*args, **kwargs):
        ...
    @staticmethod
    def set(*args, **kwargs):
        ...
    @property
    def _fd(*args, **kwargs):
        ...
    @property
    def _os_id(*args, **kwargs):
        ...
class LinuxBackend(zavo_camera_sdk.platform.base.PlatformBackend):
    """
    The platform backend of Linux: V4L2 capture nodes found by USB product string.
    """
    av_input_format: typing.ClassVar[str] = 'v4l2'
    clock_domain: typing.ClassVar[str] = 'linux_monotonic'
    @staticmethod
    def __init__(*args, **kwargs):
        ...
    @staticmethod
    def av_open_args(*args, **kwargs):
        """
        (os_id, "v4l2", {input_format, video_size, framerate}) for libav's V4L2 input.
        """
    @staticmethod
    def list_cameras(*args, **kwargs):
        """
        The kit's cameras among the V4L2 capture nodes, in node order.
        """
    @staticmethod
    def open_controls(*args, **kwargs):
        """
        A control handle on a second descriptor of the node; the serial is not checked.
        """
def _IOC(*args, **kwargs):
    """
    Linux ioctl request number: direction << 30 | size << 16 | ord(type_) << 8 | nr, unmasked.
    """
def __getattr__(*args, **kwargs):
    ...
def _querycap(*args, **kwargs):
    """
    Return (driver, card, capabilities).
    """
def _read_usb_iproduct(*args, **kwargs):
    """
    Read the USB iProduct descriptor for a /dev/videoN device.
    
    Returns the raw product string (stripped), or None when the device is not on a USB bus or sysfs is unavailable. Telling the kit's devices from others is the caller's job.
    """
def _setup_cuda_linux_preload(*args, **kwargs):
    """
    Has ONNX Runtime preload the CUDA and cuDNN libraries when a site-packages folder nvidia/cudnn/lib exists; a failure is logged as a warning.
    """
THROTTLE: zavo_camera_sdk._log_util.Throttle
V4L2_CAP_VIDEO_CAPTURE: int = 1
VIDIOC_G_CTRL: int = 3221771803
VIDIOC_QUERYCAP: int = 2154321408
VIDIOC_S_CTRL: int = 3221771804
_CANONICAL_TO_V4L2_ID: types.MappingProxyType
_FOURCC_TO_FFMPEG: dict = {'MJPG': 'mjpeg', 'YUYV': 'yuyv422'}
_IOC_NONE: int = 0
_IOC_READ: int = 2
_IOC_WRITE: int = 1
_LOGGER: logging.Logger
_SIZE_CONTROL: int = 8
_SIZE_QUERYCAP: int = 104
