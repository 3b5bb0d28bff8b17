"""
The pellan camera family: SKUs and capture-mode matrix; controls shared with the orlin family.
"""
from __future__ import annotations
import zavo_camera_sdk.cameras.camera_spec
from zavo_camera_sdk.cameras.camera_spec import CameraSpec
from zavo_camera_sdk.cameras.camera_spec import CaptureMode
__all__: list[str] = ['ZAVO_PELLAN']
ZAVO_ORLIN: zavo_camera_sdk.cameras.camera_spec.CameraSpec
ZAVO_PELLAN: zavo_camera_sdk.cameras.camera_spec.CameraSpec
_MJPG_FPS: tuple[int | float, ...]
_PELLAN_LENSES: tuple[str, ...]
